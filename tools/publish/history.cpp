/*
 * Reads and extends the release history of an output tree, and works out which objects are stored
 * and which ones a manifest names. The listing functions take the folder as a plain path and take
 * no lock of their own, while commitRelease and readManifest go through an OutTree. Pruning
 * combines them: it collects the object paths of the kept manifests and compares them with the
 * stored ones. Both sides must therefore spell a path alike, relative to the tree and built from
 * the layout names.
 */
#include "tools/publish/history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "engine/errors.h"
#include "engine/hash.h"
#include "engine/text.h"
#include "tools/publish/files.h"
#include "tools/publish/publish.h"
#include "tools/publish/sequence.h"

namespace zv::publish {

namespace {

// Names in a folder (not "." and ".."), sorted; empty when it is missing.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = files().list(dir);
  } catch (const FileError& e) {
    if (e.code() == ENOENT) return names;
    // Other errors must not pass for an empty folder, or a caller would take the history or the
    // object store for empty.
    failFile("read folder", dir, e.code());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether path is an item of that type, links not followed.
bool isA(const std::string& path, FileInfo::Type type) {
  const auto info = onTree("inspect", path, [&] { return files().lstat(path); });
  return info && info->type == type;
}

std::string trimmed(const std::string& outDir) {
  std::string out = outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::vector<HistoryEntry> listHistory(const std::string& outDir) {
  std::vector<HistoryEntry> entries;
  const std::string dir = joinPath(trimmed(outDir), layout::historyDir);
  for (const auto& n : namesIn(dir)) {
    const auto seq = layout::parseHistoryName(n);
    if (!seq) continue;
    if (!isA(dir + "/" + n, FileInfo::Type::file)) continue;
    entries.push_back({*seq, n});
  }
  // Compared as numbers, because names stop sorting in order past eight digits: as text, 100000000
  // comes before 99999999.
  std::sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.name < b.name;
  });
  return entries;
}

void commitRelease(OutTree& out, const std::string& outDir, int64_t sequence, const std::string& version,
                   const std::string& text) {
  // Taken before anything names it, so a run killed after this point never
  // hands the same number to two releases.
  saveSequence(outDir, sequence);
  const HistoryEntry entry{sequence, layout::historyName(sequence, version)};
  out.install(entry.rel(), text.data(), text.size());
  // The history entry is durable before the manifest is replaced, so a crash in between leaves the
  // old manifest current and the new one already on record.
  out.syncFolders();
  out.install(layout::manifestFile, text.data(), text.size());
  out.syncFolders();
}

std::vector<StoredObject> listObjects(const std::string& outDir) {
  std::vector<StoredObject> objects;
  const std::string top = trimmed(outDir);
  for (const auto& fan : namesIn(joinPath(top, layout::objectsDir))) {
    if (fan.size() != 2 || !isLowerHex(fan)) continue;
    const std::string fanRel = joinPath(layout::objectsDir, fan);
    if (!isA(joinPath(top, fanRel), FileInfo::Type::directory)) continue;
    for (const auto& n : namesIn(joinPath(top, fanRel))) {
      std::string rel = joinPath(fanRel, n);
      if (!layout::parseObjectName(rel)) continue;
      const auto size = treeFileSize(joinPath(top, rel));
      if (!size) continue;
      objects.push_back({std::move(rel), *size});
    }
  }
  return objects;
}

std::vector<std::string> objectsOf(const Manifest& m) {
  std::set<std::string> seen;
  std::vector<std::string> rels;
  for (const auto& f : m.files) {
    for (const auto& c : f->chunks) {
      // The codec is part of the path, so one hash stored under two codecs yields two entries.
      std::string rel = layout::objectName(c.hash, c.codec);
      // The set keeps its own copy, so rel can still be moved; paths come out in the order the
      // manifest first names them.
      if (seen.insert(rel).second) rels.push_back(std::move(rel));
    }
  }
  return rels;
}

std::shared_ptr<Manifest> readManifest(const OutTree& out, const std::string& rel) {
  auto text = out.read(rel, maxManifestBytes);
  if (!text) return nullptr;
  try {
    return Manifest::parse(*text);
  } catch (const LauncherError&) {
    return nullptr;
  }
}

}  // namespace zv::publish
