// Shared by the apply, interruption and disk-full tests: a server folder
// behind a real nginx, a game folder, and exact checks of an installed build.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/build_tree.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"

namespace zv::test {

// Everything about one item of a folder that a write could change.
struct ItemSnapshot {
  char type = '?';  // f file, d folder, l link
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string content;  // file bytes or link target
  bool operator==(const ItemSnapshot&) const = default;
};
using FolderSnapshot = std::map<std::string, ItemSnapshot>;

// Every item below dir except `skip` (a first-level name), links not followed.
inline FolderSnapshot snapshot(const std::string& dir, const std::string& skip = std::string(layout::zvDir)) {
  FolderSnapshot out;
  namespace fs = std::filesystem;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ItemSnapshot s;
    s.mode = st.st_mode & 07777;
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      s.type = 'l';
      s.content = fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      s.type = 'd';
    } else {
      s.type = 'f';
      s.size = st.st_size;
      s.content = readFile(it->path().string());
    }
    out[rel] = s;
  }
  return out;
}

// Regular files below dir (outside .zv) with their bytes.
inline std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, s] : snapshot(dir))
    if (s.type == 'f') out[rel] = s.content;
  return out;
}

inline uint32_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The game folder holds exactly `files` with their permissions, the state
// vouches for each of them, installed.txt is the manifest text byte for byte
// and no work folder is left.
// With `exactState` false the state may also keep records of paths that are
// neither in the build nor on disk (a kill can leave those behind).
inline void expectBuild(const std::string& root, const std::vector<TreeFile>& files,
                        const std::string& manifestText, bool exactState = true) {
  std::map<std::string, std::string> want;
  for (const auto& f : files) want[f.path] = f.bytes;
  EXPECT_EQ(filesOf(root), want);
  Engine e("http://127.0.0.1:1", root);
  State state = e.loadState();
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(modeOf(root + "/" + f.path), f.exec ? 0755u : 0644u);
    auto st = e.stat(root + "/" + f.path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(state.count(f.path));
    EXPECT_EQ(state.at(f.path), (Seen{Engine::sha256(f.bytes), int64_t(f.bytes.size()), st->mtime}));
  }
  state.forEach([&](std::string_view view, const Seen&) {
    const std::string path(view);
    if (want.count(path)) return;
    EXPECT_FALSE(exactState) << "record of " << path;
    EXPECT_FALSE(exists(root + "/" + path)) << path;
  });
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), manifestText);
  EXPECT_FALSE(exists(joinPath(root, layout::stageDir)));
  EXPECT_FALSE(exists(joinPath(root, layout::partsDir)));
}

// Object paths of the distinct chunks of a manifest, by chunk hash.
inline std::map<std::string, ChunkRef> chunksOf(const std::string& manifestText) {
  std::map<std::string, ChunkRef> out;
  const auto m = Manifest::parse(manifestText);
  for (const auto& f : m->files)
    for (const auto& c : f->chunks) out[std::string(c.hash)] = c;
  return out;
}

class ApplyFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string srv = tmp / "srv";
  std::string root = tmp / "game";
  std::unique_ptr<Nginx> nginx;

  std::mutex reportsLock;
  std::vector<Progress> reports;

  void SetUp() override {
    std::filesystem::create_directories(srv);
    nginx = std::make_unique<Nginx>(srv);
  }

  std::string publish(const std::vector<TreeFile>& files, int64_t chunk, const std::string& version) {
    TreeOptions o;
    o.version = version;
    return buildTree(srv, files, chunk, o);
  }

  std::unique_ptr<Engine> engine(const std::string& serverSuffix = "") {
    auto e = std::make_unique<Engine>(nginx->baseUrl() + serverSuffix, root);
    e->sleep = [](double) {};
    e->onProgress = [this](const Progress& p) {
      std::lock_guard g(reportsLock);
      reports.push_back(p);
    };
    return e;
  }

  // Check, then apply what the check found.
  void install(const std::string& manifestText, Engine* with = nullptr) {
    std::unique_ptr<Engine> own;
    if (!with) with = (own = engine()).get();
    Cancel cancel;
    auto plan = with->check(Manifest::parse(manifestText), false, cancel);
    with->apply(plan, cancel);
  }

  // Check, then an apply cancelled once `percent` % of its download has
  // arrived: an install cut short.
  void cutShort(const std::string& manifestText, int percent) {
    auto e = engine();
    auto t = std::make_shared<Engine::Clock::time_point>(Engine::Clock::now());
    e->now = [t] { return *t += std::chrono::seconds(1); };  // every byte count reports
    Cancel cancel;
    e->onProgress = [&](const Progress& p) {
      if (p.phase == Phase::downloading && p.total > 0 && p.done >= p.total * percent / 100) cancel.set();
    };
    EXPECT_THROW(e->apply(e->check(Manifest::parse(manifestText), false, cancel), cancel), CancellationError);
  }

  // Object requests logged from line `from` on (waits until at least `expect` are there).
  std::vector<AccessLine> objectRequests(size_t from, size_t expect = 0) {
    auto lines = nginx->waitForRequests(from + expect);
    std::vector<AccessLine> out;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].path.rfind(test::serverPath(layout::objectsDir) + "/", 0) == 0) out.push_back(lines[i]);
    return out;
  }
  size_t requestCount() { return nginx->accessLog().size(); }

  static std::multiset<std::string> pathsOf(const std::vector<AccessLine>& lines) {
    std::multiset<std::string> out;
    for (const auto& l : lines) out.insert(l.path);
    return out;
  }
  static std::multiset<std::string> objectsFor(const std::map<std::string, ChunkRef>& chunks,
                                               const std::set<std::string>& hashes) {
    std::multiset<std::string> out;
    for (const auto& h : hashes) out.insert(objectPath(h, chunks.at(h).codec));
    return out;
  }
  Progress firstDownloading() {
    for (const auto& p : reports)
      if (p.phase == Phase::downloading) return p;
    return {};
  }
  std::string logText() {
    try {
      return readFile(joinPath(root, layout::logFile));
    } catch (...) {
      return "";
    }
  }
};

}  // namespace zv::test
