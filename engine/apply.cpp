// Turning a plan into an installed build. Every chunk is assembled into a
// staged copy under .zv/new first; the installed game is only touched once
// every chunk is in place, so an interruption at any point before that leaves
// the old build intact and the work done so far reusable.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"

namespace zv {

namespace {

using Placement = std::pair<std::shared_ptr<FileEntry>, int64_t>;  // entry, chunk index

int64_t addClamped(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t mulClamped(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return INT64_MAX;
  return r;
}

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

enum class Walk {
  check,    // only look: every existing component must be a real folder
  create,   // create what is missing; a non-folder component is an error
  replace,  // create what is missing; a non-folder component is removed first
};

// Walks base/rel one component at a time with lstat, so that a symbolic link
// planted where a folder belongs can never carry a write (or a deletion)
// outside base. `base` itself is trusted.
void folders(FileSystem& fs, const std::string& base, const std::string& rel, Walk walk) {
  std::string path = base;
  for (const auto& c : components(rel)) {
    path = joinPath(path, c);
    auto info = fs.lstat(path);
    if (info && info->type == FileInfo::Type::directory) continue;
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

// True when every folder on the way from base to base/rel exists as a real
// folder (not a link), i.e. when deleting base/rel cannot reach outside base.
bool realFolders(FileSystem& fs, const std::string& base, const std::string& rel) {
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
  try {
    f->close();
  } catch (...) {
  }
  buf.resize(got);
  return buf;
}

// True when base/rel is a real folder whose whole content is folders and
// files the plan removes anyway.
bool holdsOnlyObsolete(FileSystem& fs, const std::string& base, const std::string& rel,
                       const std::unordered_set<std::string>& obsolete) {
  for (const std::string& name : fs.list(joinPath(base, rel))) {
    const std::string child = rel + "/" + name;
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
// else (a saved game, say) stays, and the move then fails as before.
void makeRoomForChangedKinds(FileSystem& fs, const std::string& root, const Plan& plan) {
  auto local = [&root](const std::string& rel) { return joinPath(root, rel); };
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

}  // namespace

std::string Engine::staged(const FileEntry& e) const { return joinPath(stageDir(), e.path); }

void Engine::apply(std::shared_ptr<Plan> plan, Cancel& cancel) {
  validate(*plan);
  const Manifest& target = *plan->target;
  const int64_t C = target.chunk;
  FileSystem& fs = *fm;

  State state = loadState();

  folders(fs, root_, ".zv/new", Walk::create);
  folders(fs, root_, ".zv/dl", Walk::create);

  // The staging folder's own records live in its sub-folder ".zv", the one
  // name no game file can have at the top of the build: a game whose root
  // holds a version.txt or a done.txt would otherwise be staged over them.
  const std::string marks = joinPath(stageDir(), ".zv");
  const std::string versionPath = joinPath(marks, "version.txt");
  const std::string donePath = joinPath(marks, "done.txt");
  folders(fs, stageDir(), ".zv", Walk::replace);
  std::optional<std::string> stagedVersion;
  try {
    stagedVersion = fs.readAll(versionPath);
  } catch (...) {
  }
  if (stagedVersion != target.version) {
    try {
      fs.removeAll(stageDir());
    } catch (...) {
    }
    fs.mkdirs(marks);
    fs.writeAtomic(versionPath, target.version);
  }

  // done.txt is appended to by name; only a file of ours may stand there.
  // (What cannot be removed stays unreadable and unappendable, both ignored.)
  try {
    if (auto info = fs.lstat(donePath); info && info->type != FileInfo::Type::file) fs.removeAll(donePath);
  } catch (const FileError&) {
  }

  std::unordered_set<std::string> placedHashes;
  {
    std::string done;
    try {
      done = fs.readAll(donePath);
    } catch (...) {
    }
    size_t start = 0;
    while (start < done.size()) {
      size_t nl = done.find('\n', start);
      if (nl == std::string::npos) nl = done.size();
      if (nl > start) placedHashes.insert(done.substr(start, nl - start));
      start = nl + 1;
    }
  }

  int64_t need = 0;
  for (const auto& e : plan->changed) need = addClamped(need, e->size);
  need = addClamped(need, mulClamped(8, C));
  std::optional<int64_t> available;
  try {
    available = fs.freeSpace(parentPath(root_));
  } catch (...) {
  }
  if (available && *available > 0 && *available < need)
    throw LauncherError::noSpace(need - *available);

  std::unordered_map<std::string, std::vector<Placement>> placements;
  std::unordered_map<std::string, ChunkRef> refsByHash;
  std::vector<std::string> order;  // hashes in the order they first occur
  for (const auto& e : plan->changed) {
    const std::string path = staged(*e);
    folders(fs, stageDir(), parentOf(e->path), Walk::replace);
    auto info = fs.lstat(path);
    if (info && info->type != FileInfo::Type::file) {
      fs.remove(path);  // only a file of ours may stand here
      info.reset();
    }
    // done.txt speaks of hashes, not places: a staged file that is new (or
    // had another length) holds none of them yet, whatever done.txt says.
    const bool intact = info && info->size == e->size;
    {
      auto f = fs.open(path, FileSystem::Open::create);
      f->truncate(e->size);
      f->close();
    }
    for (size_t k = 0; k < e->chunks.size(); ++k) {
      const ChunkRef& c = e->chunks[k];
      auto& list = placements[c.hash];
      if (list.empty()) order.push_back(c.hash);
      list.emplace_back(e, static_cast<int64_t>(k));
      refsByHash[c.hash] = c;
      if (!intact) placedHashes.erase(c.hash);
    }
  }

  // done.txt is appended to without a flush of its own, so after a power cut
  // it can list a chunk whose bytes never reached the staged file. A chunk
  // placed by an earlier run counts as placed only while its bytes are there;
  // a fresh apply has nothing listed and pays nothing for this.
  if (!placedHashes.empty()) {
    for (auto it = placedHashes.begin(); it != placedHashes.end();) {
      auto p = placements.find(*it);
      bool there = true;
      if (p != placements.end()) {
        for (const auto& [e, k] : p->second) {
          if (cancel.cancelled) throw CancellationError();
          const int64_t len = std::min(e->size - k * C, C);
          std::string bytes;
          try {
            bytes = readRange(fs, staged(*e), k * C, len);
          } catch (const FileError&) {
          }
          if (static_cast<int64_t>(bytes.size()) != len || sha256(bytes) != *it) {
            there = false;
            break;
          }
        }
      }
      it = there ? std::next(it) : placedHashes.erase(it);
    }
  }

  const LocalChunks sources = localChunks(target, *plan, state);

  std::vector<std::string> todo;
  int64_t downloadTotal = 0;
  for (const auto& h : order) {
    if (placedHashes.count(h)) continue;
    todo.push_back(h);
    if (!sources.count(h)) downloadTotal = addClamped(downloadTotal, refsByHash[h].stored);
  }
  int64_t resumed = 0;
  for (const auto& h : todo) {
    if (sources.count(h)) continue;
    if (auto st = stat(joinPath(partsDir(), h)))
      resumed = addClamped(resumed, std::min(st->size, refsByHash[h].stored));
  }
  resetCounter(resumed);
  log("apply " + target.version + ": " + std::to_string(todo.size()) + " chunks to place, " +
      std::to_string(downloadTotal) + " bytes to download (" + std::to_string(resumed) +
      " resumed)");
  onProgress(Progress{Phase::downloading, resumed, downloadTotal, 0});

  std::mutex queueLock, writeLock;
  std::exception_ptr firstError;
  size_t next = 0;  // todo[next..] is what is left

  // Placements still to be written per staged file (guarded by writeLock).
  // The worker that writes a file's last chunk starts its writing to disk.
  std::unordered_map<const FileEntry*, size_t> unwritten;
  for (const auto& h : todo)
    for (const auto& [e, k] : placements.at(h)) ++unwritten[e.get()];

  auto worker = [&] {
    std::unique_lock q(queueLock);
    for (;;) {
      if (next >= todo.size() || firstError || cancel.cancelled) break;
      const std::string hash = todo[next++];
      q.unlock();
      try {
        const auto& places = placements.at(hash);
        const auto& [e, k] = places.front();
        const int64_t len = std::min(e->size - k * C, C);

        std::string bytes;
        bool have = false;
        auto src = sources.find(hash);
        if (src != sources.end() && src->second.length == len) {
          std::string buf = readRange(fs, src->second.url, src->second.offset, len);
          if (static_cast<int64_t>(buf.size()) == len && sha256(buf) == hash) {
            bytes = std::move(buf);
            have = true;
          }
        }
        if (!have) bytes = fetch(refsByHash.at(hash), len, downloadTotal, cancel);

        std::vector<const FileEntry*> complete;
        {
          std::lock_guard w(writeLock);
          for (const auto& [e2, k2] : places) {
            auto f = fs.open(staged(*e2), FileSystem::Open::write);
            f->writeAt(k2 * C, bytes.data(), bytes.size());
            f->close();
            if (--unwritten[e2.get()] == 0) complete.push_back(e2.get());
          }
          const std::string line = hash + "\n";
          std::unique_ptr<File> f;
          try {
            f = fs.open(donePath, FileSystem::Open::write);
          } catch (...) {
          }
          if (f) {
            f->seekEnd();
            f->write(line.data(), line.size());
            try {
              f->close();
            } catch (...) {
            }
          } else {
            try {
              fs.writeAll(donePath, line);
            } catch (...) {
            }
          }
          try {
            fs.remove(joinPath(partsDir(), hash));
          } catch (...) {
          }
        }
        // An early start only, without waiting: the disk writes the file
        // while the workers go on, and the flush of the whole file system
        // before the state is written, which vouches for the bytes, finds
        // little left. A failure here changes nothing.
        for (const FileEntry* e2 : complete) {
          try {
            fs.open(staged(*e2), FileSystem::Open::read)->startFlush();
          } catch (...) {
          }
        }
      } catch (...) {
        q.lock();
        if (!firstError) firstError = std::current_exception();
        return;
      }
      q.lock();
    }
  };

  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < workers; ++i) threads.emplace_back(worker);
  } catch (...) {
    {
      std::lock_guard q(queueLock);
      if (!firstError) firstError = std::current_exception();
    }
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();

  if (cancel.cancelled) throw CancellationError();
  if (firstError) std::rethrow_exception(firstError);

  onProgress(Progress{Phase::downloading, downloadTotal, downloadTotal, 0});
  onProgress(Progress{Phase::installing, 0, 0, 0});

  makeRoomForChangedKinds(fs, root_, *plan);

  // Look before the first move: a planted link or a file where a folder must
  // go fails the install while the game is still the old build.
  for (const auto& e : plan->changed) folders(fs, root_, parentOf(e->path), Walk::check);

  for (const auto& e : plan->changed) {
    const std::string dest = local(e->path);
    folders(fs, root_, parentOf(e->path), Walk::create);
    try {
      fs.remove(dest);
    } catch (...) {
    }
    // The mode is set before the move, so the file never stands in place
    // with the wrong one: a check after an interruption here compares only
    // contents and would never put it right.
    fs.chmod(staged(*e), e->exec ? 0755 : 0644);
    fs.rename(staged(*e), dest);
    if (auto st = stat(dest)) state[e->path] = Seen{e->hash, e->size, st->mtime};
  }
  for (const auto& p : plan->obsolete) {
    bool inside = false;
    try {
      inside = realFolders(fs, root_, p);
    } catch (...) {
    }
    if (inside) {
      try {
        fs.remove(local(p));
      } catch (...) {
      }
    }
    state.erase(p);
  }

  // The state and the installed manifest vouch for these bytes; they must be
  // on the disk before that claim is.
  fs.syncFs(root_);
  saveState(state);
  fs.writeAtomic(installedPath(), target.text);

  try {
    fs.removeAll(stageDir());
  } catch (...) {
  }
  try {
    fs.removeAll(partsDir());
  } catch (...) {
  }
  log("installed " + target.version + ", downloaded " + std::to_string(downloaded()));
}

}  // namespace zv
