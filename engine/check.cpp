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

struct Engine::Hashed {
  std::string hash;
  std::optional<FileInfo> st;  // taken right after hashing, when the digest matched
};

void Engine::hashAll(const std::vector<std::shared_ptr<FileEntry>>& files, int64_t total, Cancel& cancel,
                     std::vector<Hashed>& out) {
  out.assign(files.size(), Hashed{});
  int64_t done = 0;
  if (files.size() < 2) {
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = local(files[i]->path);
      std::string h = hashFile(path, done, total, cancel);
      if (h == files[i]->hash) out[i].st = lookUp(*fm, path);
      out[i].hash = std::move(h);
    }
    return;
  }

  // Workers take the files in order and hand their blocks to this thread,
  // which reports them: reports stay on the caller's thread and `done` only
  // grows. The check fails with the error of the first file (in order) that
  // failed, as a pass over one file after another would; files after it are
  // dropped, files before it are still finished, since one of them might
  // fail too.
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::pair<size_t, int64_t>> blocks;  // (file, bytes) read, not yet reported
  std::vector<std::exception_ptr> errors(files.size());
  size_t next = 0;
  ptrdiff_t last = static_cast<ptrdiff_t>(files.size()) - 1;  // files past this one are not wanted
  int running = 0;
  struct Dropped {};
  auto fail = [&](size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(lock);
    if (!errors[i]) errors[i] = std::move(e);
    last = std::min(last, static_cast<ptrdiff_t>(i));
  };
  auto wanted = [&](size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<ptrdiff_t>(i) <= last;
  };

  auto worker = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (next >= files.size() || static_cast<ptrdiff_t>(next) > last) break;
        i = next++;
      }
      try {
        const std::string path = local(files[i]->path);
        std::string h = hashBlocks(path, cancel, [&](int64_t n) {
          {
            std::lock_guard<std::mutex> hold(lock);
            if (static_cast<ptrdiff_t>(i) > last) throw Dropped{};
            blocks.emplace_back(i, n);
          }
          wake.notify_one();
        });
        if (h == files[i]->hash) out[i].st = lookUp(*fm, path);
        out[i].hash = std::move(h);
      } catch (const Dropped&) {
      } catch (...) {
        fail(i, std::current_exception());
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      --running;
    }
    wake.notify_one();
  };

  std::vector<std::thread> threads;
  std::exception_ptr failure;  // starting a worker failed
  try {
    const size_t n = std::min(files.size(), static_cast<size_t>(workers));
    for (size_t t = 0; t < n; ++t) {
      {
        std::lock_guard<std::mutex> hold(lock);
        ++running;
      }
      try {
        threads.emplace_back(worker);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        --running;
        throw;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  {
    std::unique_lock<std::mutex> hold(lock);
    if (failure) last = -1;
    for (;;) {
      wake.wait(hold, [&] { return !blocks.empty() || running == 0; });
      std::vector<std::pair<size_t, int64_t>> got;
      got.swap(blocks);
      const bool finished = running == 0;
      hold.unlock();
      // A cancellation seen after a block's report ends the check there, as
      // if that file's own pass had seen it.
      for (const auto& [i, n] : got) {
        if (failure) break;
        if (!wanted(i)) continue;  // read after an earlier file failed
        try {
          done += n;
          onProgress(Progress{Phase::hashing, done, total, 0});
          if (cancel.isSet()) throw CancellationError();
        } catch (...) {
          fail(i, std::current_exception());
        }
      }
      hold.lock();
      if (failure) last = -1;
      if (finished) break;
    }
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

std::shared_ptr<Plan> Engine::check(std::shared_ptr<Manifest> m, bool deep, Cancel& cancel) {
  State state = loadState();
  auto plan = std::make_shared<Plan>(m);

  // On a volume that keeps no modes (exFAT, FAT) every file shows the same
  // bits whatever the install set, and comparing them would plan every file
  // again on every start. The volume is asked once, and only when a bit
  // differs: on any other volume that is rare.
  std::optional<bool> modesKept;
  auto execWrong = [&](const FileInfo& info, const FileEntry& f) {
    if (!execDiffers(info, f)) return false;
    if (!modesKept) {
      bool kept = true;
      try {
        makeZvDir();
        kept = fm->keepsModes(zvDir());
      } catch (const std::exception&) {
      }
      modesKept = kept;
    }
    return *modesKept;
  };

  // Sorting pass: status queries only, no file contents. `second` lists, in
  // manifest order, the files whose content decides; a null entry in
  // `toHash` beside one marks a file its record already proves changed.
  std::vector<std::shared_ptr<FileEntry>> second, toHash;
  std::vector<int64_t> hashingMtimes;  // of each file to hash, as the sorting pass saw it
  // Records of the files of this build and the installed one; the hashing
  // pass may change those of the files it reads, which are counted after it.
  size_t recordsOfBuilds = 0;
  constexpr size_t batch = 8192;
  std::vector<std::optional<FileInfo>> looked(std::min(batch, m->files.size()));
  for (size_t i = 0; i < m->files.size(); ++i) {
    if (i % batch == 0) lookUpRange(*fm, *this, m->files, i, std::min(m->files.size(), i + batch), looked, workers);
    const auto& f = m->files[i];
    const auto& st = looked[i % batch];
    // A folder where the file goes is no copy of it, whatever its size.
    if (!st || st->size != f->size || st->type == FileInfo::Type::directory) {
      if (state.find(f->path)) ++recordsOfBuilds;
      plan->changed.push_back(f);
      continue;
    }
    if (!deep) {
      const Seen* seen = state.find(f->path);
      if (seen && seen->size == f->size && seen->mtime == st->mtimeSec) {
        ++recordsOfBuilds;
        if (seen->hash == f->hash) {
          if (execWrong(*st, *f)) plan->changed.push_back(f);
          continue;
        }
        // Untouched since it was recorded with other content (the old
        // build's file): hashing it would only confirm that it changed.
        second.push_back(f);
        toHash.push_back(nullptr);
        continue;
      }
    }
    second.push_back(f);
    toHash.push_back(f);
    hashingMtimes.push_back(st->mtimeSec);
  }
  std::vector<std::shared_ptr<FileEntry>> hashing;
  for (const auto& f : toHash)
    if (f) hashing.push_back(f);

  // Hashing pass, one progress range over all of it.
  int64_t total = 0;
  for (const auto& f : hashing) total = saturatingAdd(total, f->size);
  std::vector<Hashed> hashed;
  // A record whose size and time the file still has vouches for its hash
  // without a read. Where the digest just taken disproves it (bytes damaged
  // in place, found by a deep check), it takes that digest instead, also
  // when the pass ends early: the next quick check would otherwise take the
  // damaged file for a good one until a deep check found it again. The
  // record stays, true now, because it still tells the launcher's file from
  // a player's: a newer build that drops the path removes the file even
  // when installed.txt is gone. An outdated record (other size or time)
  // vouches for nothing and stays.
  auto forgetDisproved = [&] {
    bool dropped = false;
    for (size_t k = 0; k < hashing.size(); ++k) {
      if (hashed[k].hash.empty()) continue;  // not hashed to the end
      const Seen* seen = state.find(hashing[k]->path);
      if (seen && seen->size == hashing[k]->size && seen->mtime == hashingMtimes[k] && seen->hash != hashed[k].hash) {
        state.set(hashing[k]->path, Seen{hashed[k].hash, seen->size, seen->mtime});
        dropped = true;
      }
    }
    return dropped;
  };
  try {
    hashAll(hashing, total, cancel, hashed);
  } catch (...) {
    // Nothing this pass verified is kept; only what it disproved is saved.
    hashed.resize(hashing.size());
    if (forgetDisproved()) {
      try {
        saveState(state);
        fm->syncDir(zvDir());
      } catch (const std::exception& e) {
        log("check: records of damaged files not saved: " + errorMessage(e));
      }
    }
    throw;
  }
  bool dirty = forgetDisproved();
  for (size_t i = 0, k = 0; i < second.size(); ++i) {
    const auto& f = second[i];
    if (!toHash[i]) {
      plan->changed.push_back(f);
      continue;
    }
    Hashed& h = hashed[k++];
    if (h.hash != f->hash || !h.st) {
      plan->changed.push_back(f);  // a record the digest disproved is gone already
      continue;
    }
    state.set(f->path, Seen{h.hash, f->size, h.st->mtimeSec});
    dirty = true;
    if (execWrong(*h.st, *f)) plan->changed.push_back(f);
  }
  if (dirty) {
    saveState(state);
    fm->syncDir(zvDir());
  }
  for (const auto& f : hashing)
    if (state.find(f->path)) ++recordsOfBuilds;

  // Files of the installed build that the new one no longer has. Builds
  // mostly list their files in the same order, so an entry is first looked
  // for at its own position; the set of all paths is made only for the
  // first one that is not there.
  std::shared_ptr<Manifest> old = installed();
  if (old) {
    std::unordered_set<std::string_view> paths;
    bool indexed = false;
    for (size_t i = 0; i < old->files.size(); ++i) {
      const auto& o = old->files[i];
      if (i < m->files.size() && m->files[i]->path == o->path) continue;
      if (!indexed) {
        paths.reserve(m->files.size());
        for (const auto& f : m->files) paths.insert(f->path);
        indexed = true;
      }
      if (paths.count(o->path)) continue;
      if (state.find(o->path)) ++recordsOfBuilds;
      bool exists = false;
      try {
        exists = fm->stat(local(o->path)).has_value();  // a dangling link does not count
      } catch (...) {
        exists = false;
      }
      if (exists) plan->obsolete.emplace_back(o->path);
    }
  }

  // Files an install may have put in place without installed.txt naming
  // them: those of a release whose install was cut short among its moves
  // and those the state records (installed.txt lost). Each counts only while
  // it is still the file that install put there: its record vouches for it
  // (size and time), or its bytes are that release's file. A player's file
  // that merely has the size stays. An ordinary start has neither such a
  // release nor a record outside the two builds, and pays a few status
  // queries for this.
  const auto releases = interruptedReleases();
  const bool strayRecords = state.size() > recordsOfBuilds;
  if (!releases.empty() || strayRecords) {
    std::unordered_set<std::string_view> inNew;
    for (const auto& f : m->files) inNew.insert(f->path);
    std::unordered_set<std::string> listed(plan->obsolete.begin(), plan->obsolete.end());
    auto consider = [&](std::string_view path, const std::function<bool(const FileInfo&)>& same) {
      if (!Manifest::safe(path) || inNew.count(path) || listed.count(std::string(path))) return;
      auto st = lookUp(*fm, local(path));
      if (!st || st->type != FileInfo::Type::file || !same(*st)) return;
      listed.insert(std::string(path));
      plan->obsolete.emplace_back(path);
    };
    auto recorded = [](const FileInfo& st, const Seen& seen) {
      return st.size == seen.size && st.mtimeSec == seen.mtime;
    };
    for (const auto& release : releases)
      for (const auto& f : release->files)
        consider(f->path, [&](const FileInfo& st) {
          if (st.size != f->size) return false;
          if (const Seen* seen = state.find(f->path); seen && seen->hash == f->hash && recorded(st, *seen))
            return true;
          std::string digest;
          try {
            digest = hashBlocks(local(f->path), cancel, [](int64_t) {});
          } catch (const FileError&) {
            return false;  // unreadable: not known to be that file
          }
          return digest == f->hash;
        });
    if (strayRecords)
      state.forEach([&](std::string_view path, const Seen& seen) {
        consider(path, [&](const FileInfo& st) { return recorded(st, seen); });
      });
  }

  // Only the chunks of changed files count, so only theirs are looked for.
  std::unordered_set<std::string_view> wanted;
  for (const auto& f : plan->changed)
    for (const auto& c : f->chunks) wanted.insert(c.hash);
  LocalChunks sources;
  if (!wanted.empty()) sources = localChunksFrom(*m, *plan, state, old.get(), &wanted);
  std::unordered_set<std::string_view> seen;
  for (const auto& f : plan->changed) {
    for (const auto& c : f->chunks) {
      if (sources.count(c.hash)) continue;
      if (seen.insert(c.hash).second) plan->downloadBytes = saturatingAdd(plan->downloadBytes, c.stored);
    }
  }

  log("check " + m->version + ": " + std::to_string(plan->changed.size()) + " changed, " +
      std::to_string(plan->obsolete.size()) + " obsolete, download " +
      std::to_string(plan->downloadBytes) + " bytes");
  return plan;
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
