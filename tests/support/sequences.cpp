#include "tests/support/sequences.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/http.h"
#include "tests/support/build_tree.h"
#include "tests/support/durable_fs.h"
#include "tests/support/fault_server.h"
#include "tests/support/release_test_keys.h"

namespace zv::test::sim {

namespace {

const std::string kRoot = "/game";
using Items = std::map<std::string, DurableFs::Item>;

struct Build {
  std::string version;
  std::vector<TreeFile> files;
  PublishedTree tree;
  std::shared_ptr<Manifest> manifest;
};

// ---- The history of builds -------------------------------------------------

using Files = std::map<std::string, TreeFile>;

std::vector<Build> makeHistory(std::mt19937_64& rng, int64_t C, bool keyed) {
  auto seed = [&] { return static_cast<uint32_t>(rng()); };
  auto upTo = [&](int64_t n) { return static_cast<size_t>(rng() % static_cast<uint64_t>(n)); };
  Files f;
  auto put = [&](const std::string& path, std::string bytes, bool exec = false) {
    f[path] = TreeFile{path, std::move(bytes), exec};
  };
  put("Game.app/run", textBytes(1500 + upTo(2000), seed()), true);
  put("bin/tool", noiseBytes(upTo(5 * C), seed()), rng() % 2 == 0);
  put("data/a.bin", noiseBytes(500 + upTo(4 * C), seed()));
  put("data/b.txt", textBytes(upTo(6 * C), seed()));
  const bool subIsFile = rng() % 2 == 0;
  if (subIsFile) {
    put("data/sub", noiseBytes(upTo(3 * C), seed()));
  } else {
    put("data/sub/c.bin", noiseBytes(upTo(3 * C), seed()));
    put("data/sub/d.txt", textBytes(upTo(2 * C), seed()));
  }
  std::string big = noiseBytes(static_cast<size_t>(6 * C) + upTo(3 * C), seed());
  put("big.pak", big);
  // Whole chunks of the big file inside another: chunks shared between files.
  auto sharedOf = [&](const std::string& from) {
    const size_t k = upTo(std::max<int64_t>(1, static_cast<int64_t>(from.size()) / C - 1));
    return from.substr(k * static_cast<size_t>(C), static_cast<size_t>(2 * C)) + noiseBytes(upTo(C), seed());
  };
  put("shared.bin", sharedOf(big));
  if (rng() % 2) put("empty", "");
  if (rng() % 2) put("done.txt", textBytes(upTo(2 * C), seed()));

  const int count = 3 + static_cast<int>(rng() % 3);
  std::vector<Build> out;
  for (int b = 0; b < count; ++b) {
    if (b > 0) {
      Files next;
      for (auto& [path, file] : f) {
        TreeFile g = file;
        if (path == "big.pak") {
          // Grows and keeps its head; now and then its last chunk changes too.
          if (rng() % 3 == 0 && g.bytes.size() > static_cast<size_t>(C))
            g.bytes.resize(g.bytes.size() - static_cast<size_t>(C) / 2);
          g.bytes += noiseBytes(static_cast<size_t>(C) * (1 + upTo(3)), seed());
          next[path] = g;
          continue;
        }
        switch (rng() % 10) {
          case 0: g.bytes = (path.find(".txt") != std::string::npos ? textBytes : noiseBytes)(g.bytes.size(), seed()); break;
          case 1: g.bytes = noiseBytes(upTo(5 * C), seed()); break;
          case 2: g.exec = !g.exec; break;
          case 3:
            if (path != "Game.app/run") continue;  // removed
            break;
          case 4:
            if (path == "shared.bin") g.bytes = sharedOf(f["big.pak"].bytes);
            break;
          default: break;
        }
        next[path] = g;
      }
      // A file turns into a folder, or a folder into a file.
      if (rng() % 3 == 0) {
        if (next.count("data/sub")) {
          next.erase("data/sub");
          next["data/sub/c.bin"] = TreeFile{"data/sub/c.bin", noiseBytes(upTo(3 * C), seed()), false};
        } else {
          for (auto it = next.begin(); it != next.end();)
            it = it->first.rfind("data/sub/", 0) == 0 ? next.erase(it) : std::next(it);
          next["data/sub"] = TreeFile{"data/sub", noiseBytes(upTo(3 * C), seed()), false};
        }
      }
      if (rng() % 3 == 0) {
        const std::string p = "extra/" + std::to_string(b) + ".bin";
        next[p] = TreeFile{p, noiseBytes(upTo(3 * C), seed()), false};
      }
      if (rng() % 3 == 0 && next.count("data/a.bin"))
        next["data/copy.bin"] = TreeFile{"data/copy.bin", next["data/a.bin"].bytes, false};
      f = std::move(next);
    }
    Build build;
    build.version = std::to_string(b + 1);
    for (auto& [path, file] : f) build.files.push_back(file);
    TreeOptions o;
    o.version = build.version;
    o.title = build.version + ".0";
    o.run = "Game.app";
    build.tree = publishTree(build.files, C, o);
    if (keyed)
      build.tree.text = signManifest(build.tree.text, SigningKey::fromPem(releaseKeyPemA), b + 1,
                                     static_cast<int64_t>(::time(nullptr)) + 10 * 365 * 86400, releaseChannel());
    build.manifest = Manifest::parse(build.tree.text);
    out.push_back(std::move(build));
  }
  return out;
}

std::vector<std::string> lineList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string textAt(const Items& t, std::string_view rel) {
  auto it = t.find(std::string(rel));
  return it == t.end() || it->second.dir ? std::string() : it->second.bytes;
}

bool has(const Items& t, std::string_view rel) {
  auto it = t.find(std::string(rel));
  return it != t.end() && !it->second.dir;
}

int64_t chunkLen(const FileEntry& f, size_t k, int64_t C) {
  return std::min<int64_t>(f.size - static_cast<int64_t>(k) * C, C);
}

// ---- What the disk proves --------------------------------------------------

// Chunk hashes whose bytes the records on disk prove: listed in a staging
// folder's done.txt with every placement's bytes there, inside a file its
// manifest lists that was moved from it into the game, a complete object in
// the download folder, or inside a file that a state record and a manifest
// on disk vouch for. `t` is the game folder's tree. `falseClaims` gets the
// hashes that a done.txt or a record claims in a place that does not hold
// them: the apply reads that place first, and fetches the chunk.
std::set<std::string> proven(const Items& t, const Build& b, const std::map<std::string, std::string>& objects,
                             std::set<std::string>* falseClaims = nullptr) {
  std::set<std::string> out;
  auto claim = [&](const std::string& h, bool holds) {
    if (holds) {
      out.insert(h);
    } else if (falseClaims) {
      falseClaims->insert(h);
    }
  };
  auto holds = [&](const std::string& rel, int64_t off, int64_t len, std::string_view h) {
    auto it = t.find(rel);
    if (it == t.end() || it->second.dir) return false;
    const std::string& bytes = it->second.bytes;
    if (off + len > static_cast<int64_t>(bytes.size())) return false;
    return Engine::sha256(std::string_view(bytes).substr(static_cast<size_t>(off), static_cast<size_t>(len))) == h;
  };

  // Staging folders. One of another release is set aside, replacing an
  // earlier one set aside; without its manifest it is deleted.
  const std::string newStage(layout::stageDir), aside(layout::asideDir);
  const std::string newVersion = joinPath(newStage, layout::versionFile);
  const bool newThere = t.count(newStage) != 0;
  const bool newIsThis = newThere && has(t, newVersion) && textAt(t, newVersion) == b.version;
  const bool newSetAside = newThere && !newIsThis && has(t, joinPath(newStage, layout::stagedManifestFile));
  std::vector<std::string> stages;
  if (newIsThis || newSetAside) stages.push_back(newStage);
  if (!newSetAside && has(t, joinPath(aside, layout::stagedManifestFile))) stages.push_back(aside);
  for (const auto& stage : stages) {
    std::shared_ptr<Manifest> m;
    if (stage == newStage && newIsThis) {
      m = b.manifest;
    } else {
      try {
        m = Manifest::parse(textAt(t, joinPath(stage, layout::stagedManifestFile)));
      } catch (...) {
        continue;
      }
      if (!m || m->chunk < 1) continue;
    }
    const auto listed = lineList(textAt(t, joinPath(stage, layout::doneFile)));
    const std::set<std::string> done(listed.begin(), listed.end());
    std::map<std::string, bool> all;  // hash -> every placement holds it
    for (const auto& f : m->files) {
      const std::string rel = stage + "/" + std::string(f->path);
      auto it = t.find(rel);
      const bool sized = it != t.end() && !it->second.dir && static_cast<int64_t>(it->second.bytes.size()) == f->size;
      // A staged file that is gone was moved into the game, complete, by an
      // install cut short among its moves: the apply reads every chunk of
      // the file of its size there.
      bool moved = false;
      std::string from = rel;
      if (!sized && !(stage == newStage && newIsThis)) {
        auto in = t.find(std::string(f->path));
        moved = in != t.end() && !in->second.dir && static_cast<int64_t>(in->second.bytes.size()) == f->size;
        from = std::string(f->path);
      }
      for (size_t k = 0; k < f->chunks.size(); ++k) {
        const std::string h(f->chunks[k].hash);
        if (!moved && !done.count(h)) continue;
        const bool ok = (sized || moved) && holds(from, static_cast<int64_t>(k) * m->chunk, chunkLen(*f, k, m->chunk), h);
        auto [at, fresh] = all.emplace(h, ok);
        if (!fresh) at->second = at->second && ok;
      }
    }
    for (const auto& [h, ok] : all) claim(h, ok);
  }

  // Complete objects in the download folder.
  for (const auto& f : b.manifest->files)
    for (const auto& c : f->chunks) {
      const std::string rel = joinPath(layout::partsDir, c.hash);
      auto obj = objects.find(objectPath(c.hash, c.codec));
      if (obj != objects.end() && has(t, rel) && textAt(t, rel) == obj->second) out.insert(std::string(c.hash));
    }

  // Local sources, as the apply finds them: the first place listed for a
  // chunk is the one read (and verified), files of the build that already
  // hold their bytes first, then the installed build's files that their
  // records vouch for, even where the new build replaces them.
  std::map<std::string, bool> first;  // hash -> its first source holds it
  for (const auto& f : b.manifest->files) {
    auto it = t.find(std::string(f->path));
    if (it == t.end() || it->second.dir || Engine::sha256(it->second.bytes) != f->hash) continue;
    for (const auto& c : f->chunks) first.emplace(std::string(c.hash), true);
  }
  const State state(textAt(t, layout::stateFile));
  std::shared_ptr<Manifest> old;
  try {
    old = Manifest::parse(textAt(t, layout::installedFile));
  } catch (...) {
  }
  if (old && old->chunk >= 1)
    for (const auto& f : old->files) {
      const Seen* seen = state.find(f->path);
      const std::string rel(f->path);
      auto it = t.find(rel);
      if (!seen || seen->hash != f->hash || it == t.end() || it->second.dir ||
          static_cast<int64_t>(it->second.bytes.size()) != f->size || it->second.mtime != seen->mtime)
        continue;
      for (size_t k = 0; k < f->chunks.size(); ++k)
        first.emplace(std::string(f->chunks[k].hash),
                      holds(rel, static_cast<int64_t>(k) * old->chunk, chunkLen(*f, k, old->chunk), f->chunks[k].hash));
    }
  for (const auto& [h, ok] : first) claim(h, ok);
  return out;
}

// ---- One sequence ----------------------------------------------------------

struct RunOutcome {
  bool ok = false, died = false, cancelled = false, timedOut = false, checked = false;
  std::string error;
  int64_t steps = 0, fetched = 0, hashed = 0;
  // Object requests the server read after the run's Ctrl-C was set.
  int64_t afterCancel = 0;
  std::vector<std::string> objects;  // fetched, by the first digits of their hash
  // Damaged files that had the build's size when the run began: the ones a
  // deep check reads. Its apply may move another file in before a cut brings
  // the damaged one back, so the tree after the run cannot tell.
  std::set<std::string> damagedOfBuildSize;
  std::string summary() const {
    std::string s = ok ? "ready" : died ? "died" : cancelled ? "cancelled" : timedOut ? "timed out" : "failed: " + error;
    return s + " (" + std::to_string(steps) + " steps, fetched " + std::to_string(fetched) + " B, hashed " +
           std::to_string(hashed) + " B)";
  }
};

struct Broken {
  std::string invariant, detail;
};

class Sequence {
 public:
  Sequence(uint64_t seed, const Settings& s, Tally& tally)
      : seed_(seed), s_(s), tally_(tally), rng_(seed), fs_(std::make_shared<DurableFs>()) {
    builds_ = makeHistory(rng_, s_.chunk, s_.keyed);
    for (const auto& b : builds_)
      for (const auto& [path, bytes] : b.tree.objects) objects_[path] = bytes;
    for (const auto& [path, bytes] : objects_) server_.put(path, bytes);
    publish(0);
    std::string line = "builds:";
    for (const auto& b : builds_) line += " v" + b.version + "(" + std::to_string(b.files.size()) + " files)";
    lines_.push_back(line);
  }

  Result run() {
    Result r;
    auto fail = [&](const Broken& b) {
      r.held = false;
      r.invariant = b.invariant;
      r.detail = b.detail;
      r.lines = lines_;
      ++tally_.broken[b.invariant];
    };
    // An honest first install from nothing.
    if (auto b = checkAll({})) {
      fail(*b);
      return r;
    }
    const int ops = s_.minOps + static_cast<int>(rng_() % static_cast<uint64_t>(s_.maxOps - s_.minOps + 1));
    for (int i = 0; i < ops; ++i) {
      ++tally_.operations;
      clock_ += 1 + static_cast<int64_t>(rng_() % 100);
      fs_->setClock(clock_);
      // Time passes between operations now and then: the system writes back.
      if (rng_() % 2) {
        fs_->settle();
        // Damage that another file has replaced on the disk cannot come back.
        const Items t = fs_->items(kRoot);
        for (auto it = damaged_.begin(); it != damaged_.end();)
          it = textAt(t, it->first) == it->second ? std::next(it) : damaged_.erase(it);
      }
      Op op = operate();
      ++tally_.byKind[op.kind];
      lines_.push_back(std::to_string(i + 1) + ". " + op.line);
      if (auto b = checkAll(op)) {
        fail(*b);
        return r;
      }
    }
    r.lines = lines_;
    return r;
  }

 private:
  struct Op {
    std::string kind, line;
    bool timedOut = false;
    bool cutMidRun = false;      // a cut while a run worked
    bool cutAfterReady = false;  // a cut right after a run that finished
    bool rolledBack = false;     // an older release was taken
    int64_t afterCancel = -1;    // object requests the server read after a Ctrl-C was set
    const Build* runBuild = nullptr;
  };

  const Build& current() const { return builds_[current_]; }

  void publish(size_t b) {
    current_ = b;
    server_.put("/" + std::string(layout::manifestFile), current().tree.text);
  }

  void cleanObjects(const std::set<std::string>& paths) {
    for (const auto& p : paths) server_.put(p, objects_.at(p));
  }

  int64_t fetchedSince(size_t from, std::vector<std::string>* which = nullptr) const {
    const auto reqs = server_.requests();
    int64_t bytes = 0;
    for (size_t i = from; i < reqs.size(); ++i) {
      auto obj = objects_.find(reqs[i].path);
      if (obj == objects_.end()) continue;
      if (which) which->push_back(reqs[i].path.substr(reqs[i].path.rfind('/') + 1, 8));
      int64_t start = 0;
      const std::string range = reqs[i].header("range");
      if (range.rfind("bytes=", 0) == 0) start = std::atoll(range.c_str() + 6);
      bytes += std::max<int64_t>(0, static_cast<int64_t>(obj->second.size()) - start);
    }
    return bytes;
  }

  // One update run as the launcher makes it, on f; `arm` may set a kill,
  // cut or Ctrl-C.
  // `tune` changes the engine's settings for this run, `within` (when not
  // zero) the time it may take.
  RunOutcome runOn(const std::shared_ptr<DurableFs>& f, bool deep, int64_t cancelAt = 0,
                   const std::function<void(Engine&)>& tune = {}, std::chrono::milliseconds within = {}) {
    ++tally_.runs;
    RunOutcome out;
    for (const auto& file : current().files)
      if (damaged_.count(file.path))
        if (auto item = f->item(kRoot + "/" + file.path); item && !item->dir && item->bytes.size() == file.bytes.size())
          out.damagedOfBuildSize.insert(file.path);
    // Requests of an earlier run that the server read only now are not this run's.
    server_.waitUntilQuiet();
    const size_t before = server_.requests().size();
    Engine e(server_.url(), kRoot);
    e.fm = f;
    e.sleep = [](double) {};
    e.signsApplications = false;
    if (s_.configure) s_.configure(e);
    if (tune) tune(e);
    std::mutex hashLock;
    int64_t hashed = 0;
    e.onProgress = [&](const Progress& p) {
      if (p.phase != Phase::hashing) return;
      std::lock_guard hold(hashLock);
      hashed = std::max(hashed, p.total);
    };
    Cancel cancel;
    const int64_t limit = s_.stepLimit;
    bool overLimit = false;
    std::atomic<size_t> readAtCancel{SIZE_MAX};
    f->onStep([&, cancelAt, limit](int64_t step) {
      if (step == cancelAt) {
        cancel.set();
        readAtCancel = server_.requestCount();
      }
      if (step > limit) overLimit = true;
      return step > limit;
    });
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, timedOut = false;
    std::thread watchdog([&] {
      std::unique_lock hold(m);
      if (!cv.wait_for(hold, within.count() > 0 ? within : std::chrono::milliseconds(s_.runLimit),
                       [&] { return finished; })) {
        timedOut = true;
        cancel.set();
        f->killNow();
      }
    });
    try {
      (void)e.installed();
      auto manifest = e.fetchManifest();
      auto plan = e.check(manifest, deep, cancel);
      // A check that ran on after the process died saw nothing.
      out.checked = !f->dead();
      if (plan->nothing()) {
        e.recordInstalled(*manifest);
      } else {
        e.apply(plan, cancel);
        e.prepareApp(*manifest);
      }
      out.ok = true;
    } catch (const DurableFs::Died&) {
      out.died = true;
    } catch (const CancellationError&) {
      out.cancelled = true;
    } catch (const std::exception& x) {
      out.error = x.what();
    }
    {
      std::lock_guard hold(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    f->onStep(nullptr);
    out.timedOut = timedOut || overLimit;
    out.steps = f->steps();
    if (readAtCancel != SIZE_MAX) {
      server_.waitUntilQuiet();  // what the run sent is all read
      std::vector<std::string> late;
      fetchedSince(readAtCancel, &late);
      out.afterCancel = static_cast<int64_t>(late.size());
    }
    out.fetched = fetchedSince(before, &out.objects);
    out.hashed = hashed;
    return out;
  }

  static const char* modeName(DurableFs::CutMode m) {
    switch (m) {
      case DurableFs::CutMode::lose: return "lose";
      case DurableFs::CutMode::prefix: return "prefix";
      case DurableFs::CutMode::zeros: return "zeros";
    }
    return "?";
  }

  Op operate() {
    fs_->restart();  // every operation is a new launcher process
    Op op;
    if (s_.keyed && verified_ > 1 && rng_() % 5 == 0) return replayOlder();
    const bool deep = rng_() % 4 == 0;
    const int64_t estimate = std::max<int64_t>(20, lastSteps_ + lastSteps_ / 5);
    const bool canPublish = current_ + 1 < builds_.size();
    switch (rng_() % 15) {
      case 0:
      case 1: {
        op.kind = deep ? "verify" : "run";
        RunOutcome r = runOn(fs_, deep);
        afterRun(r, deep);
        op.timedOut = r.timedOut;
        op.line = op.kind + " v" + current().version + ": " + r.summary();
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5:
      case 11: {  // killed, cut or stopped with Ctrl-C at a counted step
        const int how = static_cast<int>(rng_() % 3);
        const int64_t at = 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(estimate + 1));
        const auto mode = static_cast<DurableFs::CutMode>(rng_() % 3);
        const uint64_t cutSeed = rng_();
        const bool publishToo = canPublish && rng_() % 3 == 0;
        op.kind = how == 0 ? "kill" : how == 1 ? "cut" : "ctrl-c";
        op.runBuild = &current();
        if (how == 1) {
          // Claims on the disk before the run that it did not prove then
          // (lines a cut or damage made stale) are no loss of this cut,
          // unless the run placed the chunk again.
          const Items before = fs_->items(kRoot);
          const auto lines = lineList(textAt(before, joinPath(layout::stageDir, layout::doneFile)));
          const auto kept = proven(before, current(), objects_);
          staleBeforeRun_.clear();
          for (const auto& h : lines)
            if (!kept.count(h)) ++staleBeforeRun_[h];
        }
        if (how == 0) fs_->killAt(at);
        if (how == 1) fs_->cutAt(at, mode, cutSeed);
        fs_->keepTrace(true);
        RunOutcome r = runOn(fs_, deep, how == 2 ? at : 0);
        fs_->keepTrace(false);
        trace_ = fs_->trace();
        const bool fired = fs_->fired();
        std::string what = op.kind + (deep ? " deep" : "") + " v" + current().version + " at step " +
                           std::to_string(at) + " of ~" + std::to_string(estimate);
        if (how == 1) {
          ++tally_.cuts;
          what += std::string(" (") + modeName(mode) + ")";
          if (!fired) {
            fs_->cutNow(mode, cutSeed);
            op.cutAfterReady = r.ok;
            what += ", after the run";
          } else {
            op.cutMidRun = true;
          }
        } else if (how == 0 && fired) {
          ++tally_.kills;
        } else if (how == 2 && r.cancelled) {
          ++tally_.cancels;
        }
        if (how == 2) op.afterCancel = r.afterCancel;
        afterRun(r, deep);
        fs_->restart();
        if (op.cutMidRun) placedBeforeCut_ = lineList(textAt(*fs_->beforeCut(kRoot), joinPath(layout::stageDir, layout::doneFile)));
        what += ": " + r.summary();
        if (publishToo) {
          publish(current_ + 1);
          what += "; v" + current().version + " published";
        }
        op.timedOut = r.timedOut;
        op.line = what;
        break;
      }
      case 6:
        if (canPublish) {
          publish(current_ + 1);
          op.kind = "publish";
          op.line = "publish v" + current().version;
          break;
        }
        [[fallthrough]];
      case 7:
      case 8: {  // damage in place: same size, same mtime
        op.kind = "damage";
        const Items t = fs_->items(kRoot);
        std::vector<const TreeFile*> there;
        for (const auto& f : current().files)
          if (!f.bytes.empty() && textAt(t, f.path) == f.bytes) there.push_back(&f);
        if (there.empty()) {
          op.line = "damage: nothing installed to damage";
          break;
        }
        const TreeFile& f = *there[rng_() % there.size()];
        const int64_t at = static_cast<int64_t>(rng_() % f.bytes.size());
        std::string b(1, static_cast<char>(f.bytes[static_cast<size_t>(at)] ^ 0x5a));
        fs_->overwrite(kRoot + "/" + f.path, at, b);
        damaged_[f.path] = fs_->item(kRoot + "/" + f.path)->bytes;
        everDamaged_[f.path].insert(damaged_[f.path]);
        op.line = "damage " + f.path + " at byte " + std::to_string(at);
        break;
      }
      case 9:
      case 10: {
        // Never both: with neither record nothing tells the launcher's
        // files from the player's, and a file of an old build may stay.
        const bool state = lostState_ ? true : lostInstalled_ ? false : rng_() % 2 == 0;
        (state ? lostState_ : lostInstalled_) = true;
        op.kind = state ? "lose state.txt" : "lose installed.txt";
        fs_->erase(joinPath(kRoot, state ? layout::stateFile : layout::installedFile));
        op.line = "delete " + std::string(state ? "state.txt" : "installed.txt");
        break;
      }
      default: {  // server faults on some of the build's objects
        if (rng_() % 8 == 0) return allTrickle();
        op.kind = "server faults";
        std::vector<std::string> paths;
        for (const auto& [p, bytes] : current().tree.objects) paths.push_back(p);
        std::set<std::string> faulted;
        std::string what = "run v" + current().version + " with faults:";
        const int n = 1 + static_cast<int>(rng_() % 4);
        for (int i = 0; i < n && !paths.empty(); ++i) {
          const std::string& p = paths[rng_() % paths.size()];
          const std::string& bytes = objects_.at(p);
          const auto size = static_cast<int64_t>(bytes.size());
          std::vector<Fault> faults;
          std::string name;
          switch (rng_() % 5) {
            case 0: {
              const int burst = 1 + static_cast<int>(rng_() % 4);
              for (int k = 0; k < burst; ++k) faults.push_back(Fault{.status = 500 + static_cast<int>(rng_() % 4)});
              name = std::to_string(burst) + "x5xx";
              break;
            }
            case 1: faults.push_back(Fault{.closeAfter = size / 2}); name = "truncated"; break;
            case 2: {
              std::string junk = noiseBytes(bytes.size(), static_cast<uint32_t>(rng_()));
              faults.push_back(Fault{.body = junk});
              name = "corrupt";
              break;
            }
            case 3:
              faults.push_back(Fault{.drip = std::chrono::milliseconds(1),
                                     .dripBytes = std::max<size_t>(64, bytes.size() / 4)});
              name = "trickle";
              break;
            default:  // fails every attempt: the run ends with its error
              for (int k = 0; k < 8; ++k) faults.push_back(Fault{.status = 503});
              name = "5xx always";
              break;
          }
          faults.push_back(Fault{});
          server_.put(p, bytes, faults);
          faulted.insert(p);
          what += " " + name;
        }
        RunOutcome r = runOn(fs_, false);
        cleanObjects(faulted);
        afterRun(r, false);
        op.timedOut = r.timedOut;
        op.line = what + ": " + r.summary();
        break;
      }
    }
    return op;
  }

  // Every object trickles, on every attempt, far below the low-speed limit
  // (its time shortened to a second): the server is too slow to update
  // from, and the run must end within a few of those seconds (I4), not go
  // through an object's six attempts.
  Op allTrickle() {
    Op op;
    op.kind = "all objects trickle";
    std::set<std::string> faulted;
    for (const auto& [p, bytes] : current().tree.objects) {
      std::vector<Fault> faults(8, Fault{.drip = std::chrono::milliseconds(50)});
      faults.push_back(Fault{});
      server_.put(p, objects_.at(p), faults);
      faulted.insert(p);
    }
    RunOutcome r = runOn(fs_, false, 0, [](Engine& e) { e.lowSpeedTime = 1; }, std::chrono::seconds(4));
    cleanObjects(faulted);
    afterRun(r, false);
    op.timedOut = r.timedOut;
    op.line = "run v" + current().version + " with every object trickling: " + r.summary();
    return op;
  }

  // An older signed release served again, as a hostile or careless server
  // would, to a launcher that verified a newer one and went on with it.
  Op replayOlder() {
    Op op;
    op.kind = "replay older";
    const Build& older = builds_[rng_() % static_cast<uint64_t>(verified_ - 1)];
    // Now and then installed.txt is lost first (never with the state, as
    // for the other losses), so only the floor's own record stands.
    std::string lost;
    if (rng_() % 2 && !lostState_) {
      fs_->erase(joinPath(kRoot, layout::installedFile));
      lostInstalled_ = true;
      lost = "delete installed.txt, ";
    }
    server_.put("/" + std::string(layout::manifestFile), older.tree.text);
    const std::string installedBefore = textAt(fs_->items(kRoot), layout::installedFile);
    const RunOutcome r = runOn(fs_, false);
    publish(current_);
    op.line = lost + "serve v" + older.version + " again (v" + std::to_string(verified_) + " verified): " + r.summary();
    if (r.ok || !r.objects.empty() || r.error != LauncherError::rollback(sequenceOf(older.tree.text)).what() ||
        textAt(fs_->items(kRoot), layout::installedFile) != installedBefore)
      op.rolledBack = true;
    op.timedOut = r.timedOut;
    return op;
  }

  void afterRun(const RunOutcome& r, bool deep) {
    // A run that verified the current release and went on with it (asked
    // for an object, or found nothing to do) has made its floor durable.
    if (s_.keyed && (r.ok || !r.objects.empty())) verified_ = std::max(verified_, static_cast<int64_t>(current_) + 1);
    // A run that ended ready wrote both records again.
    if (r.ok) lostState_ = lostInstalled_ = false;
    // A deep check that finished has seen every damaged file of the build's
    // size; one of another size it replaces without reading.
    if (deep && r.checked)
      for (const auto& path : r.damagedOfBuildSize) damaged_.erase(path);
  }

  // I2 on a tree: the records that match a file's size and mtime hold its bytes.
  std::optional<Broken> records(const Items& t, bool exempt) const {
    const State state(textAt(t, layout::stateFile));
    std::optional<Broken> out;
    state.forEach([&](std::string_view path, const Seen& seen) {
      if (out) return;
      auto it = t.find(std::string(path));
      if (it == t.end() || it->second.dir) return;
      const auto& item = it->second;
      if (static_cast<int64_t>(item.bytes.size()) != seen.size || item.mtime != seen.mtime) return;
      if (Engine::sha256(item.bytes) == seen.hash) return;
      if (exempt) {
        auto d = damaged_.find(std::string(path));
        if (d != damaged_.end() && d->second == item.bytes) return;
      }
      out = Broken{"I2", "the record of " + std::string(path) + " vouches for bytes that differ (recorded " +
                             std::string(seen.hash.substr(0, 8)) + ", the file holds " +
                             Engine::sha256(item.bytes).substr(0, 8) + ")"};
    });
    return out;
  }

  // The folder as the honest run found it: every item with the builds whose
  // file it is, and the records, so that a failure can be read without a replay.
  std::string describe(const Items& t) const {
    auto versionOf = [&](const std::string& rel) {
      const std::string text = textAt(t, rel);
      if (text.empty()) return std::string(has(t, rel) ? "empty" : "none");
      const size_t v = text.find("V ");
      return v == std::string::npos ? std::string("?") : "v" + text.substr(v + 2, text.find('\n', v) - v - 2);
    };
    std::string out = "    the folder before the honest run:\n";
    for (const auto& [rel, item] : t) {
      if (rel.substr(0, rel.find('/')) == layout::zvDir) continue;
      out += "      " + rel + (item.dir ? "/" : " (" + std::to_string(item.bytes.size()) + " B, " +
                                                   std::to_string(item.mode) + ")");
      for (const auto& b : builds_)
        for (const auto& f : b.files)
          if (f.path == rel && !item.dir && f.bytes == item.bytes) out += " =v" + b.version;
      out += "\n";
    }
    const State state(textAt(t, layout::stateFile));
    std::string recorded;
    state.forEach([&](std::string_view path, const Seen&) { recorded += " " + std::string(path); });
    out += "      installed.txt: " + versionOf(std::string(layout::installedFile)) + "; state:" + recorded + "\n";
    const std::string stage(layout::stageDir), aside(layout::asideDir);
    out += "      " + stage + ": " + std::string(t.count(stage) ? "version " + textAt(t, joinPath(stage, layout::versionFile)) +
                                                            ", manifest " + versionOf(joinPath(stage, layout::stagedManifestFile))
                                                           : "none");
    out += "; " + aside + ": " + std::string(t.count(aside) ? "manifest " + versionOf(joinPath(aside, layout::stagedManifestFile))
                                                              : "none") + "\n";
    return out;
  }

  // A file damaged in place that no record on the disk claims (installed.txt
  // does not list it, no state record has its size and time; an install cut
  // short before it recorded anything put it there): it is no build's file,
  // and nothing tells it from a player's own, which a newer build that
  // drops the path must leave alone.
  bool unclaimedDamage(const Items& t, const std::string& rel, const std::string& bytes) const {
    auto d = everDamaged_.find(rel);
    if (d == everDamaged_.end() || !d->second.count(bytes)) return false;
    std::shared_ptr<Manifest> installed;
    try {
      installed = Manifest::parse(textAt(t, layout::installedFile));
    } catch (...) {
    }
    if (installed)
      for (const auto& f : installed->files)
        if (f->path == rel) return false;
    const State state(textAt(t, layout::stateFile));
    const Seen* seen = state.find(rel);
    auto it = t.find(rel);
    return !seen || it == t.end() || seen->size != static_cast<int64_t>(it->second.bytes.size()) ||
           seen->mtime != it->second.mtime;
  }

  // A folder where the current build has a file, holding such a file, or
  // such a file where the build has a folder: the engine leaves it, and the
  // install fails, as it does for a folder of saved games.
  bool foreignItemInTheWay(const Items& t) const {
    for (const auto& f : current().files) {
      for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
        const std::string folder = f.path.substr(0, slash);
        auto at = t.find(folder);
        if (at != t.end() && !at->second.dir && unclaimedDamage(t, folder, at->second.bytes)) return true;
      }
      auto it = t.find(f.path);
      if (it == t.end() || !it->second.dir) continue;
      for (auto in = t.lower_bound(f.path + "/"); in != t.end() && in->first.rfind(f.path + "/", 0) == 0; ++in)
        if (!in->second.dir && unclaimedDamage(t, in->first, in->second.bytes)) return true;
    }
    return false;
  }

  // The failed object attempts the honest run logged: a transfer cut short
  // and tried again is counted twice here, whatever the server had sent.
  static std::string attemptsLogged(const Items& before, const Items& after) {
    std::string out;
    const auto earlier = lineList(textAt(before, layout::logFile)).size();
    const auto lines = lineList(textAt(after, layout::logFile));
    for (size_t i = earlier; i < lines.size(); ++i)
      if (lines[i].find(" attempt ") != std::string::npos) out += "\n      " + lines[i];
    return out.empty() ? out : "\n    failed attempts:" + out;
  }

  std::optional<Broken> checkAll(const Op& op) {
    if (op.timedOut) return Broken{"I4", "a run did not end within its bounds"};
    // I6: over HTTP/1.1 a connection carries one request at a time, so at
    // most one request a connection can have been on its way already.
    if (op.afterCancel > http::Pool::maxConnections)
      return Broken{"I6", std::to_string(op.afterCancel) + " object requests reached the server after Ctrl-C (at most " +
                              std::to_string(http::Pool::maxConnections) + " were on their way, one a connection)"};
    const Items t = fs_->items(kRoot);
    if (s_.keyed) {
      // Installed during this operation, older than a release verified before it.
      const std::string installed = textAt(t, layout::installedFile);
      if (op.rolledBack || (!installed.empty() && installed != lastInstalled_ && sequenceOf(installed) < verifiedBefore_))
        return Broken{"I5", "release " + std::to_string(sequenceOf(installed)) + " is installed, or an older one was " +
                                "not refused, after release " + std::to_string(verifiedBefore_) + " was verified"};
      lastInstalled_ = installed;
      verifiedBefore_ = verified_;
    }
    if (auto b = records(t, true))
      return Broken{b->invariant, b->detail + "\n" + describe(t) + (op.cutMidRun ? traceTail() : std::string())};

    std::map<std::string, std::pair<int64_t, int64_t>> chunkSizes;  // hash -> (plain, stored)
    for (const auto& f : current().manifest->files)
      for (size_t k = 0; k < f->chunks.size(); ++k)
        chunkSizes[std::string(f->chunks[k].hash)] = {chunkLen(*f, k, current().manifest->chunk), f->chunks[k].stored};

    // I3a: at a cut, placed work the disk does not prove.
    if (op.cutMidRun && op.runBuild) {
      const auto kept = proven(t, *op.runBuild, objects_);
      std::map<std::string, int64_t> plain;
      for (const auto& f : op.runBuild->manifest->files)
        for (size_t k = 0; k < f->chunks.size(); ++k)
          plain[std::string(f->chunks[k].hash)] = chunkLen(*f, k, op.runBuild->manifest->chunk);
      int64_t lost = 0;
      std::set<std::string> counted;
      std::string which;
      std::map<std::string, int> listed;
      for (const auto& h : placedBeforeCut_) ++listed[h];
      auto stale = [&](const std::string& h) {
        auto it = staleBeforeRun_.find(h);
        return it != staleBeforeRun_.end() && listed[h] <= it->second;
      };
      for (const auto& h : placedBeforeCut_)
        if (!kept.count(h) && !stale(h) && plain.count(h) && counted.insert(h).second) {
          lost += plain[h];
          which += " " + h.substr(0, 8);
        }
      const int64_t bound = s_.checkpointBytes + 4 * s_.chunk;
      if (lost > bound)
        return Broken{"I3", "a cut lost " + std::to_string(lost) + " placed bytes the disk does not prove (bound " +
                                std::to_string(bound) + "; lost:" + which + ")\n" + traceTail()};
    }

    // I1: an honest run, on a copy, so the sequence goes on from here.
    std::string missing;
    std::set<std::string> falseClaims;
    const auto kept = proven(t, current(), objects_, &falseClaims);
    // A deep run also reads the files at the build's paths that have its
    // sizes but not its bytes (damage in place) for the chunks still at
    // their place there, and for those the installed build had there,
    // unless another place claims them first.
    std::set<std::string> inPlace;
    for (const auto& h : kept)
      if (!falseClaims.count(h)) inPlace.insert(h);
    for (const auto& f : current().manifest->files) {
      auto it = t.find(std::string(f->path));
      if (it == t.end() || it->second.dir || static_cast<int64_t>(it->second.bytes.size()) != f->size) continue;
      for (size_t k = 0; k < f->chunks.size(); ++k) {
        const std::string h(f->chunks[k].hash);
        const auto at = static_cast<size_t>(static_cast<int64_t>(k) * current().manifest->chunk);
        if (!falseClaims.count(h) &&
            Engine::sha256(std::string_view(it->second.bytes).substr(at, static_cast<size_t>(chunkLen(*f, k, current().manifest->chunk)))) == h)
          inPlace.insert(h);
      }
    }
    const auto allowedWith = [&](const std::set<std::string>& kept, std::string& missing) {
      std::set<std::string> partialsCounted;
      int64_t bytes = 0;
      for (const auto& [h, sizes] : chunkSizes)
        if (!kept.count(h)) {
          bytes += sizes.second;
          missing += " " + h.substr(0, 8);
        }
      // A partial object is resumed from its end, and only the whole object
      // can be verified: one whose bytes are not the object's start (a power
      // cut left zeros, as XFS shows, where its last writes went) costs the
      // resumed rest once more before the whole object is fetched again.
      // Nothing on the disk tells such a file from a good one, so that is
      // work the disk lost, as the in-flight objects of a checkpoint are.
      for (const auto& f : current().manifest->files)
        for (const auto& c : f->chunks) {
          const std::string h(c.hash);
          const std::string partPath = joinPath(layout::partsDir, h);
          if (kept.count(h) || !has(t, partPath)) continue;
          const std::string& part = t.at(partPath).bytes;
          const std::string& whole = objects_.at(objectPath(c.hash, c.codec));
          if (!part.empty() && part.size() < whole.size() && whole.compare(0, part.size(), part) != 0 &&
              partialsCounted.insert(h).second)
            bytes += static_cast<int64_t>(whole.size() - part.size());
        }
      return bytes;
    };
    const int64_t allowed = allowedWith(kept, missing);
    std::string missingInPlace;
    const int64_t allowedDeep = allowedWith(inPlace, missingInPlace);
    auto copy = fs_->clone();
    copy->restart();
    const bool deep = !damaged_.empty();
    const RunOutcome honest = runOn(copy, deep);
    lastSteps_ = honest.steps;
    if (honest.timedOut) return Broken{"I4", "the honest run did not end within its bounds"};
    if (!honest.ok && foreignItemInTheWay(t)) return std::nullopt;
    if (!honest.ok)
      return Broken{"I1", std::string("the honest ") + (deep ? "deep " : "") + "run ended " + honest.summary() +
                              "\n" + describe(t)};
    const Items after = copy->items(kRoot);
    for (const auto& f : current().files) {
      auto it = after.find(f.path);
      if (it == after.end() || it->second.dir) return Broken{"I1", f.path + " is missing after the honest run"};
      if (it->second.bytes != f.bytes) return Broken{"I1", f.path + " holds other bytes after the honest run"};
      const uint32_t mode = f.exec ? 0755u : 0644u;
      if (it->second.mode != mode) return Broken{"I1", f.path + " has mode " + std::to_string(it->second.mode)};
    }
    std::set<std::string> want;
    for (const auto& f : current().files) want.insert(f.path);
    for (const auto& [rel, item] : after) {
      if (rel.substr(0, rel.find('/')) == layout::zvDir || item.dir) continue;
      if (!want.count(rel) && !unclaimedDamage(t, rel, item.bytes))
        return Broken{"I1", rel + " is left in the game folder after the honest run\n" + describe(t)};
    }
    if (textAt(after, layout::installedFile) != current().tree.text)
      return Broken{"I1", "installed.txt is not the current build's manifest after the honest run"};
    if (auto b = records(after, false)) return Broken{"I2", b->detail + " after the honest run"};

    // I3b, I3c: the honest run redid only what the disk did not prove. With
    // damage no check has seen, a record may still vouch for a damaged copy
    // that is read first; that chunk is then fetched, as it must be.
    std::string fetchedList;
    for (const auto& o : honest.objects) fetchedList += " " + o;
    if (!deep && honest.fetched > allowed)
      return Broken{"I3", "the honest run fetched " + std::to_string(honest.fetched) + " B where " +
                              std::to_string(allowed) + " B were not on disk (fetched:" + fetchedList +
                              "; not on disk:" + missing + ")" + attemptsLogged(t, after)};
    // A deep run redid only what is neither on the disk nor at its place
    // in a damaged file.
    if (deep && honest.fetched > allowedDeep)
      return Broken{"I3", "the honest deep run fetched " + std::to_string(honest.fetched) + " B where " +
                              std::to_string(allowedDeep) + " B were neither on disk nor in place (fetched:" +
                              fetchedList + "; missing:" + missingInPlace + ")" + attemptsLogged(t, after)};
    if (!deep && op.cutAfterReady && op.runBuild == &current() && (honest.fetched > 0 || honest.hashed > 0))
      return Broken{"I3", "after a cut that followed a finished run, the honest run fetched " +
                              std::to_string(honest.fetched) + " B and hashed " + std::to_string(honest.hashed) + " B"};
    return std::nullopt;
  }

  // The last steps of the interrupted run, where the kill or cut hit.
  std::string traceTail() const {
    std::string out = "    the run's last steps:\n";
    for (size_t i = trace_.size() > 60 ? trace_.size() - 60 : 0; i < trace_.size(); ++i)
      out += "      " + trace_[i] + "\n";
    return out;
  }

  uint64_t seed_;
  const Settings& s_;
  Tally& tally_;
  std::mt19937_64 rng_;
  std::shared_ptr<DurableFs> fs_;
  FaultServer server_;
  std::vector<Build> builds_;
  size_t current_ = 0;
  std::map<std::string, std::string> objects_;  // server path -> bytes, every build's
  std::map<std::string, std::string> damaged_;  // path -> damaged bytes no deep check has seen
  std::map<std::string, std::set<std::string>> everDamaged_;  // path -> every damage made there
  std::vector<std::string> placedBeforeCut_;
  std::map<std::string, int> staleBeforeRun_;  // lines of done.txt unproven when the cut run began
  std::vector<std::string> trace_;  // of the last run a kill, cut or Ctrl-C was set for
  bool lostState_ = false, lostInstalled_ = false;  // deleted, and no run since ended ready
  // Signed builds: the highest release number a run verified and went on
  // with, that number when the operation began, and installed.txt then.
  int64_t verified_ = 0, verifiedBefore_ = 0;
  std::string lastInstalled_;
  std::vector<std::string> lines_;
  int64_t clock_ = 1700000000;
  int64_t lastSteps_ = 0;
};

}  // namespace

void Tally::add(const Tally& o) {
  sequences += o.sequences;
  operations += o.operations;
  runs += o.runs;
  kills += o.kills;
  cuts += o.cuts;
  cancels += o.cancels;
  for (const auto& [k, v] : o.byKind) byKind[k] += v;
  for (const auto& [k, v] : o.broken) broken[k] += v;
}

std::string Tally::table() const {
  std::ostringstream out;
  auto row = [&](const std::string& name, int64_t v) {
    out << "  " << name << std::string(name.size() < 28 ? 28 - name.size() : 1, ' ') << v << "\n";
  };
  row("sequences", sequences);
  row("operations", operations);
  for (const auto& [k, v] : byKind) row("  " + k, v);
  row("engine runs (honest included)", runs);
  row("kills that hit", kills);
  row("power cuts", cuts);
  row("Ctrl-C that hit", cancels);
  int64_t failed = 0;
  for (const auto& [k, v] : broken) failed += v;
  row("sequences failed", failed);
  for (const char* inv : {"I1", "I2", "I3", "I4", "I5", "I6"}) row(std::string("  ") + inv + " broken", broken.count(inv) ? broken.at(inv) : 0);
  return out.str();
}

std::string Result::report(uint64_t seed) const {
  std::string out = "seed " + std::to_string(seed) + " (replay: ZV_SIM_SEED=" + std::to_string(seed) + ")\n";
  for (const auto& l : lines) out += "  " + l + "\n";
  if (!held) out += "  broken: " + invariant + ": " + detail + "\n";
  return out;
}

Result runSequence(uint64_t seed, const Settings& settings, Tally& tally) {
  ++tally.sequences;
  struct Keys {
    explicit Keys(bool on) : on(on) {
      if (on) setReleaseKeysForTests(std::string(releasePublicA));
    }
    ~Keys() {
      if (on) setReleaseKeysForTests(std::nullopt);
    }
    bool on;
  } keys(settings.keyed);
  Sequence s(seed, settings, tally);
  return s.run();
}

}  // namespace zv::test::sim
