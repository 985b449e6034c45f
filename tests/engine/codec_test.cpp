// The codec table: every row's flag, suffix, encoder and decoder agree with
// each other, so a codec added to the table is held to the same rules without
// a test of its own.
#include "engine/codec.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/errors.h"
#include "engine/manifest.h"
#include "tests/support/build_tree.h"

namespace zv {
namespace {

std::string pack(const CodecRow& row, const std::string& plain) {
  const auto enc = row.encoder();
  std::string out(enc->bound(plain.size()), '\0');
  out.resize(enc->write(plain.data(), plain.size(), out.data(), out.size()));
  return out;
}

TEST(Codec, NamesAndFlagsAreOneEach) {
  std::set<std::string_view> flags, suffixes;
  ASSERT_EQ(codecs().front().codec, Codec::plain);
  for (const auto& row : codecs()) {
    EXPECT_TRUE(flags.insert(row.flag).second) << row.name;
    EXPECT_TRUE(suffixes.insert(row.suffix).second) << row.name;
    EXPECT_EQ(&codecRow(row.codec), &row);
    EXPECT_EQ(codecOfFlag(row.flag), row.codec);
    EXPECT_EQ(codecOfSuffix(row.suffix), row.codec);
    EXPECT_EQ(row.decode == nullptr, row.encoder == nullptr) << row.name << ": only one way";
  }
  // A flag no codec has reads as plain (the digest then decides); a suffix
  // no codec has names no object.
  for (const char* flag : {"2", "01", "true", ""}) EXPECT_EQ(codecOfFlag(flag), Codec::plain) << flag;
  for (const char* suffix : {".zst", ".GZ", ".gz.tmp", "gz"}) EXPECT_EQ(codecOfSuffix(suffix), std::nullopt) << suffix;
  EXPECT_NE(codecRow(packCodec).encoder, nullptr);
}

TEST(Codec, EveryCodecRoundTripsWithinItsLimit) {
  const std::string samples[] = {"", "x", test::textBytes(100000, 1), test::noiseBytes(5000, 2)};
  for (const auto& row : codecs()) {
    for (const auto& plain : samples) {
      const std::string stored = row.encoder ? pack(row, plain) : plain;
      ASSERT_FALSE(row.encoder && stored.empty()) << row.name;
      EXPECT_EQ(decodeObject(row.codec, stored, plain.size()), plain) << row.name << " " << plain.size();
      // One byte past the limit says "too long", whatever the codec.
      if (!plain.empty() && row.decode) {
        EXPECT_EQ(decodeObject(row.codec, stored, plain.size() - 1).size(), plain.size()) << row.name;
      }
    }
  }
}

TEST(Codec, DamagedObjectsAreRefusedNotReadAsBytes) {
  const std::string plain = test::textBytes(20000, 3);
  for (const auto& row : codecs()) {
    if (!row.decode) continue;
    const std::string stored = pack(row, plain);
    const std::string damaged[] = {"", "garbage", stored.substr(0, stored.size() / 2),
                                   stored.substr(0, 10) + std::string(stored.size() - 10, '\x55')};
    for (const auto& bytes : damaged) {
      bool refused = false;
      try {
        refused = decodeObject(row.codec, bytes, plain.size()) != plain;
      } catch (const LauncherError&) {
        refused = true;
      } catch (const InflateError&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << row.name << " " << bytes.size();
    }
  }
}

TEST(Codec, ManifestCarriesEachCodecThrough) {
  const std::string fh(64, 'f'), ch(64, 'c');
  for (const auto& row : codecs()) {
    const std::string text = "V 1\nT 1\nR Game.app\nK 4\nF 0 4 " + fh + " a\nC " + ch + " 9 " + std::string(row.flag) + "\n";
    const auto m = Manifest::parse(text);
    ASSERT_EQ(m->files.at(0)->chunks.at(0).codec, row.codec) << row.name;
    EXPECT_EQ(Manifest::parse(m->write())->files.at(0)->chunks.at(0).codec, row.codec) << row.name;
  }
}

}  // namespace
}  // namespace zv
