// The check: compares a manifest with the game folder and the remembered
// records, and plans what to install, what to remove and what to download.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_set>

#include "engine/engine.h"
#include "engine/hash.h"
#include "engine/text.h"

namespace zv {

namespace {

// Size, time and mode of an installed item without following a final link;
// nothing when it is absent or cannot be looked at.
std::optional<FileInfo> lookUp(FileSystem& fs, const std::string& path) {
  try {
    return fs.lstat(path);
  } catch (...) {
    return std::nullopt;
  }
}

// Status of files[from, to) into out[0, to - from), the range cut in up to
// `threads` parts looked up at once: a status query is mostly the system
// walking the path, and a huge build's check makes a million of them. Only
// worth threads for a big range; a thread that cannot be started leaves its
// part to this one. A failure (only ever running out of memory) is thrown
// here once every part has ended.
void lookUpRange(FileSystem& fs, const Engine& engine, const std::vector<std::shared_ptr<FileEntry>>& files,
                 size_t from, size_t to,
                 std::vector<std::optional<FileInfo>>& out, int threads) {
  std::vector<std::exception_ptr> failed(static_cast<size_t>(threads) + 1);
  auto part = [&](size_t a, size_t b, size_t k) {
    try {
      for (size_t i = a; i < b; ++i) out[i - from] = lookUp(fs, engine.local(files[i]->path));
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  const size_t n = to - from;
  const size_t parts = n >= 2048 ? static_cast<size_t>(threads) : 1;
  std::vector<std::thread> helpers;
  size_t mine = 0;  // parts this thread does itself, from the end
  for (size_t k = 1; k < parts; ++k) {
    const size_t a = from + n * k / parts, b = from + n * (k + 1) / parts;
    try {
      helpers.emplace_back(part, a, b, k);
    } catch (...) {
      mine = parts - k;
      break;
    }
  }
  part(from, from + n / parts, 0);
  if (mine > 0) part(from + n * (parts - mine) / parts, to, parts);
  for (auto& t : helpers) t.join();
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// The owner-execute bit is what a build says with `exec`: a starter without
// it cannot be started, so a file whose bit differs is not installed yet.
bool execDiffers(const FileInfo& info, const FileEntry& f) { return ((info.mode & 0100) != 0) != f.exec; }

}  // namespace

// One check of one manifest: its working lists and the passes that fill and
// use them, in the order the check runs them.
class Check {
 public:
  Check(Engine& engine, std::shared_ptr<Manifest> m, bool deep, Cancel& cancel)
      : engine_(engine), fs_(*engine.fm), m_(std::move(m)), deep_(deep), cancel_(cancel),
        plan_(std::make_shared<Plan>(m_)) {}

  std::shared_ptr<Plan> run() {
    state_ = engine_.loadState();
    sortFiles();
    hashFiles();
    keepHashed();
    old_ = engine_.installed();
    findDropped();
    findUnlisted();
    countDownload();
    engine_.log("check " + m_->version + ": " + std::to_string(plan_->changed.size()) + " changed, " +
                std::to_string(plan_->obsolete.size()) + " obsolete, download " +
                std::to_string(plan_->downloadBytes) + " bytes");
    return plan_;
  }

 private:
  struct Hashed {
    std::string hash;
    std::optional<FileInfo> st;  // taken right after hashing, when the digest matched
  };

  // The files to hash and the workers' shared state while they are hashed.
  struct Hashing {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::pair<size_t, int64_t>> blocks;  // (file, bytes) read, not yet reported
    std::vector<std::exception_ptr> errors;
    size_t next = 0;
    ptrdiff_t last = 0;  // files past this one are not wanted
    int running = 0;
    std::exception_ptr failure;  // starting a worker failed
    int64_t done = 0;
  };
  struct Dropped {};

  Engine& engine_;
  FileSystem& fs_;
  const std::shared_ptr<Manifest> m_;
  const bool deep_;
  Cancel& cancel_;
  const std::shared_ptr<Plan> plan_;
  State state_;
  std::shared_ptr<Manifest> old_;
  std::optional<bool> modesKept_;
  // `second` lists, in manifest order, the files whose content decides; a
  // null entry in `toHash` beside one marks a file its record already
  // proves changed. `hashing` holds the others, `hashed` their digests.
  std::vector<std::shared_ptr<FileEntry>> second_, toHash_, hashing_;
  std::vector<int64_t> hashingMtimes_;  // of each file to hash, as the sorting pass saw it
  // Records of the files of this build and the installed one; the hashing
  // pass may change those of the files it reads, which are counted after it.
  size_t recordsOfBuilds_ = 0;
  std::vector<Hashed> hashed_;
  Hashing h_;

  bool execWrong(const FileInfo& info, const FileEntry& f);
  void sortFiles();
  void hashFiles();
  void hashOneByOne(int64_t total);
  void hashInParallel(int64_t total);
  void hashWorker();
  void startHashWorkers(std::vector<std::thread>& threads);
  void reportHashed(int64_t total);
  void failHash(size_t i, std::exception_ptr e);
  bool hashWanted(size_t i);
  bool forgetDisproved();
  void keepHashed();
  void findDropped();
  void findUnlisted();
  void countDownload();
};

// On a volume that keeps no modes (exFAT, FAT) every file shows the same
// bits whatever the install set, and comparing them would plan every file
// again on every start. The volume is asked once, and only when a bit
// differs: on any other volume that is rare.
bool Check::execWrong(const FileInfo& info, const FileEntry& f) {
  if (!execDiffers(info, f)) return false;
  if (!modesKept_) {
    bool kept = true;
    try {
      engine_.makeZvDir();
      kept = fs_.keepsModes(engine_.zvDir());
    } catch (const std::exception&) {
    }
    modesKept_ = kept;
  }
  return *modesKept_;
}

// Sorting pass: status queries only, no file contents.
void Check::sortFiles() {
  const auto& files = m_->files;
  constexpr size_t batch = 8192;
  std::vector<std::optional<FileInfo>> looked(std::min(batch, files.size()));
  for (size_t i = 0; i < files.size(); ++i) {
    if (i % batch == 0) lookUpRange(fs_, engine_, files, i, std::min(files.size(), i + batch), looked, engine_.workers);
    const auto& f = files[i];
    const auto& st = looked[i % batch];
    // A folder where the file goes is no copy of it, whatever its size.
    if (!st || st->size != f->size || st->type == FileInfo::Type::directory) {
      if (state_.find(f->path)) ++recordsOfBuilds_;
      plan_->changed.push_back(f);
      continue;
    }
    if (!deep_) {
      const Seen* seen = state_.find(f->path);
      if (seen && seen->size == f->size && seen->mtime == st->mtimeSec) {
        ++recordsOfBuilds_;
        if (seen->hash == f->hash) {
          if (execWrong(*st, *f)) plan_->changed.push_back(f);
          continue;
        }
        // Untouched since it was recorded with other content (the old
        // build's file): hashing it would only confirm that it changed.
        second_.push_back(f);
        toHash_.push_back(nullptr);
        continue;
      }
    }
    second_.push_back(f);
    toHash_.push_back(f);
    hashingMtimes_.push_back(st->mtimeSec);
  }
  for (const auto& f : toHash_)
    if (f) hashing_.push_back(f);
}

// A record whose size and time the file still has vouches for its hash
// without a read. Where the digest just taken disproves it (bytes damaged in
// place, found by a deep check), it takes that digest instead, also when the
// pass ends early: the next quick check would otherwise take the damaged file
// for a good one until a deep check found it again. The record stays, true
// now, because it still tells the launcher's file from a player's: a newer
// build that drops the path removes the file even when installed.txt is
// gone. An outdated record (other size or time) vouches for nothing and
// stays.
bool Check::forgetDisproved() {
  bool dropped = false;
  for (size_t k = 0; k < hashing_.size(); ++k) {
    if (hashed_[k].hash.empty()) continue;  // not hashed to the end
    const Seen* seen = state_.find(hashing_[k]->path);
    if (seen && seen->size == hashing_[k]->size && seen->mtime == hashingMtimes_[k] && seen->hash != hashed_[k].hash) {
      state_.set(hashing_[k]->path, Seen{hashed_[k].hash, seen->size, seen->mtime});
      dropped = true;
    }
  }
  return dropped;
}

// Hashing pass, one progress range over all of it. When it throws, the files
// hashed to the end keep their digests; the others have none.
void Check::hashFiles() {
  int64_t total = 0;
  for (const auto& f : hashing_) total = saturatingAdd(total, f->size);
  hashed_.assign(hashing_.size(), Hashed{});
  try {
    if (hashing_.size() < 2) {
      hashOneByOne(total);
    } else {
      hashInParallel(total);
    }
  } catch (...) {
    // Nothing this pass verified is kept; only what it disproved is saved.
    if (forgetDisproved()) {
      try {
        engine_.saveState(state_);
        fs_.syncDir(engine_.zvDir());
      } catch (const std::exception& e) {
        engine_.log("check: records of damaged files not saved: " + errorMessage(e));
      }
    }
    throw;
  }
}

void Check::hashOneByOne(int64_t total) {
  int64_t done = 0;
  for (size_t i = 0; i < hashing_.size(); ++i) {
    const std::string path = engine_.local(hashing_[i]->path);
    std::string h = engine_.hashFile(path, done, total, cancel_);
    if (h == hashing_[i]->hash) hashed_[i].st = lookUp(fs_, path);
    hashed_[i].hash = std::move(h);
  }
}

// Workers take the files in order and hand their blocks to this thread, which
// reports them: reports stay on the caller's thread and `done` only grows.
// The check fails with the error of the first file (in order) that failed, as
// a pass over one file after another would; files after it are dropped,
// files before it are still finished, since one of them might fail too.
void Check::hashInParallel(int64_t total) {
  h_.errors.assign(hashing_.size(), nullptr);
  h_.last = static_cast<ptrdiff_t>(hashing_.size()) - 1;
  std::vector<std::thread> threads;
  startHashWorkers(threads);
  reportHashed(total);
  for (auto& t : threads) t.join();
  if (h_.failure) std::rethrow_exception(h_.failure);
  for (const auto& e : h_.errors)
    if (e) std::rethrow_exception(e);
}

void Check::failHash(size_t i, std::exception_ptr e) {
  std::lock_guard<std::mutex> hold(h_.lock);
  if (!h_.errors[i]) h_.errors[i] = std::move(e);
  h_.last = std::min(h_.last, static_cast<ptrdiff_t>(i));
}

bool Check::hashWanted(size_t i) {
  std::lock_guard<std::mutex> hold(h_.lock);
  return static_cast<ptrdiff_t>(i) <= h_.last;
}

void Check::hashWorker() {
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard<std::mutex> hold(h_.lock);
      if (h_.next >= hashing_.size() || static_cast<ptrdiff_t>(h_.next) > h_.last) break;
      i = h_.next++;
    }
    try {
      const std::string path = engine_.local(hashing_[i]->path);
      std::string h = engine_.hashBlocks(path, cancel_, [&](int64_t n) {
        {
          std::lock_guard<std::mutex> hold(h_.lock);
          if (static_cast<ptrdiff_t>(i) > h_.last) throw Dropped{};
          h_.blocks.emplace_back(i, n);
        }
        h_.wake.notify_one();
      });
      if (h == hashing_[i]->hash) hashed_[i].st = lookUp(fs_, path);
      hashed_[i].hash = std::move(h);
    } catch (const Dropped&) {
    } catch (...) {
      failHash(i, std::current_exception());
    }
  }
  {
    std::lock_guard<std::mutex> hold(h_.lock);
    --h_.running;
  }
  h_.wake.notify_one();
}

// Up to `workers` of them; one that cannot be started is the failure.
void Check::startHashWorkers(std::vector<std::thread>& threads) {
  try {
    const size_t n = std::min(hashing_.size(), static_cast<size_t>(engine_.workers));
    for (size_t t = 0; t < n; ++t) {
      {
        std::lock_guard<std::mutex> hold(h_.lock);
        ++h_.running;
      }
      try {
        threads.emplace_back([this] { hashWorker(); });
      } catch (...) {
        std::lock_guard<std::mutex> hold(h_.lock);
        --h_.running;
        throw;
      }
    }
  } catch (...) {
    h_.failure = std::current_exception();
  }
}

// Reports the blocks the workers read until every worker has ended.
void Check::reportHashed(int64_t total) {
  std::unique_lock<std::mutex> hold(h_.lock);
  if (h_.failure) h_.last = -1;
  for (;;) {
    h_.wake.wait(hold, [&] { return !h_.blocks.empty() || h_.running == 0; });
    std::vector<std::pair<size_t, int64_t>> got;
    got.swap(h_.blocks);
    const bool finished = h_.running == 0;
    hold.unlock();
    // A cancellation seen after a block's report ends the check there, as
    // if that file's own pass had seen it.
    for (const auto& [i, n] : got) {
      if (h_.failure) break;
      if (!hashWanted(i)) continue;  // read after an earlier file failed
      try {
        h_.done += n;
        engine_.onProgress(Progress{Phase::hashing, h_.done, total, 0});
        if (cancel_.isSet()) throw CancellationError();
      } catch (...) {
        failHash(i, std::current_exception());
      }
    }
    hold.lock();
    if (h_.failure) h_.last = -1;
    if (finished) break;
  }
}

// The digests decide: a file that holds its build's bytes is recorded, the
// others are planned.
void Check::keepHashed() {
  bool dirty = forgetDisproved();
  for (size_t i = 0, k = 0; i < second_.size(); ++i) {
    const auto& f = second_[i];
    if (!toHash_[i]) {
      plan_->changed.push_back(f);
      continue;
    }
    Hashed& h = hashed_[k++];
    if (h.hash != f->hash || !h.st) {
      plan_->changed.push_back(f);  // a record the digest disproved is gone already
      continue;
    }
    state_.set(f->path, Seen{h.hash, f->size, h.st->mtimeSec});
    dirty = true;
    if (execWrong(*h.st, *f)) plan_->changed.push_back(f);
  }
  if (dirty) {
    engine_.saveState(state_);
    fs_.syncDir(engine_.zvDir());
  }
  for (const auto& f : hashing_)
    if (state_.find(f->path)) ++recordsOfBuilds_;
}

// Files of the installed build that the new one no longer has. Builds mostly
// list their files in the same order, so an entry is first looked for at its
// own position; the set of all paths is made only for the first one that is
// not there.
void Check::findDropped() {
  if (!old_) return;
  const auto& files = m_->files;
  std::unordered_set<std::string_view> paths;
  bool indexed = false;
  for (size_t i = 0; i < old_->files.size(); ++i) {
    const auto& o = old_->files[i];
    if (i < files.size() && files[i]->path == o->path) continue;
    if (!indexed) {
      paths.reserve(files.size());
      for (const auto& f : files) paths.insert(f->path);
      indexed = true;
    }
    if (paths.count(o->path)) continue;
    if (state_.find(o->path)) ++recordsOfBuilds_;
    bool exists = false;
    try {
      exists = fs_.stat(engine_.local(o->path)).has_value();  // a dangling link does not count
    } catch (...) {
      exists = false;
    }
    if (exists) plan_->obsolete.emplace_back(o->path);
  }
}

// Files an install may have put in place without installed.txt naming them:
// those of a release whose install was cut short among its moves and those
// the state records (installed.txt lost). Each counts only while it is still
// the file that install put there: its record vouches for it (size and
// time), or its bytes are that release's file. A player's file that merely
// has the size stays. An ordinary start has neither such a release nor a
// record outside the two builds, and pays a few status queries for this.
void Check::findUnlisted() {
  const auto releases = engine_.interruptedReleases();
  const bool strayRecords = state_.size() > recordsOfBuilds_;
  if (releases.empty() && !strayRecords) return;
  std::unordered_set<std::string_view> inNew;
  for (const auto& f : m_->files) inNew.insert(f->path);
  std::unordered_set<std::string> listed(plan_->obsolete.begin(), plan_->obsolete.end());
  auto consider = [&](std::string_view path, const std::function<bool(const FileInfo&)>& same) {
    if (!Manifest::safe(path) || inNew.count(path) || listed.count(std::string(path))) return;
    auto st = lookUp(fs_, engine_.local(path));
    if (!st || st->type != FileInfo::Type::file || !same(*st)) return;
    listed.insert(std::string(path));
    plan_->obsolete.emplace_back(path);
  };
  auto recorded = [](const FileInfo& st, const Seen& seen) {
    return st.size == seen.size && st.mtimeSec == seen.mtime;
  };
  for (const auto& release : releases)
    for (const auto& f : release->files)
      consider(f->path, [&](const FileInfo& st) {
        if (st.size != f->size) return false;
        if (const Seen* seen = state_.find(f->path); seen && seen->hash == f->hash && recorded(st, *seen))
          return true;
        std::string digest;
        try {
          digest = engine_.hashBlocks(engine_.local(f->path), cancel_, [](int64_t) {});
        } catch (const FileError&) {
          return false;  // unreadable: not known to be that file
        }
        return digest == f->hash;
      });
  if (strayRecords)
    state_.forEach([&](std::string_view path, const Seen& seen) {
      consider(path, [&](const FileInfo& st) { return recorded(st, seen); });
    });
}

// Only the chunks of changed files count, so only theirs are looked for.
void Check::countDownload() {
  std::unordered_set<std::string_view> wanted;
  for (const auto& f : plan_->changed)
    for (const auto& c : f->chunks) wanted.insert(c.hash);
  LocalChunks sources;
  if (!wanted.empty()) sources = engine_.localChunksFrom(*m_, *plan_, state_, old_.get(), &wanted);
  std::unordered_set<std::string_view> seen;
  for (const auto& f : plan_->changed) {
    for (const auto& c : f->chunks) {
      if (sources.count(c.hash)) continue;
      if (seen.insert(c.hash).second) plan_->downloadBytes = saturatingAdd(plan_->downloadBytes, c.stored);
    }
  }
}

std::shared_ptr<Plan> Engine::check(std::shared_ptr<Manifest> m, bool deep, Cancel& cancel) {
  return Check(*this, std::move(m), deep, cancel).run();
}

std::vector<std::shared_ptr<Manifest>> Engine::interruptedReleases() {
  std::vector<std::shared_ptr<Manifest>> out;
  auto read = [&](const std::string& path) {
    bestEffort([&] {
      if (auto m = Manifest::parse(fm->readAll(path))) out.push_back(std::move(m));
    });
  };
  for (const std::string& dir : {stageDir(), asideDir()}) {
    read(joinPath(dir, layout::stagedManifestFile));
    const std::string earlier = joinPath(dir, layout::earlierManifestsDir);
    std::vector<std::string> names;
    bestEffort([&] { names = fm->list(earlier); });
    for (const auto& name : names) read(joinPath(earlier, name));
  }
  return out;
}

LocalChunks Engine::localChunks(const Manifest& m, const Plan& p, const State& state) {
  std::shared_ptr<Manifest> old = installed();
  return localChunksFrom(m, p, state, old.get());
}

LocalChunks Engine::localChunksFrom(const Manifest& m, const Plan& p, const State& state,
                                    const Manifest* old, const std::unordered_set<std::string_view>* wanted) {
  LocalChunks sources;
  auto missing = [&](std::string_view hash) {
    return (!wanted || wanted->count(hash)) && !sources.count(hash);
  };
  // `modeOnly`: f is in the plan, and its bytes serve only when its record
  // proves them and the plan holds it for its execute bit alone.
  auto add = [&](const FileEntry& f, const Manifest& man, bool modeOnly) {
    // A file whose chunks are all mapped already adds nothing, so its status
    // query is skipped: a quick check then costs two queries per file, not three.
    bool needed = false;
    for (const auto& c : f.chunks) {
      if (missing(c.hash)) {
        needed = true;
        break;
      }
    }
    if (!needed) return;
    const Seen* s = state.find(f.path);
    if (!s || s->hash != f.hash) return;
    const std::string path = local(f.path);
    auto st = lookUp(*fm, path);
    if (!st || st->size != f.size) return;
    if (s->mtime != st->mtimeSec) return;
    if (modeOnly && !execDiffers(*st, f)) return;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      int64_t offset = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(i), man.chunk, &offset)) return;
      // A manifest listing more chunks than the size covers claims bytes the
      // file does not have; such a chunk gets no (empty or negative) source.
      if (offset >= st->size) return;
      if (wanted && !wanted->count(f.chunks[i].hash)) continue;
      int64_t length = std::min(st->size - offset, man.chunk);
      if (!sources.count(f.chunks[i].hash)) sources.emplace(std::string(f.chunks[i].hash), Source{path, offset, length});
    }
  };

  std::unordered_set<std::string_view> changed;
  changed.reserve(p.changed.size());
  for (const auto& f : p.changed) changed.insert(f->path);
  for (const auto& f : m.files) add(*f, m, changed.count(f->path) != 0);
  if (old) {
    for (const auto& f : old->files) add(*f, *old, false);
  }
  return sources;
}

namespace {

constexpr size_t blockBytes = 4194304;  // one progress report per block
constexpr size_t pieceBytes = 262144;

}  // namespace

std::string Engine::hashFile(const std::string& path, int64_t& done, int64_t total, Cancel& cancel) {
  return hashBlocks(path, cancel, [&](int64_t n) {
    done += n;
    onProgress(Progress{Phase::hashing, done, total, 0});
  });
}

std::string Engine::hashBlocks(const std::string& path, Cancel& cancel,
                               const std::function<void(int64_t bytes)>& onBlock) {
  auto file = fm->open(path, FileSystem::Open::read);
  Digest digest;
  if (cancel.isSet()) throw CancellationError();  // the file closes on the way out
  // The digest is fed in pieces small enough to stay in the CPU's cache
  // between the copy out of the page cache and the hashing; a whole block
  // would travel through main memory twice. One buffer per thread, kept
  // across files: a check hashes thousands of small files.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[pieceBytes]);
  char* piece = buffer.get();
  size_t inBlock = 0;
  for (;;) {
    // Never read across a block boundary, so that reports fall on 4 MiB
    // boundaries even when the file system hands out shorter reads.
    size_t n = file->read(piece, std::min(pieceBytes, blockBytes - inBlock));
    if (n > 0) {
      digest.update(piece, n);
      inBlock += n;
      if (inBlock < blockBytes) continue;
    }
    if (inBlock == 0) break;  // end of file right at a block boundary
    onBlock(static_cast<int64_t>(inBlock));
    if (cancel.isSet()) throw CancellationError();
    if (n == 0) break;
    inBlock = 0;
  }
  std::string result = digest.hex();
  try {
    file->close();
  } catch (...) {
    // Only read from: a failed close loses nothing.
  }
  return result;
}

}  // namespace zv
