// Chunks of a new build found in the installed version of a changed file at
// offsets that are not chunk boundaries: bytes inserted into a file (or cut
// out of it) move everything behind them, so none of the later chunks sits
// where a chunk of the old build did, yet all of them are still on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace zv {

// Looks in `path`, which holds the installed version of a file (`oldSize`
// bytes, as the state vouches), for the chunks of its new version `now`
// (cut in chunks of `chunk` bytes) that `sources` has no source for yet and
// `needed` asks for. A
// chunk k is looked for where an insertion (or deletion) of the sizes'
// difference before it would have moved it: at k x chunk minus that
// difference. Each candidate is confirmed by its SHA-256 before it becomes a
// source; the file is read at most about once and a half. Reading stops at
// the first error (the file is only a claim) or when `cancel` is set.
// Returns the number of sources added.
size_t findShiftedChunks(FileSystem& fs, const std::string& path, int64_t oldSize, const FileEntry& now,
                         int64_t chunk, const std::function<bool(std::string_view hash)>& needed,
                         LocalChunks& sources, const Cancel& cancel);

// As findShiftedChunks, for a file at `path` (`size` bytes) that nothing
// vouches for: no record, one its digest disproved (bytes damaged in place)
// or one of another build. Its chunks are not known by their hashes, so each
// chunk k is looked for at its own offset first and, where the sizes differ,
// then where the shift would have moved it, within the same reading budget.
size_t findUnvouchedChunks(FileSystem& fs, const std::string& path, int64_t size, const FileEntry& now,
                           int64_t chunk, const std::function<bool(std::string_view hash)>& needed,
                           LocalChunks& sources, const Cancel& cancel);

}  // namespace zv
