#include "engine/shifted_chunks.h"

#include <algorithm>

namespace zv {

size_t findShiftedChunks(FileSystem& fs, const std::string& path, int64_t oldSize, const FileEntry& now,
                         int64_t chunk, const std::function<bool(std::string_view hash)>& needed,
                         LocalChunks& sources, const Cancel& cancel) {
  const int64_t shift = now.size - oldSize;
  if (shift == 0 || chunk < 1 || oldSize <= 0) return 0;  // aligned chunks are found by their old hashes
  // Half the file again for candidates that turn out wrong: past that the
  // search would cost more than downloading what it cannot find.
  const int64_t budget = oldSize + oldSize / 2;
  int64_t read = 0;
  size_t added = 0;
  std::unique_ptr<File> f;
  std::string buf;
  try {
    for (size_t k = 0; k < now.chunks.size(); ++k) {
      const std::string_view hash = now.chunks[k].hash;
      if (sources.count(hash) || !needed(hash)) continue;
      int64_t offset = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(k), chunk, &offset) || offset >= now.size) break;
      const int64_t len = std::min(now.size - offset, chunk);
      const int64_t at = offset - shift;
      if (at < 0 || at > oldSize - len) continue;
      if (read + len > budget) break;
      if (cancel.isSet()) break;
      if (!f) f = fs.open(path, FileSystem::Open::read);
      buf.resize(static_cast<size_t>(len));
      size_t got = 0;
      while (got < buf.size()) {
        const size_t n = f->readAt(at + static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
        if (n == 0) break;
        got += n;
      }
      read += len;
      if (got != buf.size() || Engine::sha256(buf) != hash) continue;
      sources.emplace(std::string(hash), Source{path, at, len});
      ++added;
    }
  } catch (const FileError&) {
    // What was confirmed so far stands; the rest is downloaded.
  }
  return added;
}

}  // namespace zv
