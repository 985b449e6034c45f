// Release history of an output tree: every publish keeps the manifest it made
// as OUT/channels/mac/history/<sequence, 8 digits or more>-<version>.txt, so
// names sort in publish order and an older build can be made current again
// without its build folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "tools/publish/out_tree.h"

namespace zv::publish {

struct HistoryEntry {
  int64_t sequence = 0;
  std::string name;  // file name inside layout::historyDir
  std::string rel() const { return joinPath(layout::historyDir, name); }
};

// Entries of the history folder, oldest first; names that are not ours are
// left out. Empty when there is no history.
std::vector<HistoryEntry> listHistory(const std::string& outDir);

// Makes a new release current under `sequence` (from nextSequence): saves
// the number, keeps the text in the history, then replaces the manifest, each
// step durable before the next. Every object the text names must be durable
// already.
void commitRelease(OutTree& out, const std::string& outDir, int64_t sequence, const std::string& version,
                   const std::string& text);

// One stored object: objects/<2 hex>/<hash>[.gz] and its size.
struct StoredObject {
  std::string rel;
  int64_t size = 0;
};
// Every object file under OUT/objects (names of other shapes are left out),
// in name order.
std::vector<StoredObject> listObjects(const std::string& outDir);

// The object paths (objects/...) a manifest names, each once.
std::vector<std::string> objectsOf(const Manifest& m);

// The manifest in a file of the tree, nullptr when it is missing or does not
// parse.
std::shared_ptr<Manifest> readManifest(const OutTree& out, const std::string& rel);

}  // namespace zv::publish
