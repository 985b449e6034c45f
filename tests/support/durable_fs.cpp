/*
 * Keeps a tree of files in memory twice over, as running programs see it and as it would stand on
 * disk after a power cut. Changes go to the live side at once, with entry changes queued in log_
 * and changed files in dirty_, and the sync calls carry them to the durable side. Operations go
 * through step(), which counts them and can end the process or cut the power before the operation
 * acts. A cut builds afterCut_ from the durable side, and restart() makes it the live tree and
 * turns older open files away. lock_ guards the shared state.
 */
#include "tests/support/durable_fs.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "engine/errors.h"

namespace zv::test {

// Live fields serve reads; those named disk hold what a cut starts from. Shared ownership lets an
// open file outlive the removal of its name.
struct DurableFs::Node {
  bool dir = false;
  // A file: live bytes, the bytes of its last flush, and the writes since.
  struct Write {
    int64_t offset = 0;
    std::string bytes;
    bool truncate = false;  // then offset is the new length
  };
  std::string data, disk;
  // Kept in order: replaying the whole list over disk gives data, which is what lets a cut stop
  // part of the way through the writes.
  std::vector<Write> pending;
  uint32_t mode = 0644, diskMode = 0644;
  int64_t sec = 0, nsec = 0, diskSec = 0, diskNsec = 0;
  // A folder: live entries and those of its last flush.
  std::map<std::string, NodeP> kids, diskKids;
};

// One create (no fromDir), delete (no toDir) or rename, not yet durable.
struct DurableFs::EntryChange {
  NodeP fromDir;
  std::string fromName;
  NodeP toDir;
  std::string toName;
  NodeP node;
};

namespace {

// Splits at slashes and drops empty and "." parts, so "/a//./b/" gives a and b, and "/" gives
// nothing, which stands for the root. ".." is kept as an ordinary name.
std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(c);
    start = slash + 1;
  }
  return out;
}

// Serves both the live write and its replay after a cut, so the two agree. Writing "xy" at offset
// 4 of "ab" grows it to 6 bytes with two zeros in the gap.
void applyWrite(std::string& data, const DurableFs::Node::Write& w) {
  if (w.truncate) {
    data.resize(static_cast<size_t>(w.offset), '\0');
    return;
  }
  const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
  if (data.size() < end) data.resize(end, '\0');
  std::copy(w.bytes.begin(), w.bytes.end(), data.begin() + w.offset);
}

FileInfo infoOf(const DurableFs::Node& n) {
  FileInfo info;
  info.type = n.dir ? FileInfo::Type::directory : FileInfo::Type::file;
  // A folder's size grows with its entries, as on XFS, where a small folder
  // can have the size of a file.
  int64_t size = static_cast<int64_t>(n.data.size());
  if (n.dir) {
    size = 6;
    for (const auto& [name, kid] : n.kids) size += 8 + static_cast<int64_t>(name.size());
  }
  info.size = size;
  info.mtimeSec = n.sec;
  info.mtimeNsec = n.nsec;
  info.mode = n.mode;
  info.allocated = info.size;
  return info;
}

class NoLock final : public FileLock {
 public:
  bool tryTake() override { return true; }
};

}  // namespace

// Holds the item and not its path, so a rename or removal leaves an open file working; path_ only
// labels steps. The DurableFs is held by reference and must outlive it.
class DurableFile final : public File {
 public:
  DurableFile(DurableFs& fs, DurableFs::NodeP node, std::string path, int64_t epoch)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), epoch_(epoch) {}

  size_t read(char* buf, size_t n) override {
    size_t got = readAt(pos_, buf, n);
    pos_ += static_cast<int64_t>(got);
    return got;
  }
  size_t readAt(int64_t offset, char* buf, size_t n) override {
    std::lock_guard hold(enter("read"), std::adopt_lock);
    const auto size = static_cast<int64_t>(node_->data.size());
    if (offset >= size) return 0;
    const size_t got = std::min(n, static_cast<size_t>(size - offset));
    std::copy_n(node_->data.data() + offset, got, buf);
    return got;
  }
  void write(const char* buf, size_t n) override {
    writeAt(pos_, buf, n);
    pos_ += static_cast<int64_t>(n);
  }
  void writeAt(int64_t offset, const char* buf, size_t n) override {
    // The step is counted first, so a kill here leaves the write undone. Otherwise the bytes are
    // live at once but stay in pending until a sync.
    std::lock_guard hold(enter("write"), std::adopt_lock);
    DurableFs::Node::Write w{offset, std::string(buf, n), false};
    applyWrite(node_->data, w);
    node_->pending.push_back(std::move(w));
    fs_.touch(node_);
  }
  void seek(int64_t offset) override {
    std::lock_guard hold(enter("seek"), std::adopt_lock);
    pos_ = offset;
  }
  int64_t seekEnd() override {
    std::lock_guard hold(enter("seekEnd"), std::adopt_lock);
    return pos_ = static_cast<int64_t>(node_->data.size());
  }
  void truncate(int64_t length) override {
    std::lock_guard hold(enter("truncate"), std::adopt_lock);
    DurableFs::Node::Write w{length, {}, true};
    applyWrite(node_->data, w);
    node_->pending.push_back(std::move(w));
    fs_.touch(node_);
  }
  void sync() override {
    std::lock_guard hold(enter("sync"), std::adopt_lock);
    fs_.flushData(*node_);
  }
  // fdatasync: the bytes and the size, not the times or the mode.
  void dataSync() override {
    std::lock_guard hold(enter("dataSync"), std::adopt_lock);
    // flushData carries over everything, so the old durable mode and times are saved and put back.
    // After a chmod from 0644 to 0755 and a dataSync the new bytes are durable while diskMode is
    // still 0644, and the file returns to dirty_ for a later sync.
    const uint32_t mode = node_->diskMode;
    const int64_t sec = node_->diskSec, nsec = node_->diskNsec;
    const bool meta = node_->mode != mode || node_->sec != sec || node_->nsec != nsec;
    fs_.flushData(*node_);
    if (meta) {
      node_->diskMode = mode;
      node_->diskSec = sec;
      node_->diskNsec = nsec;
      fs_.dirty_[node_.get()] = node_;
    }
  }
  void startFlush(int64_t, int64_t) override {
    std::lock_guard hold(enter("startFlush"), std::adopt_lock);  // only a hint: nothing is durable for it
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard hold(enter("close"), std::adopt_lock);
  }

 private:
  // Takes the file system's lock and counts the step; a file of a process
  // that has died (or was restarted since) only throws.
  std::mutex& enter(const char* what) {
    // Locked by hand because the caller's lock_guard adopts the mutex; when something throws no
    // guard exists yet, so the lock is released here. The epoch is compared before step(), so a
    // stale file adds nothing to the new run's count.
    fs_.lock_.lock();
    try {
      if (epoch_ != fs_.epoch_) throw DurableFs::Died{};
      fs_.step(what, path_);
    } catch (...) {
      fs_.lock_.unlock();
      throw;
    }
    return fs_.lock_;
  }

  DurableFs& fs_;
  DurableFs::NodeP node_;
  std::string path_;
  int64_t epoch_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

DurableFs::DurableFs() : root_(std::make_shared<Node>()) {
  root_->dir = true;
  root_->mode = root_->diskMode = 0755;
}

DurableFs::~DurableFs() = default;

std::shared_ptr<DurableFs> DurableFs::clone() const {
  std::lock_guard hold(lock_);
  auto out = std::make_shared<DurableFs>();
  std::map<const Node*, NodeP> copies;
  std::function<NodeP(const NodeP&)> copy = [&](const NodeP& n) -> NodeP {
    if (!n) return nullptr;
    if (auto it = copies.find(n.get()); it != copies.end()) return it->second;
    auto c = std::make_shared<Node>(*n);
    // Registered before its children are walked. After /a/b moves to /b and then /a to /b/a, the
    // live tree has a under b while the durable one can still have b under a, and the copy would
    // otherwise go round without end.
    copies[n.get()] = c;
    for (auto* kids : {&c->kids, &c->diskKids})
      for (auto& [name, kid] : *kids) kid = copy(kid);
    return c;
  };
  out->root_ = copy(root_);
  for (const auto& ch : log_)
    out->log_.push_back({copy(ch.fromDir), ch.fromName, copy(ch.toDir), ch.toName, copy(ch.node)});
  for (const auto& [raw, n] : dirty_) {
    auto c = copy(n);
    out->dirty_[c.get()] = c;
  }
  out->clock_ = clock_;
  out->nsec_ = nsec_;
  return out;
}

void DurableFs::setClock(int64_t seconds) {
  std::lock_guard hold(lock_);
  clock_ = seconds;
}

int64_t DurableFs::steps() const {
  std::lock_guard hold(lock_);
  return steps_;
}

void DurableFs::killAt(int64_t step) {
  std::lock_guard hold(lock_);
  // Steps count from the last restart(), which also disarms this, so it has to be set afterwards;
  // 0 disarms it too.
  killAt_ = step;
  fired_ = false;
}

void DurableFs::cutAt(int64_t step, CutMode mode, uint64_t seed) {
  std::lock_guard hold(lock_);
  cutAt_ = step;
  cutMode_ = mode;
  cutSeed_ = seed;
  fired_ = false;
}

void DurableFs::cutNow(CutMode mode, uint64_t seed) {
  std::lock_guard hold(lock_);
  cutLocked(mode, seed);
  dead_ = fired_ = true;
}

// Only the process dies: with no afterCut_, restart() keeps the live tree along with its log and
// dirty files, so unsynced writes survive, unlike after a cut.
void DurableFs::killNow() {
  std::lock_guard hold(lock_);
  dead_ = fired_ = true;
}

void DurableFs::onStep(std::function<bool(int64_t)> fn) {
  std::lock_guard hold(lock_);
  // Called with the lock held, so the function must not call methods of this object that take it.
  // Returning true kills the process before the step acts, without setting fired_.
  atStep_ = std::move(fn);
}

bool DurableFs::dead() const {
  std::lock_guard hold(lock_);
  return dead_;
}

bool DurableFs::fired() const {
  std::lock_guard hold(lock_);
  return fired_;
}

void DurableFs::restart() {
  std::lock_guard hold(lock_);
  // The image is already equal on both sides, so the old log and dirty files must go with the old
  // tree. fired_ is left as it was, so it can still be asked after a restart.
  if (afterCut_) {
    root_ = std::move(afterCut_);
    afterCut_.reset();
    log_.clear();
    dirty_.clear();
  }
  dead_ = false;
  steps_ = 0;
  killAt_ = cutAt_ = 0;
  atStep_ = nullptr;
  ++epoch_;
}

void DurableFs::keepTrace(bool on) {
  std::lock_guard hold(lock_);
  tracing_ = on;
}

std::vector<std::string> DurableFs::trace() {
  std::lock_guard hold(lock_);
  return std::exchange(trace_, {});
}

void DurableFs::settle() {
  std::lock_guard hold(lock_);
  flushAll();
}

void DurableFs::step(const char* what, const std::string& path) {
  // Callers hold the lock and come here before they change anything: killAt(3) lets steps 1 and 2
  // take effect and stops the third. A dead process throws without counting.
  if (dead_) throw Died{};
  ++steps_;
  if (tracing_) trace_.push_back(std::to_string(steps_) + " " + what + " " + path);
  if (atStep_ && atStep_(steps_)) {
    dead_ = true;
    throw Died{};
  }
  if (killAt_ > 0 && steps_ >= killAt_) {
    dead_ = fired_ = true;
    throw Died{};
  }
  if (cutAt_ > 0 && steps_ >= cutAt_) {
    cutLocked(cutMode_, cutSeed_);
    dead_ = fired_ = true;
    throw Died{};
  }
}

DurableFs::NodeP DurableFs::find(const std::string& path) const {
  NodeP n = root_;
  for (const auto& c : parts(path)) {
    if (!n->dir) return nullptr;
    auto it = n->kids.find(c);
    if (it == n->kids.end()) return nullptr;
    n = it->second;
  }
  return n;
}

DurableFs::NodeP DurableFs::parentOf(const std::string& path, std::string* name) {
  auto p = parts(path);
  if (p.empty()) throwFileError(EBUSY, "parent", path);
  *name = p.back();
  p.pop_back();
  NodeP n = root_;
  for (const auto& c : p) {
    auto it = n->kids.find(c);
    if (it == n->kids.end()) throwFileError(ENOENT, "lookup", path);
    n = it->second;
    if (!n->dir) throwFileError(ENOTDIR, "lookup", path);
  }
  return n;
}

void DurableFs::logChange(const NodeP& fromDir, const std::string& fromName, const NodeP& toDir,
                          const std::string& toName, const NodeP& node) {
  log_.push_back({fromDir, fromName, toDir, toName, node});
}

// Makes the chosen changes durable, with every earlier one they depend on:
// one that moved the same item, or used one of the same names.
void DurableFs::applyChanges(const std::vector<size_t>& chosenIn) {
  // Take a create of a.tmp followed by its rename to a: choosing the rename alone pulls in the
  // create, because both concern the same item. Changes that are not chosen stay in the log in
  // their order.
  std::vector<bool> chosen(log_.size(), false);
  for (size_t i : chosenIn) chosen[i] = true;
  auto slots = [](const EntryChange& c) {
    std::vector<std::pair<const Node*, std::string>> s;
    if (c.fromDir) s.emplace_back(c.fromDir.get(), c.fromName);
    if (c.toDir) s.emplace_back(c.toDir.get(), c.toName);
    return s;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = log_.size(); i-- > 0;) {
      if (!chosen[i]) continue;
      const auto mine = slots(log_[i]);
      for (size_t j = 0; j < i; ++j) {
        if (chosen[j]) continue;
        bool depends = log_[j].node == log_[i].node;
        for (const auto& s : slots(log_[j]))
          depends = depends || std::find(mine.begin(), mine.end(), s) != mine.end();
        if (depends) chosen[j] = grew = true;
      }
    }
  }
  std::vector<EntryChange> rest;
  for (size_t i = 0; i < log_.size(); ++i) {
    if (!chosen[i]) {
      rest.push_back(std::move(log_[i]));
      continue;
    }
    const EntryChange& c = log_[i];
    if (c.fromDir) {
      auto it = c.fromDir->diskKids.find(c.fromName);
      if (it != c.fromDir->diskKids.end() && it->second == c.node) c.fromDir->diskKids.erase(it);
    }
    if (c.toDir) c.toDir->diskKids[c.toName] = c.node;
  }
  log_ = std::move(rest);
}

void DurableFs::flushDir(const NodeP& dir) {
  std::vector<size_t> chosen;
  // A move from one folder to another becomes durable whole when either is synced. The name of a
  // new folder belongs to its parent, so syncing the folder alone can leave it out of reach after
  // a cut.
  for (size_t i = 0; i < log_.size(); ++i)
    if (log_[i].fromDir == dir || log_[i].toDir == dir) chosen.push_back(i);
  applyChanges(chosen);
}

void DurableFs::flushData(Node& f) {
  f.disk = f.data;
  f.pending.clear();
  f.diskMode = f.mode;
  f.diskSec = f.sec;
  f.diskNsec = f.nsec;
  dirty_.erase(&f);
}

void DurableFs::flushAll() {
  std::vector<size_t> all(log_.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  applyChanges(all);
  while (!dirty_.empty()) {
    // dirty_ may hold the last reference to a removed file, so keep holds it while flushData
    // erases the entry. Each round takes one away, which ends the loop.
    NodeP keep = dirty_.begin()->second;
    flushData(*keep);
  }
}

void DurableFs::touch(const NodeP& f) {
  f->sec = clock_;
  // The counter gives changes made in the same clock second different times.
  f->nsec = (++nsec_) % 1000000000;
  dirty_[f.get()] = f;
}

DurableFs::NodeP DurableFs::imageOf(CutMode mode, std::mt19937_64& rng) {
  // The journal may have committed some more entry changes on its own.
  if (!log_.empty()) {
    // With three changes waiting, k is 0 to 3 and the oldest k are taken. Draws follow log and
    // name order, so the same history and seed give the same image.
    const size_t k = rng() % (log_.size() + 1);
    std::vector<size_t> first(k);
    for (size_t i = 0; i < k; ++i) first[i] = i;
    applyChanges(first);
  }
  std::map<const Node*, NodeP> seen;
  std::function<NodeP(const NodeP&)> image = [&](const NodeP& n) -> NodeP {
    auto c = std::make_shared<Node>();
    c->dir = n->dir;
    if (n->dir) {
      c->mode = c->diskMode = n->diskMode;
      for (const auto& [name, kid] : n->diskKids) {
        if (seen.count(kid.get())) continue;  // never two names for one item
        seen[kid.get()] = nullptr;
        c->kids[name] = c->diskKids[name] = image(kid);
      }
      return c;
    }
    std::string bytes = n->disk;
    if (mode == CutMode::prefix && !n->pending.empty()) {
      // With "ab" on disk and pending a write of "cd" at 2 and then a truncate to 1, k of 0, 1 or
      // 2 leaves "ab", "abcd" or "a".
      const size_t k = rng() % (n->pending.size() + 1);
      for (size_t i = 0; i < k; ++i) applyWrite(bytes, n->pending[i]);
    } else if (mode == CutMode::zeros && !n->pending.empty()) {
      // The file gets its live length with the durable bytes in front: 3 bytes on disk and 5 live
      // give those 3 and two zeros.
      std::string z(n->data.size(), '\0');
      std::copy_n(n->disk.begin(), std::min(n->disk.size(), z.size()), z.begin());
      bytes = std::move(z);
    }
    // In the modes other than lose, permissions and times arrive even if the bytes did not, so a
    // file can come back with its new time over old or zeroed contents.
    const bool meta = mode != CutMode::lose;
    c->data = c->disk = std::move(bytes);
    c->mode = c->diskMode = meta ? n->mode : n->diskMode;
    c->sec = c->diskSec = meta ? n->sec : n->diskSec;
    c->nsec = c->diskNsec = meta ? n->nsec : n->diskNsec;
    return c;
  };
  return image(root_);
}

void DurableFs::cutLocked(CutMode mode, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // This is the live tree itself and not a copy. imageOf alters only durable entries of it, and
  // restart() moves on to the image, so the live side stays as it was at the cut.
  beforeCut_ = root_;
  afterCut_ = imageOf(mode, rng);
}

std::unique_ptr<File> DurableFs::open(const std::string& path, Open mode, uint32_t perms) {
  std::lock_guard hold(lock_);
  step("open", path);
  NodeP n = find(path);
  if (n && n->dir) throwFileError(EISDIR, "open", path);
  if (!n) {
    if (mode == Open::read || mode == Open::write) throwFileError(ENOENT, "open", path);
    std::string name;
    NodeP dir = parentOf(path, &name);
    n = std::make_shared<Node>();
    // Masks as a umask of 022 would: 0666 becomes 0644. The new file needs two syncs, its folder's
    // for the name and its own for the bytes.
    n->mode = n->diskMode = perms & 0755;
    n->sec = clock_;
    n->nsec = (++nsec_) % 1000000000;
    dir->kids[name] = n;
    logChange(nullptr, "", dir, name, n);
    dirty_[n.get()] = n;
  } else if (mode == Open::replace && !n->data.empty()) {
    // Emptying is a pending change like a write, so a cut can bring the old bytes back.
    Node::Write w{0, {}, true};
    applyWrite(n->data, w);
    n->pending.push_back(std::move(w));
    touch(n);
  }
  return std::make_unique<DurableFile>(*this, n, path, epoch_);
}

std::optional<FileInfo> DurableFs::lstat(const std::string& path) {
  std::lock_guard hold(lock_);
  step("lstat", path);
  NodeP n = find(path);
  if (!n) return std::nullopt;
  return infoOf(*n);
}

std::optional<FileInfo> DurableFs::stat(const std::string& path) { return lstat(path); }

std::vector<std::string> DurableFs::list(const std::string& dir) {
  std::lock_guard hold(lock_);
  step("list", dir);
  NodeP n = find(dir);
  if (!n) throwFileError(ENOENT, "opendir", dir);
  if (!n->dir) throwFileError(ENOTDIR, "opendir", dir);
  std::vector<std::string> out;
  for (const auto& [name, kid] : n->kids) out.push_back(name);
  return out;
}

void DurableFs::mkdirs(const std::string& path, uint32_t perms) {
  std::lock_guard hold(lock_);
  // One step however many folders are missing, but each is logged by itself, so a cut can keep the
  // outer ones without the inner.
  step("mkdirs", path);
  NodeP n = root_;
  for (const auto& c : parts(path)) {
    auto it = n->kids.find(c);
    if (it == n->kids.end()) {
      auto d = std::make_shared<Node>();
      d->dir = true;
      d->mode = d->diskMode = perms & 0755;
      d->sec = clock_;
      n->kids[c] = d;
      logChange(nullptr, "", n, c, d);
      n = d;
      continue;
    }
    if (!it->second->dir) throwFileError(ENOTDIR, "mkdir", path);
    n = it->second;
  }
}

void DurableFs::remove(const std::string& path) {
  std::lock_guard hold(lock_);
  step("remove", path);
  std::string name;
  NodeP dir = parentOf(path, &name);
  auto it = dir->kids.find(name);
  if (it == dir->kids.end()) throwFileError(ENOENT, "remove", path);
  if (it->second->dir && !it->second->kids.empty()) throwFileError(ENOTEMPTY, "remove", path);
  logChange(dir, name, nullptr, "", it->second);
  dir->kids.erase(it);
}

void DurableFs::removeTree(const NodeP& dir, const std::string& name) {
  NodeP n = dir->kids.at(name);
  if (n->dir) {
    // Names are copied first because the recursion erases from kids. Children are logged before
    // their folder.
    std::vector<std::string> names;
    for (const auto& [kid, node] : n->kids) names.push_back(kid);
    for (const auto& kid : names) removeTree(n, kid);
  }
  logChange(dir, name, nullptr, "", n);
  dir->kids.erase(name);
}

void DurableFs::removeAll(const std::string& path) {
  std::lock_guard hold(lock_);
  step("removeAll", path);
  if (!find(path)) return;
  std::string name;
  NodeP dir = parentOf(path, &name);
  removeTree(dir, name);
}

void DurableFs::rename(const std::string& from, const std::string& to) {
  std::lock_guard hold(lock_);
  step("rename", from + " -> " + to);
  const std::string what = from + " -> " + to;
  std::string fromName, toName;
  NodeP fromDir = parentOf(from, &fromName);
  auto src = fromDir->kids.find(fromName);
  if (src == fromDir->kids.end()) throwFileError(ENOENT, "rename", what);
  NodeP node = src->second;
  NodeP toDir = parentOf(to, &toName);
  if (node->dir) {
    // Into its own subtree: walk up from the destination's folder.
    const auto a = parts(from), b = parts(to);
    // Moving /a to /a/b/c is refused, as the first path is a prefix of the longer second; equal
    // paths pass and return below without a log entry.
    if (b.size() > a.size() && std::equal(a.begin(), a.end(), b.begin())) throwFileError(EINVAL, "rename", what);
  }
  if (auto dst = toDir->kids.find(toName); dst != toDir->kids.end()) {
    if (dst->second == node) return;
    if (dst->second->dir && !node->dir) throwFileError(EISDIR, "rename", what);
    if (!dst->second->dir && node->dir) throwFileError(ENOTDIR, "rename", what);
    if (dst->second->dir && !dst->second->kids.empty()) throwFileError(ENOTEMPTY, "rename", what);
  }
  fromDir->kids.erase(src);
  // Replacing is one log entry, so a cut shows under toName either what was durable there or the
  // new item.
  toDir->kids[toName] = node;
  logChange(fromDir, fromName, toDir, toName, node);
}

void DurableFs::chmod(const std::string& path, uint32_t mode) {
  std::lock_guard hold(lock_);
  step("chmod", path);
  NodeP n = find(path);
  if (!n) throwFileError(ENOENT, "chmod", path);
  n->mode = mode & 07777;
  // A file's new mode waits for a sync; a folder's is durable at once.
  if (!n->dir) dirty_[n.get()] = n;
  else n->diskMode = n->mode;
}

std::optional<int64_t> DurableFs::freeSpace(const std::string&) {
  std::lock_guard hold(lock_);
  step("freeSpace", "");
  return int64_t{1} << 40;
}

void DurableFs::syncFs(const std::string& path) {
  std::lock_guard hold(lock_);
  step("syncFs", path);
  if (!find(path)) throwFileError(ENOENT, "syncfs", path);
  flushAll();
}

void DurableFs::syncDir(const std::string& dir) {
  std::lock_guard hold(lock_);
  step("syncDir", dir);
  NodeP n = find(dir);
  if (!n) throwFileError(ENOENT, "sync", dir);
  if (!n->dir) throwFileError(ENOTDIR, "sync", dir);
  flushDir(n);
}

std::unique_ptr<FileLock> DurableFs::openLock(const std::string&) {
  std::lock_guard hold(lock_);
  step("openLock", "");
  return std::make_unique<NoLock>();
}

namespace {

void collect(const DurableFs::NodeP& n, const std::string& prefix, std::map<std::string, DurableFs::Item>& out);

}  // namespace

std::map<std::string, DurableFs::Item> DurableFs::items(const std::string& dir) const {
  // No step is counted, so a test can look even after the process has died.
  std::lock_guard hold(lock_);
  std::map<std::string, Item> out;
  if (NodeP n = find(dir); n && n->dir) collect(n, "", out);
  return out;
}

std::optional<DurableFs::Item> DurableFs::item(const std::string& path) const {
  std::lock_guard hold(lock_);
  NodeP n = find(path);
  if (!n) return std::nullopt;
  return Item{n->dir, n->data, n->mode, n->sec};
}

void DurableFs::overwrite(const std::string& path, int64_t offset, const std::string& bytes) {
  std::lock_guard hold(lock_);
  // Everything is flushed first, and then both sides change without touch(), so the damage
  // outlasts a cut while the file's time stays as it was.
  flushAll();
  NodeP n = find(path);
  if (!n || n->dir || offset + bytes.size() > n->data.size()) throw std::runtime_error("overwrite " + path);
  std::copy(bytes.begin(), bytes.end(), n->data.begin() + offset);
  n->disk = n->data;
}

void DurableFs::erase(const std::string& path) {
  std::lock_guard hold(lock_);
  // Flushed before and after, so the removal itself is durable and a cut cannot bring the item
  // back.
  flushAll();
  if (!find(path)) return;
  std::string name;
  NodeP dir = parentOf(path, &name);
  removeTree(dir, name);
  flushAll();
}

std::optional<std::map<std::string, DurableFs::Item>> DurableFs::beforeCut(const std::string& dir) const {
  std::lock_guard hold(lock_);
  // No value means no cut has happened; an empty map means the folder was not there or held
  // nothing. The walk starts from beforeCut_, which find() cannot do.
  if (!beforeCut_) return std::nullopt;
  std::map<std::string, Item> out;
  NodeP n = beforeCut_;
  for (const auto& c : parts(dir)) {
    auto it = n->kids.find(c);
    if (it == n->kids.end()) return out;
    n = it->second;
  }
  collect(n, "", out);
  return out;
}

namespace {

void collect(const DurableFs::NodeP& n, const std::string& prefix, std::map<std::string, DurableFs::Item>& out) {
  for (const auto& [name, kid] : n->kids) {
    // Keys are relative to the starting folder: b inside a is listed as a/b.
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    out[rel] = DurableFs::Item{kid->dir, kid->data, kid->mode, kid->sec};
    if (kid->dir) collect(kid, rel, out);
  }
}

}  // namespace

}  // namespace zv::test
