// Interrupted applies: cancelled while the workers run, or the process killed
// at an arbitrary file-system step. The next apply must finish the exact
// build, and the installed game must not change before the install phase.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <tuple>

#include "tests/engine/apply_fixture.h"

namespace zv::test {
namespace {

constexpr int64_t C = 16384;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// An old build and a new one sharing some chunks, one file going away. The
// new one has files at its top whose names the staging folder's own records
// could have had.
struct Builds {
  std::vector<TreeFile> oldFiles, newFiles;
  Builds() {
    const std::string big = noiseBytes(12 * C, 1);
    oldFiles = {{"bin/game", big, true},
                {"data/a.txt", textBytes(5 * C + 100, 2), false},
                {"data/obsolete.bin", noiseBytes(2 * C, 3), false}};
    newFiles = {{"bin/game", big.substr(0, 6 * C) + noiseBytes(6 * C, 4), true},
                {"data/a.txt", textBytes(5 * C + 100, 2), false},
                {"data/b.bin", noiseBytes(9 * C + 7, 5) + big.substr(0, C), false},
                {"data/empty", "", false},
                {"version.txt", textBytes(2 * C + 5, 6), false},
                {"done.txt", noiseBytes(3 * C, 7), false}};
  }
};

class InterruptTest : public ApplyFixture {
 protected:
  Builds builds;
  std::string oldText, newText;

  void SetUp() override {
    ApplyFixture::SetUp();
    oldText = publish(builds.oldFiles, C, "1");
    newText = publish(builds.newFiles, C, "2");
    // The same tree under a second prefix tells the requests of a later run
    // apart from any late log line of an earlier one.
    std::filesystem::create_directory_symlink(".", srv + "/again");
  }
};

TEST_F(InterruptTest, CancelThenResumeFetchesNothingPlacedAgain) {
  install(oldText);
  const FolderSnapshot oldGame = snapshot(root);

  auto e = engine();
  // A clock that leaps a second per reading lets every byte count report.
  auto t = std::make_shared<Engine::Clock::time_point>(Engine::Clock::now());
  e->now = [t] { return *t += std::chrono::seconds(1); };
  Cancel cancel;
  auto plan = e->check(Manifest::parse(newText), false, cancel);
  int64_t total = 0;
  e->onProgress = [&](const Progress& p) {
    if (p.phase == Phase::downloading && total == 0) total = p.total;
    if (p.phase == Phase::downloading && total > 0 && p.done >= total / 3) cancel.set();
  };
  EXPECT_THROW(e->apply(plan, cancel), CancellationError);
  EXPECT_EQ(snapshot(root), oldGame);

  const auto placed = lines(readFile(joinPath(joinPath(root, layout::stageDir), layout::doneFile)));
  ASSERT_FALSE(placed.empty());
  std::map<std::string, int64_t> partial;
  for (const auto& entry : std::filesystem::directory_iterator(joinPath(root, layout::partsDir)))
    partial[entry.path().filename().string()] = int64_t(entry.file_size());
  const auto chunks = chunksOf(newText);
  std::set<std::string> oldHashes;
  for (const auto& [h, c] : chunksOf(oldText)) oldHashes.insert(h);
  std::set<std::string> left;
  for (const auto& [h, c] : chunks)
    if (!oldHashes.count(h) && std::find(placed.begin(), placed.end(), h) == placed.end())
      left.insert(h);
  ASSERT_FALSE(left.empty()) << "cancelled too late to show anything";

  auto again = engine("/again");
  Cancel fresh;
  again->apply(again->check(Manifest::parse(newText), false, fresh), fresh);
  expectBuild(root, builds.newFiles, newText);

  // Only what was not placed is asked for again, a partial object from its end.
  using Request = std::tuple<std::string, int, int64_t>;  // path, status, bytes
  std::multiset<Request> want;
  for (const auto& h : left) {
    const int64_t have = partial.count(h) ? partial[h] : 0, stored = chunks.at(h).stored;
    if (have == stored) continue;  // complete on disk: verified, not fetched
    want.insert({"/again" + objectPath(h, chunks.at(h).codec), have > 0 ? 206 : 200, stored - have});
  }
  auto againRequests = [&] {
    std::multiset<Request> got;
    for (const auto& l : nginx->accessLog())
      if (l.path.rfind("/again/", 0) == 0) got.insert({l.path, l.status, l.bytes});
    return got;
  };
  auto got = againRequests();
  if (got.size() < want.size()) {
    nginx->waitForRequests(nginx->accessLog().size() + want.size() - got.size());
    got = againRequests();
  }
  EXPECT_EQ(got, want);
}

// Runs zv_apply_child on `root`; kills it with SIGKILL once it has announced
// `killAt` steps (or `killAt` steps after the install began, if `inInstall`).
struct ChildRun {
  bool killed = false;
  bool installBegan = false;
  int exitStatus = -1;
  size_t events = 0, eventsAfterInstall = 0;
};

ChildRun runChild(const std::string& server, const std::string& root, const std::string& manifest,
                  size_t killAt, bool inInstall) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const std::string exe = std::string(ZV_BINARY_DIR) + "/zv_apply_child";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(fds[1], 3) != 3) {
      ::_exit(126);
    }
    ::execl(exe.c_str(), exe.c_str(), server.c_str(), root.c_str(), manifest.c_str(), "3",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildRun r;
  char buf[4096];
  bool sentKill = false;
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'I') r.installBegan = true;
      ++r.events;
      if (r.installBegan) ++r.eventsAfterInstall;
      const size_t count = inInstall ? r.eventsAfterInstall : r.events;
      if (!sentKill && killAt > 0 && count >= killAt && (!inInstall || r.installBegan)) {
        ::kill(pid, SIGKILL);
        sentKill = true;
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  return r;
}

TEST_F(InterruptTest, KilledAnywhereFinishesTheExactBuild) {
  const std::string pristine = tmp / "pristine", game = root;
  root = pristine;
  install(oldText);
  root = game;
  const std::string manifestFile = tmp / "manifest.txt";
  writeFile(manifestFile, newText);
  auto copyOld = [&](const std::string& to) {
    std::filesystem::remove_all(to);
    const std::string cmd = "cp -a '" + pristine + "' '" + to + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };

  // One undisturbed run tells how many steps there are to choose from.
  copyOld(root);
  const ChildRun whole = runChild(nginx->baseUrl(), root, manifestFile, 0, false);
  ASSERT_EQ(whole.exitStatus, 0);
  ASSERT_TRUE(whole.installBegan);
  expectBuild(root, builds.newFiles, newText);
  const FolderSnapshot oldGame = snapshot(pristine);

  std::mt19937 rng(20240611);
  int kills = 0, killsBeforeInstall = 0, killsInInstall = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    copyOld(root);
    bool touched = false;  // an install phase has begun in this round
    const int attempts = 1 + int(rng() % 3);
    for (int a = 0; a < attempts; ++a) {
      const bool inInstall = round % 2 == 1 && a == attempts - 1;
      const size_t at = inInstall ? 1 + rng() % whole.eventsAfterInstall : 1 + rng() % whole.events;
      const ChildRun r = runChild(nginx->baseUrl(), root, manifestFile, at, inInstall);
      if (!r.killed) {
        ASSERT_EQ(r.exitStatus, 0);
        expectBuild(root, builds.newFiles, newText, /*exactState=*/false);
        break;
      }
      ++kills;
      touched = touched || r.installBegan;
      if (!touched) {
        ++killsBeforeInstall;
        // Not a byte, mode or time of the installed game has changed.
        ASSERT_EQ(snapshot(root), oldGame);
        ASSERT_EQ(readFile(joinPath(root, layout::installedFile)), oldText);
      } else {
        ++killsInInstall;
      }
    }
    const ChildRun last = runChild(nginx->baseUrl(), root, manifestFile, 0, false);
    ASSERT_EQ(last.exitStatus, 0);
    expectBuild(root, builds.newFiles, newText, /*exactState=*/false);
  }
  RecordProperty("killsBeforeInstall", killsBeforeInstall);
  RecordProperty("killsInInstall", killsInInstall);
  EXPECT_GE(kills, 20);
  EXPECT_GT(killsBeforeInstall, 0);
  EXPECT_GT(killsInInstall, 0);
}

}  // namespace
}  // namespace zv::test
