// The names the launcher and the publisher share: what they build is what
// they parse back, and nothing of another shape parses. The names themselves
// are spelled here on purpose: a change to one breaks every published tree.
#include "engine/layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv {
namespace {

const std::string H = "ab" + std::string(62, '0');

TEST(Layout, ObjectNames) {
  EXPECT_EQ(layout::objectName(H, Codec::plain), "objects/ab/" + H);
  EXPECT_EQ(layout::objectName(H, Codec::gzip), "objects/ab/" + H + ".gz");
  for (const auto& row : codecs()) {
    const std::string name = layout::objectName(H, row.codec);
    const auto parsed = layout::parseObjectName(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->hash, H);
    EXPECT_EQ(parsed->codec, row.codec);
  }
  const std::string others[] = {
      "objects/ab/" + H.substr(0, 63),          // short hash
      "objects/ab/" + H + "0",                  // long hash
      "objects/cd/" + H,                        // another fan folder
      "objects/ab/" + H + ".zst",               // an unknown suffix
      "objects/ab/" + H + ".gz.tmp",            // a leftover
      "objects/AB/AB" + H.substr(2),            // upper-case hex
      "objects/ab/ab" + std::string(61, '0') + "g",
      "objects/ab" + H,                         // no fan folder
      "objectsx/ab/" + H,
      "other/ab/" + H,
      "objects/ab/",
      "",
  };
  for (const auto& name : others) EXPECT_FALSE(layout::parseObjectName(name)) << name;
}

TEST(Layout, HistoryNames) {
  const std::pair<std::pair<int64_t, std::string>, std::string> built[] = {
      {{1, "1.0"}, "00000001-1.0.txt"},
      {{123456789, "v"}, "123456789-v.txt"},
      {{3, "4 (beta)/x"}, "00000003-4__beta__x.txt"},
      {{2, ""}, "00000002-.txt"},
      {{5, std::string(200, 'a')}, "00000005-" + std::string(120, 'a') + ".txt"},
  };
  for (const auto& [in, name] : built) {
    EXPECT_EQ(layout::historyName(in.first, in.second), name);
    EXPECT_EQ(layout::parseHistoryName(name), in.first) << name;
  }
  for (const char* other : {"-1.0.txt", "00000001-1.0", "0000000x-1.txt", "1.txt", "notes.txt",
                            "99999999999999999999-a.txt"})
    EXPECT_EQ(layout::parseHistoryName(other), std::nullopt) << other;
}

TEST(Layout, StateFolderName) {
  for (const char* n : {".zv", ".ZV", ".Zv", ".zV"}) EXPECT_TRUE(layout::isZvDir(n)) << n;
  for (const char* n : {"zv", ".zvx", ".z", "", "_zv", ".zw", "..zv"}) EXPECT_FALSE(layout::isZvDir(n)) << n;
  EXPECT_EQ(layout::preparedMarker("1.2"), ".zv/prepared-1.2");
}

}  // namespace
}  // namespace zv
