// The publisher's output folder: a lock against a second publisher, a private
// folder for temporary files, and durable installs (write, flush, rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/fm.h"

namespace zv::publish {

// One folder made (an existing folder is fine), and one folder flushed so
// the entries renamed into it survive a crash. Throw PublishError.
void mkdirOne(const std::string& path);
// An output folder that must be there already (a tree to read, prune or
// upload); throws PublishError naming it when it is missing or no folder.
void requireFolder(const std::string& path);
// OutTree's readers without its lock (a listing, a dry run): the size of a
// regular file (links not followed), and its contents when at most `limit`
// bytes; nullopt otherwise.
std::optional<int64_t> treeFileSize(const std::string& path);
std::optional<std::string> readTreeFile(const std::string& path, int64_t limit);
void syncFolder(const std::string& path);

class OutTree {
 public:
  // Whether a missing output folder is made (publishing into a new tree) or
  // refused (prune, promote, upload: a mistyped name must create nothing).
  enum class Missing { create, refuse };

  // Creates the folder if needed and allowed, takes its lock and clears
  // temporaries left by an interrupted run. Throws PublishError.
  explicit OutTree(const std::string& outDir, Missing missing = Missing::create);
  ~OutTree();
  OutTree(const OutTree&) = delete;
  OutTree& operator=(const OutTree&) = delete;

  std::string path(std::string_view rel) const;
  // Size of a regular file at rel (links not followed), nullopt otherwise.
  std::optional<int64_t> sizeOf(std::string_view rel) const;
  // Whole contents of rel, or nullopt when it is missing, not a regular file
  // or larger than `limit`.
  std::optional<std::string> read(std::string_view rel, int64_t limit) const;
  // Writes the bytes to a temporary file, flushes it and renames it to rel,
  // creating rel's folders. Safe to call from several threads at once.
  void install(std::string_view rel, const void* data, size_t n);
  // Flushes every folder that gained an entry, and the folders above them,
  // so the renames survive a crash.
  void syncFolders();
  // A file found in place, left by an earlier run: that run may have been
  // killed before it flushed the folders on the way to it, so they are
  // flushed with the next syncFolders() as if the file were new.
  void vouchFor(std::string_view rel);

 private:
  void makeFolders(const std::string& relDir);  // with dirsLock_ held

  std::string out_;
  std::string tmp_;
  std::unique_ptr<FileLock> lock_;
  std::mutex dirsLock_;
  std::set<std::string> made_;     // folders known to exist
  std::set<std::string> touched_;  // folders that gained entries
  uint64_t counter_ = 0;           // with dirsLock_ held
};

}  // namespace zv::publish
