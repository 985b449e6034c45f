/*
 * Compares two manifests twice, first files by path and then stored objects by name, and puts the
 * result into words. The two results are independent: a renamed file counts as one added and one
 * removed, yet needs no new object when the older release has its chunks.
 */
#include "tools/publish/diff.h"

#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/fm.h"
#include "engine/layout.h"
#include "tools/publish/cmd/progress_view.h"
#include "tools/publish/history.h"

namespace zv::publish {

ReleaseDiff diffReleases(const Manifest& older, const Manifest& newer) {
  ReleaseDiff d;
  // Keys and pointers borrow from older's entries, so no path is copied.
  std::unordered_map<std::string_view, const FileEntry*> before;
  for (const auto& f : older.files) before.emplace(f->path, f.get());
  std::set<std::string_view> kept;
  for (const auto& f : newer.files) {
    const auto it = before.find(f->path);
    if (it == before.end()) {
      d.added.emplace_back(f->path);
      d.changedBytes += f->size;
      continue;
    }
    kept.insert(f->path);
    const FileEntry& o = *it->second;
    if (o.size != f->size || o.hash != f->hash || o.exec != f->exec) {
      d.changed.emplace_back(f->path);
      d.changedBytes += f->size;
    }
  }
  for (const auto& f : older.files) {
    if (!kept.count(f->path)) d.removed.emplace_back(f->path);
  }
  const auto had = objectsOf(older);
  const std::set<std::string> old(had.begin(), had.end());
  std::set<std::string> counted;
  for (const auto& f : newer.files) {
    for (const auto& c : f->chunks) {
      const std::string rel = layout::objectName(c.hash, c.codec);
      // insert reports false for a name already counted, so a chunk shared by three files adds its
      // stored size once.
      if (old.count(rel) || !counted.insert(rel).second) continue;
      ++d.newObjects;
      d.newBytes += c.stored;
    }
  }
  return d;
}

std::string summaryLine(const ReleaseDiff& d) {
  // Gives "1 file" but "0 files".
  auto files = [](size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
  return files(d.added.size()) + " added, " + std::to_string(d.changed.size()) + " changed, " +
         std::to_string(d.removed.size()) + " removed; " + std::to_string(d.newObjects) +
         (d.newObjects == 1 ? " new object, " : " new objects, ") + amount(static_cast<double>(d.newBytes)) +
         " to download";
}

}  // namespace zv::publish
