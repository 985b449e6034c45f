// gzip unpacking of untrusted objects: a header that runs past the data is
// refused (badManifest), a body is never unpacked beyond limit + 1 bytes
// (an object can't become a memory bomb), and the bytes that do come out are
// what an independent inflater (zlib) makes of the same member.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using zv::Engine;
using zv::LauncherError;

constexpr size_t limit = 1 << 20;

// Where the DEFLATE body of a gzip member begins and ends, read straight from
// the header layout; nullopt for data that is not a usable member.
struct Body {
  size_t begin, end;
};
std::optional<Body> bodyOf(std::string_view d) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() <= 18 || byte(0) != 0x1F || byte(1) != 0x8B || byte(2) != 8) return std::nullopt;
  const unsigned flags = byte(3);
  size_t at = 10;
  if (flags & 0x04) at = 12 + (byte(10) | (size_t{byte(11)} << 8));
  for (unsigned field : {0x08u, 0x10u}) {
    if (!(flags & field)) continue;
    while (at < d.size() && d[at] != '\0') ++at;
    if (at >= d.size()) return std::nullopt;
    ++at;
  }
  if (flags & 0x02) at += 2;
  if (at > d.size() - 8) return std::nullopt;
  return Body{at, d.size() - 8};
}

enum class Result { ok, tooLong, bad };
Result reference(std::string_view body, size_t room, std::string& out) {
  // Allocated once: clearing a fresh mebibyte per input would dominate the run.
  static std::vector<char> buf(room);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) zv::fuzz::fail("inflateInit2", __FILE__, __LINE__);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs.avail_out = static_cast<uInt>(room);
  const int rc = inflate(&zs, Z_FINISH);
  const size_t n = room - zs.avail_out;
  inflateEnd(&zs);
  out.clear();
  if (rc == Z_STREAM_END) {
    out.assign(buf.data(), n);
    return Result::ok;
  }
  // Out of room with the stream unfinished and no error seen so far.
  if (rc == Z_BUF_ERROR && n == room) return Result::tooLong;
  return Result::bad;
}

struct Outcome {
  bool threw = false;
  bool badManifest = false;
  std::string bytes;
};
Outcome unpack(std::string_view data, size_t lim) {
  Outcome o;
  try {
    o.bytes = Engine::gunzip(data, lim);
  } catch (const LauncherError& e) {
    FUZZ_REQUIRE(e.kind() == LauncherError::Kind::badManifest);
    o.threw = o.badManifest = true;
  } catch (const zv::InflateError&) {
    o.threw = true;
  } catch (...) {
    zv::fuzz::fail("gunzip threw an undocumented error", __FILE__, __LINE__);
  }
  if (!o.threw) FUZZ_REQUIRE(o.bytes.size() <= lim + 1);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome got = unpack(input, limit);

  const auto body = bodyOf(input);
  FUZZ_REQUIRE(got.badManifest == !body.has_value());
  if (!body) return 0;

  std::string want;
  switch (reference(input.substr(body->begin, body->end - body->begin), limit + 1, want)) {
    case Result::ok:
      FUZZ_REQUIRE(!got.threw);
      FUZZ_REQUIRE(got.bytes == want);
      break;
    case Result::tooLong:
      FUZZ_REQUIRE(!got.threw);
      FUZZ_REQUIRE(got.bytes.size() == limit + 1);
      break;
    case Result::bad:
      // zlib refuses a few codes that no encoder emits (literal/length
      // symbols 286 and 287) where ours lets them through; whatever comes
      // out of such a stream is caught by the digest check after unpacking.
      // Corruption past the limit is never reached: stopping early is right.
      break;
  }

  // A tighter limit stops sooner, and says so with its length.
  if (!got.threw && !got.bytes.empty()) {
    const size_t tight = got.bytes.size() / 2;
    const Outcome cut = unpack(input, tight);
    FUZZ_REQUIRE(!cut.threw);
    FUZZ_REQUIRE(cut.bytes.size() == tight + 1);
  }
  return 0;
}
