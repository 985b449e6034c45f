// Turning a plan into an installed build. Every chunk is assembled into a
// staged copy under .zv/new first; the installed game is only touched once
// every chunk is in place, so an interruption at any point before that leaves
// the old build intact and the work done so far reusable.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "engine/shifted_chunks.h"
#include "engine/text.h"

namespace zv {

namespace {

using Placement = std::pair<std::shared_ptr<FileEntry>, int64_t>;  // entry, chunk index

// A checkpoint with more staged files than this to flush flushes the volume.
constexpr size_t flushedOneByOne = 64;
// Staged files from this size on start to reach the disk once complete.
constexpr int64_t flushedEarlyFrom = int64_t{1} << 20;

int64_t mulClamped(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return INT64_MAX;
  return r;
}

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

enum class Walk {
  check,    // only look: every existing component must be a folder
  create,   // create what is missing; a non-folder component is an error
  replace,  // create what is missing; a non-folder component is removed first
};

enum class Links {
  refuse,  // the engine's own folders: a link there would carry its writes elsewhere
  follow,  // the game's folders: a link to a folder is the player's (a folder moved to another disk)
};

// Walks base/rel one component at a time with lstat. Where links are refused,
// a symbolic link planted where a folder belongs can never carry a write (or
// a deletion) outside base. The server cannot make a link (a manifest has
// none), so one among the game's folders was made by the player, and a link
// to a folder is taken for the folder. `base` itself is trusted.
void folders(FileSystem& fs, const std::string& base, const std::string& rel, Walk walk,
             Links links = Links::refuse) {
  std::string path = base;
  for (const auto& c : components(rel)) {
    path = joinPath(path, c);
    auto info = fs.lstat(path);
    if (info && info->type == FileInfo::Type::directory) continue;
    if (info && info->type == FileInfo::Type::symlink && links == Links::follow) {
      auto target = fs.stat(path);
      if (target && target->type == FileInfo::Type::directory) continue;
    }
    if (!info) {
      if (walk == Walk::check) return;  // nothing deeper exists either
      fs.mkdirs(path);
      continue;
    }
    if (walk == Walk::replace) {
      fs.remove(path);
      fs.mkdirs(path);
      continue;
    }
    throwFileError(info->type == FileInfo::Type::symlink ? ELOOP : ENOTDIR, "mkdir", path);
  }
}

// folders() over the parent folders of many files of one pass, each walked
// once: files of a build share their folders, and nothing in such a pass
// removes a folder that was walked.
class FolderWalk {
 public:
  FolderWalk(FileSystem& fs, std::string base, Walk walk, Links links = Links::refuse)
      : fs_(fs), base_(std::move(base)), walk_(walk), links_(links) {}
  void operator()(const std::string& rel) {
    if (walked_.count(rel)) return;
    folders(fs_, base_, rel, walk_, links_);
    // What held for rel held for each folder on its way.
    for (std::string r = rel; !r.empty() && walked_.insert(r).second; r = parentOf(r)) {
    }
  }

 private:
  FileSystem& fs_;
  std::string base_;
  Walk walk_;
  Links links_;
  std::unordered_set<std::string> walked_;
};

// True when every folder on the way from base to base/rel exists as a real
// folder (not a link), i.e. when deleting base/rel cannot reach outside base.
bool realFolders(FileSystem& fs, const std::string& base, std::string_view rel) {
  std::string path = base;
  for (const auto& c : components(parentOf(rel))) {
    path = joinPath(path, c);
    auto info = fs.lstat(path);
    if (!info || info->type != FileInfo::Type::directory) return false;
  }
  return true;
}

// A manifest is trusted for its chunk list to cover its file exactly and for
// its hashes to be plain hex; paths are made of those hashes, and a chunk
// beyond the end would grow a staged file past its size.
void validate(const Plan& plan) {
  const int64_t C = plan.target->chunk;
  if (C < 1) throw LauncherError::badManifest();
  for (const auto& e : plan.changed) {
    if (e->size < 0) throw LauncherError::badManifest();
    const int64_t count = e->size / C + (e->size % C != 0 ? 1 : 0);
    if (static_cast<int64_t>(e->chunks.size()) != count) throw LauncherError::badManifest();
    for (const auto& c : e->chunks)
      if (!Engine::validHash(c.hash)) throw LauncherError::badManifest();
  }
}

// Up to len bytes of path from offset: fewer only where the file ends.
// Opening or reading fails with the file system's error; closing after a
// read cannot lose anything, so its failure is ignored.
std::string readRange(FileSystem& fs, const std::string& path, int64_t offset, int64_t len) {
  auto f = fs.open(path, FileSystem::Open::read);
  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = f->readAt(offset + static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (n == 0) break;
    got += n;
  }
  bestEffort([&] { f->close(); });
  buf.resize(got);
  return buf;
}

// True when base/rel is a real folder whose whole content is folders and
// files the plan removes anyway.
bool holdsOnlyObsolete(FileSystem& fs, const std::string& base, std::string_view rel,
                       const std::unordered_set<std::string>& obsolete) {
  for (const std::string& name : fs.list(joinPath(base, rel))) {
    const std::string child = std::string(rel) + "/" + name;
    auto info = fs.lstat(joinPath(base, child));
    if (!info) continue;
    if (info->type == FileInfo::Type::directory) {
      if (!holdsOnlyObsolete(fs, base, child, obsolete)) return false;
    } else if (info->type != FileInfo::Type::file || !obsolete.count(child)) {
      return false;
    }
  }
  return true;
}

// A build may turn a file of the old one into a folder, or a folder into a
// file. The old items are obsolete, but they stand where the new ones go and
// obsolete files are only removed after the moves, so without this every
// install of such a build would fail. Only what the plan removes anyway is
// removed here, and only through real folders; a folder holding anything
// else (a saved game, say) stays, and the move into its place fails.
void makeRoomForChangedKinds(FileSystem& fs, const std::string& root, const Plan& plan) {
  auto local = [&root](std::string_view rel) { return joinPath(root, rel); };
  if (plan.obsolete.empty()) return;
  const std::unordered_set<std::string> obsolete(plan.obsolete.begin(), plan.obsolete.end());
  for (const auto& e : plan.changed) {
    try {
      std::string prefix;
      for (const auto& c : components(parentOf(e->path))) {
        prefix = prefix.empty() ? c : prefix + "/" + c;
        auto info = fs.lstat(local(prefix));
        if (info && info->type == FileInfo::Type::directory) continue;
        if (info && info->type == FileInfo::Type::file && obsolete.count(prefix) &&
            realFolders(fs, root, prefix))
          fs.remove(local(prefix));
        break;
      }
      auto info = fs.lstat(local(e->path));
      if (info && info->type == FileInfo::Type::directory && realFolders(fs, root, e->path) &&
          holdsOnlyObsolete(fs, root, e->path, obsolete))
        fs.removeAll(local(e->path));
    } catch (...) {
      // What cannot be cleared is reported by the folder check or the move.
    }
  }
}

// The staged release's version; nothing when there is none or it cannot be read.
std::optional<std::string> stagedVersion(FileSystem& fs, const std::string& stage) {
  std::optional<std::string> version;
  bestEffort([&] { version = fs.readAll(joinPath(stage, layout::versionFile)); });
  return version;
}

// The non-empty lines of a record such as done.txt.
std::unordered_set<std::string> lineSet(const std::string& text) {
  std::unordered_set<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Once the staged files have been moved into the game, the staging folder's
// records speak of files that are no longer there: kept, a run killed before
// the staging folder is gone would take the moved files for staged ones (and
// a newer release would mine them as a set-aside staging folder). They go
// before anything else claims the moved files; the manifest first, since it
// is what a staging folder is set aside for.
void dropStagingRecords(FileSystem& fs, const std::string& stage) {
  // done.txt first: without it a staging folder set aside offers no chunk.
  // The manifest stays until the folder goes: until the state and
  // installed.txt are on the disk it is the only record of which files the
  // moves put in place, which a newer build must remove when it drops them.
  for (std::string_view name : {layout::doneFile, layout::versionFile}) fs.removeAll(joinPath(stage, name));
}

// A staging folder set aside in place of another takes over the manifests
// that one kept: an install cut short among its moves may have put files of
// any of those releases into the game, and only their manifests tell them
// from a player's files once a newer build drops them. They reach the disk
// before the folder that held them may be deleted.
void keepEarlierManifests(FileSystem& fs, const std::string& aside, const std::string& stage) {
  const std::string fromEarlier = joinPath(aside, layout::earlierManifestsDir);
  std::vector<std::string> kept;
  const std::string manifest = joinPath(aside, layout::stagedManifestFile);
  if (auto info = fs.lstat(manifest); info && info->type == FileInfo::Type::file) kept.push_back(manifest);
  bestEffort([&] {
    for (const auto& name : fs.list(fromEarlier)) kept.push_back(joinPath(fromEarlier, name));
  });
  if (kept.empty()) return;
  const std::string into = joinPath(stage, layout::earlierManifestsDir);
  folders(fs, stage, std::string(layout::earlierManifestsDir), Walk::replace);
  // Numbered after any already there (a run cut short before its move).
  int64_t n = 0;
  for (const auto& name : fs.list(into)) {
    int64_t k = 0;
    if (parseInt64(name, k)) n = std::max(n, k);
  }
  for (const auto& path : kept) fs.rename(path, joinPath(into, std::to_string(++n)));
  fs.syncDir(into);
  fs.syncDir(joinPath(stage, layout::stageMarksDir));
}

// One apply of one plan: its working tables and the steps that fill and use
// them, in the order the algorithm runs them.
class Apply {
 public:
  Apply(Engine& engine, const Plan& plan, Cancel& cancel)
      : engine_(engine), fs_(*engine.fm), plan_(plan), target_(*plan.target), C_(target_.chunk),
        cancel_(cancel), donePath_(joinPath(engine.stageDir(), layout::doneFile)) {}

  void run() {
    state_ = engine_.loadState();
    prepareStaging();
    readPlacedHashes();
    checkFreeSpace();
    sizeStagedFilesAndBuildPlacements();
    forgetPlacedWhoseBytesAreGone();
    countWork();
    placeChunksWithWorkers();
    moveIntoPlace();
    commitState();
  }

 private:
  void prepareStaging();
  void readPlacedHashes();
  void checkFreeSpace();
  void sizeStagedFilesAndBuildPlacements();
  void forgetPlacedWhoseBytesAreGone();
  void addSetAsideSources();
  void addShiftedSources();
  void addUnvouchedSources();
  void countWork();
  void placeChunksWithWorkers();
  // Appends lines to done.txt (under writeLock_).
  void record(const std::string& lines);
  void work();
  std::string obtain(const std::string& hash, int64_t len);
  // `partial`: the bytes may have come through a partial file, which goes.
  void place(const std::string& hash, const std::string& bytes, bool partial = true);
  bool batchable(const std::string& hash) const;
  void moveIntoPlace();
  std::unordered_set<const FileEntry*> moveWholeFolders(FolderWalk& walk);
  void commitState();

  int64_t chunkLength(const Placement& p) const { return std::min(p.first->size - p.second * C_, C_); }
  std::string staged(const FileEntry& e) const { return engine_.staged(e); }

  Engine& engine_;
  FileSystem& fs_;
  const Plan& plan_;
  const Manifest& target_;
  const int64_t C_;
  Cancel& cancel_;
  const std::string donePath_;
  // done.txt, kept open while chunks are placed (under writeLock_), so that
  // each line is one write; null until it could be opened.
  std::unique_ptr<File> done_;

  State state_;
  std::unordered_set<std::string> placedHashes_;
  std::unordered_map<std::string, std::vector<Placement>> placements_;
  std::unordered_map<std::string, ChunkRef> refsByHash_;
  std::vector<std::string> order_;  // hashes in the order they first occur
  LocalChunks sources_;
  std::vector<std::string> todo_;
  std::unordered_set<std::string> partials_;  // hashes of todo_ with a partial object at the start
  bool inMemory_ = false;                      // small objects may be fetched in memory
  int64_t downloadTotal_ = 0;

  std::mutex queueLock_, writeLock_;
  std::exception_ptr firstError_;  // guarded by queueLock_
  size_t next_ = 0;                // todo_[next_..] is what is left; guarded by queueLock_
  // Placements still to be written per staged file (guarded by writeLock_).
  // The worker that writes a file's last chunk sets its mode.
  std::unordered_map<const FileEntry*, size_t> unwritten_;
  // The staging folder was emptied for this release: no staged file is
  // there yet, and a file of one chunk is only made when its chunk is
  // placed, in one write (a build of small files then makes each file once,
  // on the workers, instead of on this thread before any transfer starts).
  bool freshStage_ = false;
  std::unordered_set<const FileEntry*> madeOnPlacing_;
  // Folders that gained such a file since the last checkpoint began (guarded by writeLock_).
  std::unordered_set<std::string> newNames_;
  // Staged files whose mode was set once their last chunk was written
  // (guarded by modeLock_): the moves need not set it again.
  std::mutex modeLock_;
  std::unordered_set<const FileEntry*> modeSet_;

  // Checkpoints. One thread makes the placed work durable while the workers
  // go on placing, so that they wait for the disk only at the loss bound. A line of
  // done.txt may only reach the disk by a checkpoint's flush once the bytes it
  // lists are there, so the lines of chunks placed while a checkpoint runs
  // are held back and written once it has ended, for the next one to cover.
  // Guarded by writeLock_, except what only the checkpoint thread touches.
  void checkpoints();
  bool checkpointDue() const;
  // Takes what the next checkpoint covers, under the lock, at once: from then
  // on lines are held back, with no gap while the thread wakes.
  void beginCheckpoint();
  void checkpoint(std::unordered_set<const FileEntry*> files, std::unordered_set<std::string> names, File* done);
  std::condition_variable checkpointWanted_, checkpointEnded_;
  bool running_ = false, begun_ = false, placingEnded_ = false;
  // What the begun one covers.
  std::unordered_set<const FileEntry*> beganFiles_;
  std::unordered_set<std::string> beganNames_;
  File* beganDone_ = nullptr;
  // Chunks an earlier run placed may not be on the disk yet: the first chunk
  // placed now makes them durable with it.
  bool earlierWork_ = false;
  std::string heldLines_;
  // Bytes placed since the last checkpoint began, and since the last one that
  // has ended began: what a power cut now would lose.
  int64_t sinceCheckpoint_ = 0, unproven_ = 0;
  Engine::Clock::time_point lastCheckpoint_;
  std::unordered_set<const FileEntry*> unflushed_;  // staged files written since the last one began
  bool namesFlushed_ = false;                       // only the checkpoint thread's
};

void Apply::prepareStaging() {
  const std::string root = engine_.root();
  folders(fs_, root, std::string(layout::stageDir), Walk::create);
  folders(fs_, root, std::string(layout::partsDir), Walk::create);

  // The staging folder's own records live in its sub-folder ".zv", the one
  // name no game file can have at the top of the build: a game whose root
  // holds a version.txt or a done.txt would otherwise be staged over them.
  const std::string stage = engine_.stageDir();
  const std::string marks = joinPath(stage, layout::stageMarksDir);
  const std::string versionPath = joinPath(stage, layout::versionFile);
  const std::string manifestPath = joinPath(stage, layout::stagedManifestFile);
  folders(fs_, stage, std::string(layout::stageMarksDir), Walk::replace);
  bool wrote = false;
  if (stagedVersion(fs_, stage) != target_.version) {
    // A staging folder of another release (an install cut short before a
    // new build came out) holds chunks this one may share: it is set aside,
    // in place of one an older release left there, and mined for them.
    // Without its manifest nothing in it can be found again, so it goes.
    // One that holds no manifest replaces nothing: the folder set aside
    // before it keeps the chunks it had placed.
    const std::string aside = engine_.asideDir();
    bool setAside = false;
    bestEffort([&] {
      if (auto info = fs_.lstat(manifestPath); info && info->type == FileInfo::Type::file) {
        bestEffort([&] { keepEarlierManifests(fs_, aside, stage); });
        bestEffort([&] { fs_.removeAll(aside); });
        fs_.rename(stage, aside);
        setAside = true;
      }
    });
    bool emptied = setAside;
    if (!setAside) bestEffort([&] {
      fs_.removeAll(stage);
      emptied = true;
    });
    freshStage_ = emptied;
    fs_.mkdirs(marks);
    fs_.writeAtomic(versionPath, target_.version);
    wrote = true;
  }
  // The release's manifest beside its records: what a later release needs
  // to find the chunks placed here.
  if (!fs_.lstat(manifestPath)) {
    fs_.writeAtomic(manifestPath, target_.text);
    wrote = true;
  }
  // Without its version record a staging folder is discarded whole, with
  // every chunk placed in it, so the records' names must survive a power cut.
  if (wrote) fs_.syncDir(marks);

  // done.txt is appended to by name; only a file of ours may stand there.
  // (What cannot be removed stays unreadable and unappendable, both ignored.)
  try {
    if (auto info = fs_.lstat(donePath_); info && info->type != FileInfo::Type::file) fs_.removeAll(donePath_);
  } catch (const FileError&) {
  }
}

void Apply::readPlacedHashes() {
  std::string done;
  bestEffort([&] { done = fs_.readAll(donePath_); });
  placedHashes_ = lineSet(done);
}

// Staged files are sized before anything is written into them, so a staged
// copy of this release occupies only what an earlier run placed: only the
// rest is still to be written.
void Apply::checkFreeSpace() {
  int64_t need = 0;
  for (const auto& e : plan_.changed) {
    int64_t written = 0;
    if (!freshStage_) bestEffort([&] {
      if (auto info = fs_.lstat(staged(*e)); info && info->type == FileInfo::Type::file)
        written = std::clamp<int64_t>(info->allocated, 0, std::max<int64_t>(e->size, 0));
    });
    need = saturatingAdd(need, e->size - written);
  }
  need = saturatingAdd(need, mulClamped(8, C_));
  auto tooLittle = [&] {
    std::optional<int64_t> available;
    bestEffort([&] { available = fs_.freeSpace(parentPath(engine_.root())); });
    return available && *available > 0 && *available < need ? std::optional<int64_t>(need - *available)
                                                              : std::nullopt;
  };
  auto missing = tooLittle();
  // A staging folder set aside only saves downloads; where the volume has
  // no room for it beside this release, it gives way.
  bool setAside = false;
  if (missing) bestEffort([&] { setAside = fs_.lstat(engine_.asideDir()).has_value(); });
  if (setAside) {
    bestEffort([&] { keepEarlierManifests(fs_, engine_.asideDir(), engine_.stageDir()); });
    bestEffort([&] { fs_.removeAll(engine_.asideDir()); });
    missing = tooLittle();
  }
  if (missing) throw LauncherError::noSpace(*missing);
}

void Apply::sizeStagedFilesAndBuildPlacements() {
  FolderWalk walk(fs_, engine_.stageDir(), Walk::replace);
  for (const auto& e : plan_.changed) {
    const std::string path = staged(*e);
    walk(parentOf(e->path));
    std::optional<FileInfo> info;
    if (!freshStage_) info = fs_.lstat(path);
    if (info && info->type != FileInfo::Type::file) {
      fs_.remove(path);  // only a file of ours may stand here
      info.reset();
    }
    // done.txt speaks of hashes, not places: a staged file that is new (or
    // had another length) holds none of them yet, whatever done.txt says.
    const bool intact = info && info->size == e->size;
    if (freshStage_ && e->chunks.size() == 1) {
      madeOnPlacing_.insert(e.get());
    } else {
      auto f = fs_.open(path, FileSystem::Open::create);
      f->truncate(e->size);
      f->close();
    }
    for (size_t k = 0; k < e->chunks.size(); ++k) {
      const ChunkRef& c = e->chunks[k];
      const std::string hash(c.hash);
      auto& list = placements_[hash];
      if (list.empty()) order_.push_back(hash);
      list.emplace_back(e, static_cast<int64_t>(k));
      refsByHash_[hash] = c;
      if (!intact) placedHashes_.erase(hash);
    }
  }
}

// done.txt is flushed only at checkpoints, and a power cut during one can
// keep its lines without the staged bytes they list; lines after the last
// checkpoint can outlive their bytes the same way. A chunk
// placed by an earlier run counts as placed only while its bytes are there;
// a fresh apply has nothing listed and pays nothing for this.
void Apply::forgetPlacedWhoseBytesAreGone() {
  for (auto it = placedHashes_.begin(); it != placedHashes_.end();) {
    auto p = placements_.find(*it);
    bool there = true;
    if (p != placements_.end()) {
      for (const auto& placement : p->second) {
        if (cancel_.cancelled) throw CancellationError();
        const int64_t len = chunkLength(placement);
        const int64_t offset = placement.second * C_;
        std::string bytes;
        try {
          bytes = readRange(fs_, staged(*placement.first), offset, len);
        } catch (const FileError&) {
        }
        if (static_cast<int64_t>(bytes.size()) != len || Engine::sha256(bytes) != *it) {
          there = false;
          break;
        }
      }
    }
    it = there ? std::next(it) : placedHashes_.erase(it);
  }
}

// The chunks a staging folder set aside had placed, wherever this release
// needs them and has no other local copy. Its install may have been cut
// short among its moves, or after them while its records were still there:
// an apply sizes every staged file before it places a chunk and takes one
// away only by moving it into the game, complete, so a staged file that is
// gone is read where it went, every chunk of it. Like every local source
// they are claims, checked by their digest before use.
void Apply::addSetAsideSources() {
  const std::string aside = engine_.asideDir();
  std::shared_ptr<Manifest> staged;
  std::string done;
  bestEffort([&] { staged = Manifest::parse(fs_.readAll(joinPath(aside, layout::stagedManifestFile))); });
  if (!staged || staged->chunk < 1) return;
  bestEffort([&] { done = fs_.readAll(joinPath(aside, layout::doneFile)); });
  const std::unordered_set<std::string> placed = lineSet(done);
  auto wanted = [&](std::string_view hash) {
    const std::string h(hash);
    return placements_.count(h) && !placedHashes_.count(h) && !sources_.count(h);
  };
  auto fileOf = [&](const std::string& path, int64_t size) {
    std::optional<FileInfo> info;
    bestEffort([&] { info = fs_.lstat(path); });
    return info && info->type == FileInfo::Type::file && info->size == size;
  };
  for (const auto& f : staged->files) {
    if (std::none_of(f->chunks.begin(), f->chunks.end(), [&](const ChunkRef& c) { return wanted(c.hash); }))
      continue;
    std::string path = joinPath(aside, f->path);
    bool moved = false;
    if (!fileOf(path, f->size)) {
      path = engine_.local(f->path);
      if (!fileOf(path, f->size)) continue;
      moved = true;
    }
    for (size_t k = 0; k < f->chunks.size(); ++k) {
      const std::string hash(f->chunks[k].hash);
      if (!wanted(hash) || (!moved && !placed.count(hash))) continue;
      int64_t offset = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(k), staged->chunk, &offset) || offset >= f->size) break;
      sources_.emplace(hash, Source{path, offset, std::min(f->size - offset, staged->chunk)});
    }
  }
}

// Chunks that moved inside a changed file of the installed build, bytes
// having been inserted or cut out before them: looked for only in files the
// plan replaces whose record still vouches for the installed version, and
// only for chunks still to be placed.
void Apply::addShiftedSources() {
  std::shared_ptr<Manifest> old = engine_.installed();
  if (!old) return;
  std::unordered_map<std::string_view, const FileEntry*> byPath;
  for (const auto& o : old->files) byPath.emplace(o->path, o.get());
  auto needed = [this](std::string_view hash) { return !placedHashes_.count(std::string(hash)); };
  for (const auto& e : plan_.changed) {
    auto it = byPath.find(e->path);
    if (it == byPath.end()) continue;
    const FileEntry& o = *it->second;
    const Seen* seen = state_.find(o.path);
    if (!seen || seen->hash != o.hash) continue;
    const std::string path = engine_.local(o.path);
    std::optional<FileStat> st;
    bestEffort([&] { st = engine_.stat(path); });
    if (!st || st->size != o.size || st->mtime != seen->mtime) continue;
    findShiftedChunks(fs_, path, o.size, *e, C_, needed, sources_, cancel_);
  }
}

// Files at the paths the plan replaces that nothing vouches for: no record,
// one their digest disproved (bytes damaged in place) or one of another build
// (an install cut short among its moves). Most of their chunks may still be
// the ones needed; each is confirmed by its digest before it is a source.
// They are read while the chunks are placed, and every staged byte is
// written before the first move replaces one of them.
void Apply::addUnvouchedSources() {
  std::shared_ptr<Manifest> old = engine_.installed();
  std::unordered_map<std::string_view, const FileEntry*> byPath;
  if (old)
    for (const auto& o : old->files) byPath.emplace(o->path, o.get());
  auto needed = [this](std::string_view hash) { return !placedHashes_.count(std::string(hash)); };
  auto planned = [this](std::string_view hash) {
    const std::string h(hash);
    return placements_.count(h) && !placedHashes_.count(h);
  };
  for (const auto& e : plan_.changed) {
    const std::string path = engine_.local(e->path);
    std::optional<FileInfo> info;
    bestEffort([&] { info = fs_.lstat(path); });
    if (!info || info->type != FileInfo::Type::file || info->size <= 0) continue;
    // A record that vouches for this build's or the installed build's file
    // has had its chunks found by their hashes already.
    if (const Seen* seen = state_.find(e->path); seen && seen->size == info->size && seen->mtime == info->mtimeSec) {
      if (seen->hash == e->hash) continue;
      if (auto it = byPath.find(e->path); it != byPath.end() && seen->hash == it->second->hash) continue;
    }
    findUnvouchedChunks(fs_, path, info->size, *e, C_, needed, sources_, cancel_);
    // The installed build's file, if it is what stands there with nothing
    // vouching for it (its record lost, or disproved by damage in place):
    // its other chunks are still where that build put them, and another
    // file of this build may need them.
    if (auto it = byPath.find(e->path); it != byPath.end() && it->second->size == info->size &&
                                        it->second->hash != e->hash && old->chunk >= 1)
      findUnvouchedChunks(fs_, path, info->size, *it->second, old->chunk, planned, sources_, cancel_);
  }
}

void Apply::countWork() {
  sources_ = engine_.localChunks(target_, plan_, state_);
  addSetAsideSources();
  addShiftedSources();
  addUnvouchedSources();
  for (const auto& h : order_) {
    if (placedHashes_.count(h)) continue;
    todo_.push_back(h);
    if (!sources_.count(h)) downloadTotal_ = saturatingAdd(downloadTotal_, refsByHash_[h].stored);
  }
  int64_t resumed = 0;
  // One listing of the download folder instead of a look for each object;
  // where it cannot be listed, each is looked for.
  std::optional<std::unordered_set<std::string>> parts;
  bestEffort([&] {
    auto names = fs_.list(engine_.partsDir());
    parts.emplace(names.begin(), names.end());
  });
  for (const auto& h : todo_) {
    if (sources_.count(h) || (parts && !parts->count(h))) continue;
    if (auto st = engine_.stat(joinPath(engine_.partsDir(), h))) {
      resumed = saturatingAdd(resumed, Engine::countedPart(st->size, refsByHash_[h].stored));
      partials_.insert(h);
    }
  }
  engine_.resetCounter(resumed);
  earlierWork_ = !placedHashes_.empty();
  lastCheckpoint_ = engine_.now();
  engine_.log("apply " + target_.version + ": " + std::to_string(todo_.size()) + " chunks to place, " +
              std::to_string(downloadTotal_) + " bytes to download (" + std::to_string(resumed) +
              " resumed)");
  engine_.onProgress(Progress{Phase::downloading, resumed, downloadTotal_, 0});

  for (const auto& h : todo_)
    for (const auto& placement : placements_.at(h)) ++unwritten_[placement.first.get()];

  // Objects kept in memory need the download folder only when a transfer
  // fails, to keep what arrived. One that refuses files for good ends the
  // apply at once, as the first partial file would; one that refuses them
  // for the moment sends every object through its partial file.
  try {
    const std::string probe = joinPath(engine_.partsDir(), layout::partsProbe);
    fs_.open(probe, FileSystem::Open::replace)->close();
    bestEffort([&] { fs_.remove(probe); });
    inMemory_ = true;
  } catch (const FileError& e) {
    if (e.lasting()) throw;
  }
}

void Apply::placeChunksWithWorkers() {
  // All the workers' transfers together are held to the least pace for the
  // whole download; a server slower than that ends the apply at once.
  engine_.pace.arm(engine_.objectLowSpeedLimit(), engine_.lowSpeedTime);
  struct Disarm {
    PaceWatch& pace;
    ~Disarm() { pace.disarm(); }
  } disarm{engine_.pace};
  std::thread checkpointer;
  std::vector<std::thread> threads;
  auto endCheckpoints = [&] {
    {
      std::lock_guard w(writeLock_);
      placingEnded_ = true;
    }
    checkpointWanted_.notify_all();
    if (checkpointer.joinable()) checkpointer.join();
  };
  try {
    checkpointer = std::thread([this] { checkpoints(); });
    for (int i = 0; i < Engine::workers; ++i) threads.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard q(queueLock_);
      if (!firstError_) firstError_ = std::current_exception();
    }
    for (auto& t : threads) t.join();
    endCheckpoints();
    throw;
  }
  for (auto& t : threads) t.join();
  endCheckpoints();
  // A close that fails loses nothing a reader needs, as with append.
  if (done_) bestEffort([&] { done_->close(); });
  done_.reset();

  if (cancel_.cancelled) throw CancellationError();
  if (firstError_) std::rethrow_exception(firstError_);

  engine_.onProgress(Progress{Phase::downloading, downloadTotal_, downloadTotal_, 0});
  engine_.onProgress(Progress{Phase::installing, 0, 0, 0});
}

// One worker: take a hash, obtain its bytes, place them, then the next, until
// the list is empty, a worker has failed or the run is cancelled.
// A worker whose hash is a small object to download takes further ones
// from the front of the list, up to a batch, and has them all in flight at
// once on the transfer pool: over a link with a long round trip one object
// at a time per worker would leave it idle most of the time.
void Apply::work() {
  std::unique_lock q(queueLock_);
  for (;;) {
    if (next_ >= todo_.size() || firstError_ || cancel_.cancelled) break;
    std::vector<std::string> batch{todo_[next_++]};
    if (batchable(batch.front())) {
      int64_t bytes = refsByHash_.at(batch.front()).stored;
      while (next_ < todo_.size() && batch.size() < engine_.batchObjectsHere() && batchable(todo_[next_]) &&
             bytes + refsByHash_.at(todo_[next_]).stored <= Engine::batchBytes) {
        bytes += refsByHash_.at(todo_[next_]).stored;
        batch.push_back(todo_[next_++]);
      }
    }
    q.unlock();
    try {
      if (batch.size() == 1) {
        place(batch.front(), obtain(batch.front(), chunkLength(placements_.at(batch.front()).front())));
      } else {
        std::vector<Engine::Wanted> wanted;
        for (const auto& h : batch) wanted.push_back({refsByHash_.at(h), chunkLength(placements_.at(h).front())});
        // As each ends the next small one from the front of the list takes
        // its place, within the same bounds.
        auto more = [&](Engine::Wanted& next, size_t inFlight, int64_t bytes) {
          std::lock_guard hold(queueLock_);
          if (next_ >= todo_.size() || firstError_ || cancel_.cancelled || inFlight >= engine_.batchObjectsHere())
            return false;
          const std::string& h = todo_[next_];
          if (!batchable(h) || bytes + refsByHash_.at(h).stored > Engine::batchBytes) return false;
          batch.push_back(h);
          ++next_;
          next = {refsByHash_.at(h), chunkLength(placements_.at(h).front())};
          return true;
        };
        engine_.fetchSmall(
            wanted, downloadTotal_, cancel_,
            [&](size_t i, std::string& bytes, bool partial) { place(batch[i], bytes, partial); }, more);
      }
    } catch (...) {
      q.lock();
      if (!firstError_) firstError_ = std::current_exception();
      return;
    }
    q.lock();
  }
}

// A small object with no local copy and no partial file: fetched in memory.
bool Apply::batchable(const std::string& hash) const {
  const ChunkRef& ref = refsByHash_.at(hash);
  return inMemory_ && ref.stored >= 0 && ref.stored <= Engine::smallObject && !sources_.count(hash) &&
         !partials_.count(hash);
}

// The chunk's bytes from a local copy whose digest proves them, else from the server.
std::string Apply::obtain(const std::string& hash, int64_t len) {
  auto src = sources_.find(hash);
  if (src != sources_.end() && src->second.length == len) {
    // A source is only a claim: one that is gone (a staged file an earlier
    // run moved into the game), cannot be opened (a player's file without
    // read permission) or fails while read is a miss like a short or wrong
    // one, or the apply would fail the same way on every later run.
    std::string buf;
    try {
      buf = readRange(fs_, src->second.url, src->second.offset, len);
    } catch (const FileError&) {
      buf.clear();
    }
    if (static_cast<int64_t>(buf.size()) == len && Engine::sha256(buf) == hash) return buf;
  }
  return engine_.fetch(refsByHash_.at(hash), len, downloadTotal_, cancel_);
}

// Writes the bytes to every place of the chunk and only then lists it as
// placed; the partial object has served its purpose.
void Apply::place(const std::string& hash, const std::string& bytes, bool partial) {
  const auto& where = placements_.at(hash);
  const int64_t length = static_cast<int64_t>(bytes.size());
  // Outside the lock: placements go to distinct ranges of files whose size is
  // set (or to a file of one chunk, made here). A staged file of a megabyte
  // or more has the disk start writing each placement at once, while the
  // workers go on, so that the checkpoint that waits for it finds little
  // left; small files are left to the final flush, which writes them
  // together where started one by one each would be a write of its own to
  // the device. A failed start changes nothing.
  for (const auto& [e, k] : where) {
    const bool make = madeOnPlacing_.count(e.get()) != 0;
    auto f = fs_.open(staged(*e), make ? FileSystem::Open::create : FileSystem::Open::write);
    f->writeAt(k * C_, bytes.data(), bytes.size());
    if (e->size >= flushedEarlyFrom) bestEffort([&] { f->startFlush(k * C_, length); });
    f->close();
  }
  const int64_t placed = mulClamped(length, static_cast<int64_t>(where.size()));
  std::vector<const FileEntry*> complete;
  {
    std::unique_lock w(writeLock_);
    // A power cut loses at most checkpointBytes of placed work: past that,
    // the running checkpoint has to end first.
    checkpointEnded_.wait(w, [&] { return !running_ || saturatingAdd(unproven_, placed) <= engine_.checkpointBytes; });
    if (running_) {
      heldLines_ += hash + "\n";
    } else {
      record(hash + "\n");
    }
    for (const auto& [e, k] : where) {
      unflushed_.insert(e.get());
      if (madeOnPlacing_.count(e.get())) newNames_.insert(parentPath(staged(*e)));
      if (--unwritten_[e.get()] == 0) complete.push_back(e.get());
    }
    sinceCheckpoint_ = saturatingAdd(sinceCheckpoint_, placed);
    unproven_ = saturatingAdd(unproven_, placed);
    if (!running_ && checkpointDue()) {
      beginCheckpoint();
      checkpointWanted_.notify_one();
    }
  }
  // One kept in memory has none.
  if (partial) bestEffort([&] { fs_.remove(joinPath(engine_.partsDir(), hash)); });
  // A file's mode once its last chunk is written, on this worker, rather
  // than on the one thread that moves every file into place.
  for (const FileEntry* e : complete) {
    bestEffort([&] {
      fs_.chmod(staged(*e), e->exec ? 0755 : 0644);
      std::lock_guard m(modeLock_);
      modeSet_.insert(e);
    });
  }
}

// As FileSystem::append, but the file stays open for the next lines: one
// that cannot be opened now is appended to as append does, and opened again
// for the next lines.
void Apply::record(const std::string& lines) {
  if (!done_) {
    try {
      auto f = fs_.open(donePath_, FileSystem::Open::write);
      f->seekEnd();
      done_ = std::move(f);
    } catch (const FileError&) {
      fs_.append(donePath_, lines);
      return;
    }
  }
  done_->write(lines.data(), lines.size());
}

// A quarter of the allowed loss placed since the last one began (so that it
// has usually ended before the placements behind it reach the bound, and the
// workers need not wait for it), or checkpointSeconds passed with anything
// placed. Under writeLock_.
bool Apply::checkpointDue() const {
  if (earlierWork_ || sinceCheckpoint_ >= engine_.checkpointBytes / 4) return true;
  return sinceCheckpoint_ > 0 &&
         std::chrono::duration<double>(engine_.now() - lastCheckpoint_).count() >= engine_.checkpointSeconds;
}

// It covers only what was placed before it began: every line done.txt holds
// now, and the staged files they were written to. Under writeLock_.
void Apply::beginCheckpoint() {
  running_ = begun_ = true;
  earlierWork_ = false;
  sinceCheckpoint_ = 0;
  lastCheckpoint_ = engine_.now();
  beganFiles_ = std::move(unflushed_);
  unflushed_.clear();
  beganNames_ = std::move(newNames_);
  newNames_.clear();
  beganDone_ = done_.get();
}

// The checkpoint thread: one checkpoint at a time, each begun as soon as one
// is due, until the placing has ended and none is.
void Apply::checkpoints() {
  std::unique_lock w(writeLock_);
  for (;;) {
    checkpointWanted_.wait(w, [&] { return begun_ || placingEnded_; });
    if (!begun_) return;
    begun_ = false;
    auto files = std::move(beganFiles_);
    beganFiles_.clear();
    auto names = std::move(beganNames_);
    beganNames_.clear();
    File* done = beganDone_;
    w.unlock();
    bestEffort([&] { checkpoint(std::move(files), std::move(names), done); });
    w.lock();
    running_ = false;
    if (!heldLines_.empty()) {
      bestEffort([&] { record(heldLines_); });
      heldLines_.clear();
    }
    unproven_ = sinceCheckpoint_;
    if (checkpointDue()) beginCheckpoint();
    checkpointEnded_.notify_all();
  }
}

// The staged bytes first, then the list that vouches for them, and only once
// they all are: a power cut then loses at most what was placed since. The
// first one flushes the names of the staging folder's files and folders, and
// of the game folder, too. A failure only makes the checkpoint worth less;
// the apply goes on. Runs on the checkpoint thread, outside the lock.
void Apply::checkpoint(std::unordered_set<const FileEntry*> files, std::unordered_set<std::string> names,
                       File* done) {
  // The first one also covers what an earlier, interrupted run placed; a
  // staged file not made yet holds nothing to flush.
  std::unordered_set<const FileEntry*> earlier;
  if (!namesFlushed_)
    for (const auto& e : plan_.changed)
      if (!files.count(e.get()) && !madeOnPlacing_.count(e.get())) earlier.insert(e.get());
  // Many files (a build of small ones) are flushed by one flush of the volume
  // far sooner than one by one; it covers done.txt and every name too. The
  // game folder's own name lives in its parent, which may be another volume.
  if (files.size() + earlier.size() > flushedOneByOne) {
    bool flushed = false;
    bestEffort([&] {
      fs_.syncFs(engine_.stageDir());
      flushed = true;
    });
    if (flushed) {
      if (!namesFlushed_) bestEffort([&] { fs_.syncDir(parentPath(engine_.root())); });
      namesFlushed_ = true;
      return;
    }
  }
  bool bytesDurable = true;
  for (const FileEntry* e : files) {
    try {
      fs_.open(staged(*e), FileSystem::Open::read)->dataSync();
    } catch (...) {
      bytesDurable = false;
    }
  }
  for (const FileEntry* e : earlier) bestEffort([&] { fs_.open(staged(*e), FileSystem::Open::read)->dataSync(); });
  // The names of files made since the last one began, before the lines that
  // vouch for their bytes.
  for (const auto& d : names) {
    try {
      fs_.syncDir(d);
    } catch (...) {
      bytesDurable = false;
    }
  }
  if (bytesDurable) {
    bestEffort([&] {
      if (done) {
        done->dataSync();
      } else {
        fs_.open(donePath_, FileSystem::Open::read)->dataSync();
      }
    });
  }
  if (!namesFlushed_) {
    std::unordered_set<std::string> dirs{parentPath(donePath_)};
    for (const auto& e : plan_.changed)
      for (std::string d = parentPath(staged(*e)); d.size() > engine_.root().size(); d = parentPath(d)) dirs.insert(d);
    for (std::string d = engine_.stageDir(); d.size() >= engine_.root().size(); d = parentPath(d)) dirs.insert(d);
    // A first install may have made the game folder itself.
    dirs.insert(parentPath(engine_.root()));
    for (const auto& d : dirs) bestEffort([&] { fs_.syncDir(d); });
    namesFlushed_ = true;
  }
}

void Apply::moveIntoPlace() {
  const std::string root = engine_.root();
  // A move can reach the disk before the bytes of the file it moves: after a
  // power cut the game would hold a file of the right size with zeros or old
  // blocks where the last chunks went, and every chunk of it, flushed at a
  // checkpoint or not, would be fetched again. So every staged byte (and
  // done.txt, for the files not moved yet) is on the disk before the first move.
  fs_.syncFs(root);
  makeRoomForChangedKinds(fs_, root, plan_);

  // Look before the first move: a file (or a link to no folder) where a
  // folder must go fails the install while the game is still the old build.
  FolderWalk look(fs_, root, Walk::check, Links::follow);
  for (const auto& e : plan_.changed) look(parentOf(e->path));

  FolderWalk walk(fs_, root, Walk::create, Links::follow);
  const std::unordered_set<const FileEntry*> movedWhole = moveWholeFolders(walk);
  for (const auto& e : plan_.changed) {
    const std::string dest = engine_.local(e->path);
    if (movedWhole.count(e.get())) {
      if (auto st = engine_.stat(dest)) state_.set(e->path, Seen{e->hash, e->size, st->mtime});
      continue;
    }
    walk(parentOf(e->path));
    // The mode is set before the move, so the file never stands in place
    // with the wrong one.
    if (!modeSet_.count(e.get())) fs_.chmod(staged(*e), e->exec ? 0755 : 0644);
    // A move replaces a file (or a link) in one step, so the old file stands
    // until the new one takes its place; only an (empty) folder in the way
    // has to go first, found by the move that it fails.
    try {
      fs_.move(staged(*e), dest);
    } catch (const FileError& failed) {
      if (failed.code() != EISDIR) throw;
      bestEffort([&] { fs_.remove(dest); });
      fs_.move(staged(*e), dest);
    }
    if (auto st = engine_.stat(dest)) state_.set(e->path, Seen{e->hash, e->size, st->mtime});
  }
  for (const auto& p : plan_.obsolete) {
    bool inside = false;
    bestEffort([&] { inside = realFolders(fs_, root, p); });
    if (inside) bestEffort([&] { fs_.remove(engine_.local(p)); });
    state_.erase(p);
  }
}

// A staging folder this run filled from nothing holds, in each of its
// folders, exactly the build's files below it. Where the game has nothing at
// such a folder's place, the folder moves in one rename instead of one per
// file (a first install of many small files spent most of its moves so).
// Returns the files so moved; a folder that cannot be moved so (another
// volume) leaves its files to be moved one by one.
std::unordered_set<const FileEntry*> Apply::moveWholeFolders(FolderWalk& walk) {
  std::unordered_set<const FileEntry*> moved;
  if (!freshStage_) return moved;
  std::unordered_map<std::string, bool> absent;  // by folder: nothing at its place in the game
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const FileEntry*>> filesOf;
  for (const auto& e : plan_.changed) {
    std::string folder;
    for (const auto& c : components(parentOf(e->path))) {
      folder = folder.empty() ? c : folder + "/" + c;
      auto it = absent.find(folder);
      if (it == absent.end()) {
        bool none = false;
        bestEffort([&] { none = !fs_.lstat(engine_.local(folder)); });
        it = absent.emplace(folder, none).first;
        if (none) order.push_back(folder);
      }
      if (it->second) {
        filesOf[folder].push_back(e.get());
        break;
      }
    }
  }
  for (const auto& folder : order) {
    const auto& files = filesOf[folder];
    walk(parentOf(folder));
    for (const FileEntry* e : files)
      if (!modeSet_.count(e)) fs_.chmod(staged(*e), e->exec ? 0755 : 0644);
    bool renamed = false;
    try {
      fs_.rename(joinPath(engine_.stageDir(), folder), engine_.local(folder));
      renamed = true;
    } catch (const FileError&) {
    }
    if (renamed) moved.insert(files.begin(), files.end());
  }
  return moved;
}

void Apply::commitState() {
  // The state and the installed manifest vouch for these bytes; they must be
  // on the disk before that claim is.
  fs_.syncFs(engine_.root());
  dropStagingRecords(fs_, engine_.stageDir());
  engine_.saveState(state_);
  fs_.writeAtomic(engine_.installedPath(), target_.text);
  fs_.syncDir(engine_.zvDir());

  bestEffort([&] { fs_.removeAll(engine_.stageDir()); });
  bestEffort([&] { fs_.removeAll(engine_.partsDir()); });
  bestEffort([&] { fs_.removeAll(engine_.asideDir()); });
  engine_.log("installed " + target_.version + ", downloaded " + std::to_string(engine_.downloaded()));
}

}  // namespace

std::string Engine::staged(const FileEntry& e) const { return joinPath(stageDir(), e.path); }

void Engine::apply(std::shared_ptr<Plan> plan, Cancel& cancel) {
  validate(*plan);
  Apply(*this, *plan, cancel).run();
}

void Engine::recordInstalled(const Manifest& m) {
  FileSystem& fs = *fm;
  // Work folders of m's own apply are done with. So are a staging folder
  // without its version record and partial objects without a staging folder:
  // an apply killed while deleting them left those, and no apply resumes from
  // a staging folder that names no release.
  bool stagingOfM = false, staging = false;
  bestEffort([&] {
    if (!fs.lstat(stageDir())) {
      stagingOfM = true;
      return;
    }
    staging = true;
    const auto version = stagedVersion(fs, stageDir());
    stagingOfM = !version || *version == m.version;
  });
  bool same = false;
  bestEffort([&] { same = fs.holds(installedPath(), m.text); });
  if (!same) {
    // Every file of m passed the check, so its record is right; records of
    // other paths belong to a build that is gone.
    const State state = loadState();
    State kept;
    for (const auto& f : m.files)
      if (const Seen* seen = state.find(f->path)) kept.set(f->path, *seen);
    // In the order of an apply's end: what the records claim is on the disk
    // first, and m's own staging records go before the state claims its files.
    fs.syncFs(root_);
    if (stagingOfM && staging) dropStagingRecords(fs, stageDir());
    saveState(kept);
    fs.writeAtomic(installedPath(), m.text);
    fs.syncDir(zvDir());
    log("recorded " + m.version + " as installed");
  } else {
    // The record may have been renamed into place by a run stopped before it
    // flushed the folder: until that flush a power cut can still take it.
    fs.syncDir(zvDir());
  }
  if (stagingOfM) {
    bestEffort([&] { fs.removeAll(stageDir()); });
    bestEffort([&] { fs.removeAll(partsDir()); });
    bestEffort([&] { fs.removeAll(asideDir()); });
  }
}

}  // namespace zv
