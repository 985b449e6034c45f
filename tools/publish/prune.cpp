// Pruning: what no kept release names goes, in an order that keeps every
// release still listed complete at every moment, so a prune killed midway
// leaves nothing that points at a missing object.
#include "tools/publish/prune.h"

#include <set>

#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "tools/publish/files.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/publish.h"

namespace zv::publish {

namespace {

void checkStop(const std::atomic<bool>* stop) {
  if (stop && stop->load()) throw PublishError("interrupted; every kept release is complete");
}

}  // namespace

PruneReport pruneTree(const std::string& outDir, int keep, bool dryRun, const std::atomic<bool>* stop) {
  if (keep < 1) throw PublishError("--keep must be at least 1");
  OutTree out(outDir, OutTree::Missing::refuse);

  auto current = readManifest(out, std::string(layout::manifestFile));
  // Without a readable current manifest nothing tells which objects players
  // need right now.
  if (!current) throw PublishError("no readable current manifest in " + printable(outDir) + "; nothing is pruned");

  PruneReport report;
  report.keep = keep;
  const auto entries = listHistory(outDir);
  const size_t first = entries.size() > static_cast<size_t>(keep) ? entries.size() - static_cast<size_t>(keep) : 0;

  std::set<std::string> needed;
  for (auto& rel : objectsOf(*current)) needed.insert(std::move(rel));
  for (size_t i = first; i < entries.size(); ++i) {
    auto m = readManifest(out, entries[i].rel());
    if (!m) throw PublishError("kept history entry does not read as a manifest: " + printable(entries[i].name));
    for (auto& rel : objectsOf(*m)) needed.insert(std::move(rel));
    report.keptHistory.push_back(entries[i].name);
  }
  for (size_t i = 0; i < first; ++i) report.history.push_back(entries[i].name);

  std::vector<std::string> doomed;
  for (const auto& o : listObjects(outDir)) {
    if (needed.count(o.rel)) {
      ++report.keptObjects;
      report.keptBytes += o.size;
    } else {
      doomed.push_back(o.rel);
      ++report.objects;
      report.bytes += o.size;
    }
  }
  if (dryRun) return report;

  // History first, and durably: once an entry is gone nothing offers its
  // release any more, so the objects only it named can go after it.
  for (size_t i = 0; i < first; ++i) {
    checkStop(stop);
    removeFile(out.path(entries[i].rel()));
    out.vouchFor(entries[i].rel());
  }
  out.syncFolders();
  // An object deletion a crash undoes costs only space, so these folders are
  // not flushed (hundreds of flushes on a large store).
  for (const auto& rel : doomed) {
    checkStop(stop);
    removeFile(out.path(rel));
  }
  // Emptied fan-out folders go too; one still holding an entry stays.
  std::set<std::string> folders;
  for (const auto& rel : doomed) folders.insert(rel.substr(0, rel.rfind('/')));
  for (const auto& f : folders) {
    try {
      files().remove(out.path(f));
    } catch (const FileError&) {
      // Not empty: it stays.
    }
  }
  return report;
}

}  // namespace zv::publish
