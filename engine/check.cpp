// The check: compares a manifest with the game folder and the remembered
// records, and plans what to install, what to remove and what to download.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/engine.h"

namespace zv {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Size, time and mode of an installed item without following a final link;
// nothing when it is absent or cannot be looked at.
std::optional<FileInfo> lookUp(FileSystem& fs, const std::string& path) {
  try {
    return fs.lstat(path);
  } catch (...) {
    return std::nullopt;
  }
}

// The owner-execute bit is what a build says with `exec`: a starter without
// it cannot be started, so a file whose bit differs is not installed yet.
bool execDiffers(const FileInfo& info, const FileEntry& f) { return ((info.mode & 0100) != 0) != f.exec; }

}  // namespace

std::shared_ptr<Plan> Engine::check(std::shared_ptr<Manifest> m, bool deep, Cancel& cancel) {
  State state = loadState();
  auto plan = std::make_shared<Plan>(m);

  // Sorting pass: status queries only, no file contents.
  std::vector<std::shared_ptr<FileEntry>> toHash;
  for (const auto& f : m->files) {
    auto st = lookUp(*fm, local(f->path));
    if (!st || st->size != f->size) {
      plan->changed.push_back(f);
      continue;
    }
    if (!deep) {
      auto it = state.find(f->path);
      if (it != state.end() && it->second.hash == f->hash && it->second.size == f->size &&
          it->second.mtime == st->mtimeSec) {
        if (execDiffers(*st, *f)) plan->changed.push_back(f);
        continue;
      }
    }
    toHash.push_back(f);
  }

  // Hashing pass, one progress range over all of it.
  int64_t total = 0;
  for (const auto& f : toHash) total = saturatingAdd(total, f->size);
  int64_t done = 0;
  bool dirty = false;
  for (const auto& f : toHash) {
    const std::string path = local(f->path);
    std::string h = hashFile(path, done, total, cancel);
    if (h != f->hash) {
      plan->changed.push_back(f);
      continue;
    }
    auto st = lookUp(*fm, path);
    if (!st) {
      plan->changed.push_back(f);
      continue;
    }
    state[f->path] = Seen{std::move(h), f->size, st->mtimeSec};
    dirty = true;
    if (execDiffers(*st, *f)) plan->changed.push_back(f);
  }
  if (dirty) saveState(state);

  // Files of the installed build that the new one no longer has.
  std::shared_ptr<Manifest> old = installed();
  if (old) {
    std::unordered_set<std::string_view> paths;
    paths.reserve(m->files.size());
    for (const auto& f : m->files) paths.insert(f->path);
    for (const auto& o : old->files) {
      if (paths.count(o->path)) continue;
      bool exists = false;
      try {
        exists = fm->stat(local(o->path)).has_value();  // a dangling link does not count
      } catch (...) {
        exists = false;
      }
      if (exists) plan->obsolete.push_back(o->path);
    }
  }

  LocalChunks sources = localChunksFrom(*m, *plan, state, old.get());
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

LocalChunks Engine::localChunks(const Manifest& m, const Plan& p, const State& state) {
  std::shared_ptr<Manifest> old = installed();
  return localChunksFrom(m, p, state, old.get());
}

LocalChunks Engine::localChunksFrom(const Manifest& m, const Plan& p, const State& state,
                                    const Manifest* old) {
  LocalChunks sources;
  // `modeOnly`: f is in the plan, and its bytes serve only when its record
  // proves them and the plan holds it for its execute bit alone.
  auto add = [&](const FileEntry& f, const Manifest& man, bool modeOnly) {
    // A file whose chunks are all mapped already adds nothing, so its status
    // query is skipped: a quick check then costs two queries per file, not three.
    bool needed = false;
    for (const auto& c : f.chunks) {
      if (!sources.count(c.hash)) {
        needed = true;
        break;
      }
    }
    if (!needed) return;
    auto s = state.find(f.path);
    if (s == state.end() || s->second.hash != f.hash) return;
    const std::string path = local(f.path);
    auto st = lookUp(*fm, path);
    if (!st || st->size != f.size) return;
    if (s->second.mtime != st->mtimeSec) return;
    if (modeOnly && !execDiffers(*st, f)) return;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      int64_t offset = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(i), man.chunk, &offset)) return;
      // A manifest listing more chunks than the size covers claims bytes the
      // file does not have; such a chunk gets no (empty or negative) source.
      if (offset >= st->size) return;
      int64_t length = std::min(st->size - offset, man.chunk);
      sources.try_emplace(f.chunks[i].hash, Source{path, offset, length});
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

}  // namespace zv
