#include "engine/shifted_chunks.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zv {

namespace {

// Looks for each needed chunk of `now` in `path` at its own offset when
// `aligned`, then shifted by the sizes' difference; each candidate is
// confirmed by its SHA-256 before it becomes a source.
size_t search(FileSystem& fs, const std::string& path, int64_t oldSize, const FileEntry& now, int64_t chunk,
              const std::function<bool(std::string_view hash)>& needed, LocalChunks& sources,
              const Cancel& cancel, bool aligned) {
  const int64_t shift = now.size - oldSize;
  if (chunk < 1 || oldSize <= 0 || (shift == 0 && !aligned)) return 0;
  // Half the file again for candidates that turn out wrong: past that the
  // search would cost more than downloading what it cannot find.
  const int64_t budget = oldSize + oldSize / 2;
  int64_t read = 0;
  size_t added = 0;
  std::unique_ptr<File> f;
  std::string buf;
  bool shiftedFirst = false;
  // Whether the bytes at `at` are the chunk; nothing when the search ends.
  auto confirm = [&](int64_t at, int64_t len, std::string_view hash) -> std::optional<bool> {
    if (at < 0 || at > oldSize - len) return false;
    if (read + len > budget || cancel.isSet()) return std::nullopt;
    if (!f) f = fs.open(path, FileSystem::Open::read);
    buf.resize(static_cast<size_t>(len));
    size_t got = 0;
    while (got < buf.size()) {
      const size_t n = f->readAt(at + static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
      if (n == 0) break;
      got += n;
    }
    read += len;
    return got == buf.size() && Engine::sha256(buf) == hash;
  };
  try {
    for (size_t k = 0; k < now.chunks.size(); ++k) {
      const std::string_view hash = now.chunks[k].hash;
      if (sources.count(hash) || !needed(hash)) continue;
      int64_t offset = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(k), chunk, &offset) || offset >= now.size) break;
      const int64_t len = std::min(now.size - offset, chunk);
      // The place the last chunk was found is tried first: past an edit
      // every later chunk is shifted, before it none is.
      std::array<int64_t, 2> places{aligned ? offset : -1, shift != 0 ? offset - shift : -1};
      if (shiftedFirst) std::swap(places[0], places[1]);
      std::optional<int64_t> found;
      for (const int64_t at : places) {
        if (at < 0) continue;
        const auto same = confirm(at, len, hash);
        if (!same) return added;
        if (*same) {
          found = at;
          break;
        }
      }
      if (!found) continue;
      shiftedFirst = shift != 0 && *found == offset - shift;
      sources.emplace(std::string(hash), Source{path, *found, len});
      ++added;
    }
  } catch (const FileError&) {
    // What was confirmed so far stands; the rest is downloaded.
  }
  return added;
}

}  // namespace

size_t findShiftedChunks(FileSystem& fs, const std::string& path, int64_t oldSize, const FileEntry& now,
                         int64_t chunk, const std::function<bool(std::string_view hash)>& needed,
                         LocalChunks& sources, const Cancel& cancel) {
  // Aligned chunks are found by their old hashes.
  return search(fs, path, oldSize, now, chunk, needed, sources, cancel, false);
}

size_t findUnvouchedChunks(FileSystem& fs, const std::string& path, int64_t size, const FileEntry& now,
                           int64_t chunk, const std::function<bool(std::string_view hash)>& needed,
                           LocalChunks& sources, const Cancel& cancel) {
  return search(fs, path, size, now, chunk, needed, sources, cancel, true);
}

}  // namespace zv
