// gzip members: unpacking what the server stores, and writing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct libdeflate_compressor;

namespace zv {

// Unpacks one gzip member. Output longer than `limit` bytes is not unpacked
// further: the result then has limit + 1 bytes, which only say "too long".
// A malformed header is LauncherError::badManifest, a broken stream
// InflateError.
std::string gunzip(std::string_view data, size_t limit = SIZE_MAX);

// Writes gzip members at one compression level; one writer per thread.
class GzipWriter {
 public:
  explicit GzipWriter(int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // The most bytes a member of `size` plain bytes can take.
  size_t bound(size_t size) const;
  // Writes the member for `size` bytes at `data` into `out` (room bytes);
  // returns its length, or 0 when it does not fit.
  size_t write(const void* data, size_t size, void* out, size_t room);

 private:
  libdeflate_compressor* c_;
};

}  // namespace zv
