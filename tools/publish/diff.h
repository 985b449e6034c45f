// What changed from one release to another: the files a player's launcher
// adds, rewrites or deletes, and the objects it has to download for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/manifest.h"

namespace zv::publish {

struct ReleaseDiff {
  std::vector<std::string> added, changed, removed;  // file paths, in manifest order
  int64_t changedBytes = 0;  // sizes of the added and changed files in the newer release
  int64_t newObjects = 0;    // objects the newer release names and the older does not
  int64_t newBytes = 0;      // their stored bytes: what an update from the older one downloads at most
};

// A file counts as changed when its bytes (size, hash) or its execute bit differ.
ReleaseDiff diffReleases(const Manifest& older, const Manifest& newer);

// "2 files added, 1 changed, 0 removed; 3 new objects, 1.2 MiB to download".
std::string summaryLine(const ReleaseDiff& d);

}  // namespace zv::publish
