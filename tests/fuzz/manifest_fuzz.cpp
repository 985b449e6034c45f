// Manifest parser under arbitrary text: it must either reject with
// badManifest or return a manifest every consumer can trust blindly (safe
// paths, a usable chunk size, the text kept byte for byte).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/errors.h"
#include "engine/hash.h"
#include "engine/manifest.h"
#include "engine/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using zv::LauncherError;
using zv::Manifest;

// The least the path rule must guarantee before a path reaches the file
// system: relative, and no empty, "." or ".." piece between slashes.
bool staysInside(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view piece = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Line feeds that end a line (not the second half of a CR LF pair).
size_t loneLineFeeds(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++n;
  return n;
}

void checkSafe(std::string_view p) {
  if (Manifest::safe(p)) {
    FUZZ_REQUIRE(staysInside(p));
    FUZZ_REQUIRE(p.find('\0') == std::string_view::npos);
  }
}

// Integer syntax against an independent reading by std::from_chars.
void checkInt(std::string_view s) {
  int64_t got = 0;
  bool ok = zv::parseInt64(s, got);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool wellFormed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!wellFormed) {
    FUZZ_REQUIRE(!ok);
    return;
  }
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
  bool inRange = ec == std::errc() && end == text.data() + text.size();
  FUZZ_REQUIRE(ok == inRange);
  if (ok) FUZZ_REQUIRE(got == want);
}

void checkManifest(const Manifest& m, std::string_view input) {
  FUZZ_REQUIRE(m.text == input);
  FUZZ_REQUIRE(m.chunk >= 1);
  FUZZ_REQUIRE(!m.run.empty());
  FUZZ_REQUIRE(Manifest::safe(m.run));
  FUZZ_REQUIRE(staysInside(m.run));
  FUZZ_REQUIRE(!m.files.empty());
  int64_t size = 0, packed = 0;
  bool overflow = false;
  std::unordered_set<std::string_view> seen, paths;
  for (const auto& f : m.files) {
    FUZZ_REQUIRE(f != nullptr);
    FUZZ_REQUIRE(paths.insert(f->path).second);  // one entry per file
    FUZZ_REQUIRE(Manifest::safe(f->path));
    FUZZ_REQUIRE(staysInside(f->path));
    FUZZ_REQUIRE(loneLineFeeds(f->path) == 0);
    FUZZ_REQUIRE(zv::validHash(f->hash));  // a state record vouches for it
    overflow |= __builtin_add_overflow(size, f->size, &size);
    for (const auto& c : f->chunks)
      if (seen.insert(c.hash).second) overflow |= __builtin_add_overflow(packed, c.stored, &packed);
  }
  // A zero `packed` can only come from the derivation (a summary line's
  // non-zero value is kept), so then both totals are the derived sums.
  if (m.packed == 0) {
    FUZZ_REQUIRE(!overflow);
    FUZZ_REQUIRE(packed == 0);
    FUZZ_REQUIRE(m.size == size);
  }
}

bool sameManifest(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.title != b.title || a.run != b.run || a.chunk != b.chunk ||
      a.size != b.size || a.packed != b.packed || a.text != b.text || a.files.size() != b.files.size())
    return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    const auto& x = *a.files[i];
    const auto& y = *b.files[i];
    if (x.path != y.path || x.size != y.size || x.hash != y.hash || x.exec != y.exec || x.chunks != y.chunks)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  checkSafe(input);
  checkInt(input);
  for (std::string_view line : zv::splitLines(input)) {
    FUZZ_REQUIRE(!line.empty());
    FUZZ_REQUIRE(loneLineFeeds(line) == 0);
    FUZZ_REQUIRE(line.data() >= input.data() && line.data() + line.size() <= input.data() + input.size());
    checkSafe(line);
    for (std::string_view field : zv::splitAtSpaces(line, 3)) {
      checkSafe(field);
      checkInt(field);
    }
  }

  std::shared_ptr<Manifest> m;
  try {
    m = Manifest::parse(input);
  } catch (const LauncherError& e) {
    FUZZ_REQUIRE(e.kind() == LauncherError::Kind::badManifest);
    return 0;
  } catch (...) {
    zv::fuzz::fail("parse threw something other than a LauncherError", __FILE__, __LINE__);
  }
  FUZZ_REQUIRE(m != nullptr);
  checkManifest(*m, input);
  // No hidden state: the kept text parses to the same manifest again.
  auto again = Manifest::parse(m->text);
  FUZZ_REQUIRE(sameManifest(*m, *again));
  return 0;
}
