// rclone moves the bytes; the order is ours. Every rclone run gets an
// argument list (never a shell), paths after "--" so none is read as an
// option, and the local tree as an absolute path so no name in it is read as
// a remote.
#include "tools/publish/upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "tools/publish/files.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/rclone.h"
#include "tools/publish/sequence.h"
#include "tools/publish/upload_checks.h"

namespace zv::publish {

namespace {

// The tree's names as the upload steps take them.
const std::string channelRelDir(layout::channelDir);
const std::string manifestRelPath(layout::manifestFile);
const std::string sequenceRelPath(layout::sequenceFile);
const std::string historyRelDir(layout::historyDir);

// A plain path is rclone's local backend, which writes a file in place: a
// reader could see half a manifest there, so the manifest goes to a
// temporary name first and is renamed. The path on this machine, or nullopt
// for any other remote.
std::optional<std::string> localDest(const std::string& dest) {
  if (dest.starts_with(":local:")) return dest.substr(7);
  if (dest.starts_with(":local,")) {
    const size_t colon = dest.find(':', 1);
    if (colon == std::string::npos) return std::nullopt;
    return dest.substr(colon + 1);
  }
  const size_t colon = dest.find(':');
  const size_t slash = dest.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return dest;
  return std::nullopt;
}

std::vector<std::string> headerArgs(const char* const (&headers)[2]) {
  std::vector<std::string> a;
  for (const char* h : headers) {
    a.push_back("--header-upload");
    a.push_back(h);
  }
  return a;
}

// OUT as an absolute path without a trailing slash; throws PublishError.
std::string absoluteOut(const UploadSettings& s) {
  if (s.dest.empty()) throw PublishError("no destination given");
  std::error_code ec;
  std::string outAbs = std::filesystem::absolute(s.outDir, ec).lexically_normal().string();
  if (ec) throw PublishError("cannot resolve " + printable(s.outDir));
  while (outAbs.size() > 1 && outAbs.back() == '/') outAbs.pop_back();
  return outAbs;
}

// One upload: what OUT holds, what DEST lacks, then the four send steps.
class Upload {
 public:
  Upload(const UploadSettings& s, const ProgressFn& progress, const std::atomic<bool>* stop)
      : s_(s),
        progress_(progress),
        outAbs_(absoluteOut(s)),
        out_(outAbs_, OutTree::Missing::refuse),
        rclone_(s.rclone, stop),
        remoteObjects_(remoteJoin(s.dest, std::string(layout::objectsDir))),
        remoteHistory_(remoteJoin(s.dest, historyRelDir)) {}

  UploadReport run() {
    readOut();
    served_ = servedManifest(rclone_, s_.dest);
    planObjectsAndHistory();
    guardRelease();
    if (s_.dryRun) return dryRunReport();
    show(0);
    sendObjects();
    sendChannel();
    // 3. The manifest, last: from here on players get the new release.
    sendFile(manifestRelPath, "sending the manifest");
    base_ += static_cast<int64_t>(manifestText_.size());
    report_.bytes = base_;
    show(0);
    if (s_.prune) pruneDestination();
    return report_;
  }

 private:
  // OUT's manifests, what they promise of each object and what players may
  // still need (never deleted at DEST); its objects, checked.
  void readOut() {
    const auto text = out_.read(manifestRelPath, maxManifestBytes);
    auto current = readManifest(out_, manifestRelPath);
    if (!text || !current) throw PublishError("no readable current manifest in " + printable(s_.outDir));
    manifestText_ = *text;
    history_ = listHistory(outAbs_);
    std::map<std::string, Promise> promises;
    addPromises(*current, promises);
    for (auto& rel : objectsOf(*current)) needed_.insert(std::move(rel));
    std::vector<std::shared_ptr<Manifest>> kept{current};  // the promises' hashes point into these
    for (const auto& e : history_) {
      if (auto m = readManifest(out_, e.rel())) {
        addPromises(*m, promises);
        for (auto& rel : objectsOf(*m)) needed_.insert(std::move(rel));
        kept.push_back(std::move(m));
      }
    }
    localObjects_ = listObjects(outAbs_);
    for (const auto& o : localObjects_) localObjectNames_.insert(o.rel);
    for (const auto& rel : objectsOf(*current)) {
      if (!localObjectNames_.count(rel)) throw PublishError("the current manifest names an object OUT lacks: " + rel);
    }
    digests_ = checkOutObjects(out_, localObjects_, promises, s_.check);
  }

  // 1. Objects the destination lacks. One of another size is what an
  // interrupted write left behind (some backends write in place): it is
  // sent again; a complete one is never rewritten (unless --check finds it
  // damaged).
  void planObjectsAndHistory() {
    // Both listings at once: on a large store each takes a request per folder.
    auto historyListing = std::async(std::launch::async, [&] { return remoteFiles(rclone_, remoteHistory_); });
    there_ = remoteFiles(rclone_, remoteObjects_);
    std::vector<std::string> complete;  // at the destination in full size
    std::map<std::string, int64_t> sizes;
    for (const auto& o : localObjects_) {
      const std::string name = o.rel.substr(layout::objectsDir.size() + 1);  // after "objects/"
      sizes[name] = o.size;
      auto it = there_.find(name);
      if (it == there_.end() || it->second != o.size) {
        send_.push_back(name);
        objectBytes_ += o.size;
      } else {
        complete.push_back(name);
      }
    }
    if (s_.check) {
      for (auto& name : damagedThere(rclone_, out_, remoteObjects_, complete, digests_)) {
        objectBytes_ += sizes[name];
        send_.push_back(std::move(name));
        ++report_.replaced;
      }
    }
    remoteHist_ = historyListing.get();
    for (const auto& e : history_) {
      const auto size = out_.sizeOf(e.rel());
      if (!size) continue;
      auto it = remoteHist_.find(e.name);
      if (it == remoteHist_.end() || it->second != *size) {
        sendHistory_.push_back(e.name);
        historyBytes_ += *size;
      }
    }
    sequenceSize_ = out_.sizeOf(sequenceRelPath);
    total_ = objectBytes_ + historyBytes_ + static_cast<int64_t>(manifestText_.size()) + sequenceSize_.value_or(0);
  }

  void guardRelease() {
    if (!served_ || s_.force || *served_ == manifestText_) return;
    std::map<std::string, int64_t> localHist;
    for (const auto& e : history_) {
      if (const auto size = out_.sizeOf(e.rel())) localHist[e.name] = *size;
    }
    const int64_t there = releaseNumber(*served_, remoteHist_, [&](const std::string& name) -> std::optional<std::string> {
      RunResult r = rclone_.run({"cat", "--", remoteJoin(remoteHistory_, name)});
      if (r.status != 0) return std::nullopt;
      return std::move(r.out);
    });
    const int64_t here = releaseNumber(manifestText_, localHist, [&](const std::string& name) {
      return out_.read(joinPath(historyRelDir, name), maxManifestBytes);
    });
    guardSequence(served_, there, manifestText_, here, s_);
  }

  UploadReport dryRunReport() {
    report_.objects = static_cast<int64_t>(send_.size());
    report_.history = static_cast<int64_t>(sendHistory_.size());
    report_.bytes = total_;
    if (s_.prune) {
      std::vector<std::string> goneHistory, goneObjects;
      gone(goneHistory, goneObjects, report_.deletedBytes);
      report_.deletedHistory = static_cast<int64_t>(goneHistory.size());
      report_.deletedObjects = static_cast<int64_t>(goneObjects.size());
    }
    return report_;
  }

  void show(int64_t b) const {
    if (progress_) progress_(std::min(total_, base_ + b), total_);
  }
  std::function<void(int64_t)> shower() const {
    return [this](int64_t b) { show(b); };
  }

  void sendObjects() {
    if (send_.empty()) return;
    ListFile list(out_, "upload-objects.txt", send_);
    // Every listed object goes, also one DEST has in the same size (damaged).
    std::vector<std::string> args{"copy", "--ignore-times", "--files-from-raw", list.path()};
    for (auto& h : headerArgs(objectHeaders)) args.push_back(h);
    args.insert(args.end(), {"--", out_.path(layout::objectsDir), remoteObjects_});
    // Nothing may name an object before it is certainly there: rclone ends
    // with a failure for any listed file it could not send, and checks the
    // size the destination reports for each one it sent.
    RunResult r = rclone_.run(args, shower());
    if (r.status != 0) failed("sending objects", r);
    for (const auto& o : localObjects_) there_[o.rel.substr(layout::objectsDir.size() + 1)] = o.size;
    base_ += objectBytes_;
    report_.objects = static_cast<int64_t>(send_.size());
  }

  // 2. History and the sequence number, which only tooling reads.
  void sendChannel() {
    std::vector<std::string> sendChannel;
    for (const auto& name : sendHistory_) sendChannel.push_back("history/" + name);
    // The sequence file changes in place with every release, often keeping its
    // size: --ignore-times sends it whatever rclone would compare.
    if (sequenceSize_) sendChannel.push_back("sequence");
    if (sendChannel.empty()) return;
    ListFile list(out_, "upload-history.txt", sendChannel);
    std::vector<std::string> args{"copy", "--ignore-times", "--files-from-raw", list.path()};
    for (auto& h : headerArgs(manifestHeaders)) args.push_back(h);
    args.insert(args.end(), {"--", out_.path(channelRelDir), remoteJoin(s_.dest, channelRelDir)});
    RunResult r = rclone_.run(args, shower());
    if (r.status != 0) failed("sending the history", r);
    base_ += historyBytes_ + sequenceSize_.value_or(0);
    report_.history = static_cast<int64_t>(sendHistory_.size());
  }

  void sendFile(const std::string& rel, const std::string& what) {
    const auto localRoot = localDest(s_.dest);
    std::vector<std::string> args{"copyto", "--ignore-times"};
    for (auto& h : headerArgs(manifestHeaders)) args.push_back(h);
    const std::string slash = rel.substr(0, rel.rfind('/') + 1);
    const std::string target = remoteJoin(s_.dest, rel);
    const std::string staged = localRoot ? remoteJoin(s_.dest, slash + ".upload-" + rel.substr(slash.size())) : target;
    args.insert(args.end(), {"--", out_.path(rel), staged});
    RunResult r = rclone_.run(args, shower());
    if (r.status != 0) failed(what, r);
    // rclone's moveto deletes the old file before renaming the new one over
    // it, leaving no manifest for a moment (and for good, if the upload dies
    // there); rename(2) replaces it in one step.
    if (localRoot) {
      const std::string from = remoteJoin(*localRoot, slash + ".upload-" + rel.substr(slash.size()));
      const std::string to = remoteJoin(*localRoot, rel);
      try {
        files().rename(from, to);
      } catch (const FileError& e) {
        throw PublishError(what + " failed: cannot rename " + printable(from) + ": " + std::strerror(e.code()));
      }
    }
  }

  // With --prune: what DEST has and OUT no longer has, never an object any
  // kept manifest names.
  void gone(std::vector<std::string>& goneHistory, std::vector<std::string>& goneObjects, int64_t& goneBytes) const {
    std::set<std::string> localHist;
    for (const auto& e : history_) localHist.insert(e.name);
    for (const auto& [name, size] : remoteHist_) {
      if (!localHist.count(name) && name.find('/') == std::string::npos) goneHistory.push_back(name);
    }
    for (const auto& [name, size] : there_) {
      const std::string rel = joinPath(layout::objectsDir, name);
      if (!localObjectNames_.count(rel) && !needed_.count(rel)) {
        goneObjects.push_back(name);
        goneBytes += size;
      }
    }
  }

  // 4. What OUT no longer has, history first (as a local prune deletes).
  void pruneDestination() {
    std::vector<std::string> goneHistory, goneObjects;
    gone(goneHistory, goneObjects, report_.deletedBytes);
    if (!goneHistory.empty()) {
      ListFile list(out_, "delete-history.txt", goneHistory);
      RunResult r = rclone_.run({"delete", "--files-from-raw", list.path(), "--", remoteHistory_});
      if (r.status != 0) failed("deleting old history", r);
      report_.deletedHistory = static_cast<int64_t>(goneHistory.size());
    }
    if (!goneObjects.empty()) {
      ListFile list(out_, "delete-objects.txt", goneObjects);
      RunResult r = rclone_.run({"delete", "--files-from-raw", list.path(), "--", remoteObjects_});
      if (r.status != 0) failed("deleting old objects", r);
      report_.deletedObjects = static_cast<int64_t>(goneObjects.size());
    }
  }

  const UploadSettings& s_;
  const ProgressFn& progress_;
  const std::string outAbs_;
  OutTree out_;
  const Rclone rclone_;
  const std::string remoteObjects_, remoteHistory_;
  UploadReport report_;

  std::string manifestText_;
  std::vector<HistoryEntry> history_;
  std::set<std::string> needed_;
  std::vector<StoredObject> localObjects_;
  std::set<std::string> localObjectNames_;
  std::map<std::string, std::string> digests_;
  std::optional<std::string> served_;

  std::map<std::string, int64_t> there_, remoteHist_;  // DEST's objects and history entries, with sizes
  std::vector<std::string> send_, sendHistory_;
  int64_t objectBytes_ = 0, historyBytes_ = 0;
  std::optional<int64_t> sequenceSize_;
  int64_t total_ = 0;
  int64_t base_ = 0;  // bytes of the steps done
};

}  // namespace

bool isRemote(const std::string& dest) {
  const auto local = localDest(dest);
  return !local || *local != dest;
}

std::vector<Release> listDestination(const std::string& dest, const std::string& rclonePath) {
  const Rclone rclone(rclonePath, nullptr);
  std::string tmp = (std::filesystem::temp_directory_path() / "zelvanor-list.XXXXXX").string();
  if (!::mkdtemp(tmp.data())) throw PublishError(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{tmp};
  const std::string channel = remoteJoin(dest, channelRelDir);
  RunResult r = rclone.run({"copy", "--", channel, tmp + "/" + channelRelDir});
  if (r.status == rcloneDirNotFound) throw PublishError("nothing published at " + printable(dest));
  if (r.status != 0) failed("reading " + printable(channel), r);
  std::set<std::string> objects;
  for (const auto& [name, size] : remoteFiles(rclone, remoteJoin(dest, std::string(layout::objectsDir))))
    objects.insert(joinPath(layout::objectsDir, name));
  return listReleases(tmp, &objects);
}

std::string remoteJoin(const std::string& dest, const std::string& rel) {
  if (dest.empty() || dest.back() == '/' || dest.back() == ':') return dest + rel;
  return dest + "/" + rel;
}

UploadReport uploadTree(const UploadSettings& s, const ProgressFn& progress, const std::atomic<bool>* stop) {
  return Upload(s, progress, stop).run();
}

}  // namespace zv::publish
