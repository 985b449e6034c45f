// gzip members: the header walk and bounded inflation of what the server
// stores, and the writer the publisher stores them with (both libdeflate).
#include "engine/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>

#include "engine/errors.h"

namespace zv {

namespace {

// Skips a zero-terminated header field starting at offset.
size_t skipZeroTerminated(std::string_view d, size_t offset) {
  if (offset >= d.size()) throw LauncherError::badManifest();
  size_t zero = d.find('\0', offset);
  if (zero == std::string_view::npos) throw LauncherError::badManifest();
  return zero + 1;
}

}  // namespace

std::string gunzip(std::string_view data, size_t limit) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 10 || d[0] != 0x1F || d[1] != 0x8B || d[2] != 8) throw LauncherError::badManifest();
  if (data.size() <= 18) throw LauncherError::badManifest();
  const unsigned flags = d[3];
  size_t offset = 10;
  if (flags & 0x04) {  // FEXTRA
    const size_t xlen = d[10] | (static_cast<size_t>(d[11]) << 8);
    offset = 12 + xlen;
  }
  if (flags & 0x08) offset = skipZeroTerminated(data, offset);  // FNAME
  if (flags & 0x10) offset = skipZeroTerminated(data, offset);  // FCOMMENT
  if (flags & 0x02) offset += 2;                                // FHCRC, not verified
  // The trailer's CRC and size are not read: the caller verifies the digest.
  if (offset > data.size() - 8) throw LauncherError::badManifest();
  std::string_view body = data.substr(offset, data.size() - 8 - offset);

  // One byte past the limit is enough to tell the caller the data is too
  // long: a small object can never unpack into unbounded memory. The buffer
  // starts at what ordinary data needs and grows only while the stream keeps
  // producing bytes, so a huge limit allocates nothing up front.
  const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      nullptr, libdeflate_free_decompressor);
  if (!inflater) {
    inflater.reset(libdeflate_alloc_decompressor());
    if (!inflater) throw std::bad_alloc();
  }
  size_t room = std::min(cap, std::max<size_t>(size_t{1} << 20, body.size() > SIZE_MAX / 8 ? SIZE_MAX : body.size() * 8));
  std::string out;
  for (;;) {
    out.resize(room);
    size_t n = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress(inflater.get(), body.data(), body.size(), out.data(), room, &n);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(n);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) throw InflateError("invalid or truncated DEFLATE data");
    // Too long for the limit: the length alone tells the caller, whatever
    // the bytes are.
    if (room == cap) return out;
    room = room > cap / 8 ? cap : room * 8;
  }
}

GzipWriter::GzipWriter(int level) : c_(libdeflate_alloc_compressor(level)) {
  if (!c_) throw std::bad_alloc();
}

GzipWriter::~GzipWriter() { libdeflate_free_compressor(c_); }

size_t GzipWriter::bound(size_t size) const { return libdeflate_gzip_compress_bound(c_, size); }

size_t GzipWriter::write(const void* data, size_t size, void* out, size_t room) {
  return libdeflate_gzip_compress(c_, data, size, out, room);
}

}  // namespace zv
