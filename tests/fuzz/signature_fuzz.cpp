// The signature-line reader and the signer under arbitrary text. The reader
// must agree with the manifest grammar about what the last three lines are,
// accept only the one spelling the signer writes, and the launcher's check
// must fail only with its own three errors. Signing any text must leave what
// the manifest grammar reads of it unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "engine/text.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/release_test_keys.h"

namespace {

using zv::LauncherError;
using zv::Manifest;

const zv::SigningKey& key() {
  static const zv::SigningKey k = zv::SigningKey::fromPem(zv::test::releaseKeyPemA);
  return k;
}
const std::vector<zv::PublicKey>& trusted() {
  static const std::vector<zv::PublicKey> keys{{key().publicRaw(), key().id()}};
  return keys;
}

std::shared_ptr<Manifest> tryParse(std::string_view text) {
  try {
    return Manifest::parse(text);
  } catch (const LauncherError& e) {
    FUZZ_REQUIRE(e.kind() == LauncherError::Kind::badManifest);
    return nullptr;
  }
}

// What the grammar reads, without the text itself.
bool sameReading(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.title != b.title || a.run != b.run || a.chunk != b.chunk || a.size != b.size ||
      a.packed != b.packed || a.files.size() != b.files.size())
    return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    const auto &f = *a.files[i], &g = *b.files[i];
    if (f.path != g.path || f.size != g.size || f.hash != g.hash || f.exec != g.exec || f.chunks != g.chunks)
      return false;
  }
  return true;
}

void checkBlock(std::string_view text) {
  auto block = zv::readSignature(text);
  if (!block) return;
  FUZZ_REQUIRE(block->signedBytes < text.size());
  FUZZ_REQUIRE(block->sequence >= 1);
  FUZZ_REQUIRE(block->signature.size() == 64);
  FUZZ_REQUIRE(text.substr(block->signedBytes) ==
               "Z ed25519 " + block->keyId + " " + zv::base64(block->signature) + "\n");
  // The grammar's last three lines are N, E and Z: nothing the reader takes
  // for a signature line is the tail of another line.
  auto lines = zv::splitLines(text);
  FUZZ_REQUIRE(lines.size() >= 3);
  FUZZ_REQUIRE(lines.back() == text.substr(block->signedBytes, text.size() - block->signedBytes - 1));
  FUZZ_REQUIRE(lines[lines.size() - 2].starts_with("E "));
  FUZZ_REQUIRE(lines[lines.size() - 3].starts_with("N "));
  FUZZ_REQUIRE(zv::sequenceOf(text) == block->sequence);
}

void checkVerdict(std::string_view text) {
  try {
    zv::verifyRelease(text, trusted(), 5, 1000);
    auto block = zv::readSignature(text);
    FUZZ_REQUIRE(block && block->expiry >= 1000 && block->sequence >= 5);
  } catch (const LauncherError& e) {
    FUZZ_REQUIRE(e.kind() == LauncherError::Kind::badSignature || e.kind() == LauncherError::Kind::expired ||
                 e.kind() == LauncherError::Kind::rollback);
  }
}

void checkSigning(std::string_view text) {
  std::string out;
  try {
    out = zv::signManifest(text, key(), 7, 2000);
  } catch (const std::invalid_argument&) {
    return;  // a text whose last line end would swallow the block
  }
  auto block = zv::readSignature(out);
  FUZZ_REQUIRE(block && block->sequence == 7 && block->expiry == 2000);
  zv::verifyRelease(out, trusted(), 7, 2000);  // throws (and aborts the run) if not accepted
  // Signing again gives the same text: the old block goes, nothing else.
  FUZZ_REQUIRE(zv::signManifest(out, key(), 7, 2000) == out);
  auto before = tryParse(text), after = tryParse(out);
  FUZZ_REQUIRE(!before == !after);
  if (before) FUZZ_REQUIRE(sameReading(*before, *after));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkBlock(text);
  checkVerdict(text);
  checkSigning(text);
  return 0;
}
