// Pruning an output tree: the history entries older than the newest few go,
// then every object no kept release names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::publish {

inline constexpr int defaultKeep = 3;

struct PruneReport {
  int keep = 0;
  std::vector<std::string> keptHistory;  // history file names that stay
  std::vector<std::string> history;      // history file names that go
  int64_t objects = 0;                   // objects that go
  int64_t bytes = 0;                     // their bytes
  int64_t keptObjects = 0;               // objects that stay
  int64_t keptBytes = 0;
};

// Deletes the history entries older than the `keep` newest, then every object
// that neither the current manifest nor a kept entry names, under the
// publisher's lock. With dryRun nothing is deleted and the report says what
// would go. Throws PublishError.
PruneReport pruneTree(const std::string& outDir, int keep, bool dryRun, const std::atomic<bool>* stop = nullptr);

}  // namespace zv::publish
