#include "app/game_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "app/model.h"
#include "tests/support/manual_main_thread.h"
#include "tests/support/threads.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::baselineThreadCount;
using test::ManualMainThread;
using test::TempDir;
using test::waitForThreadsToEnd;
using test::writeFile;
using Args = std::vector<std::string>;

TEST(GameStart, OpenerArguments) {
  EXPECT_EQ(openerArguments("/g/Game.app", {}), (Args{"-n", "/g/Game.app"}));
  EXPECT_EQ(openerArguments("/g/Game.app", {"A", "B"}), (Args{"-n", "/g/Game.app", "--args", "A", "B"}));
  EXPECT_EQ(openerArguments("/g/Game.app", {"--args", ""}),
            (Args{"-n", "/g/Game.app", "--args", "--args", ""}));
}

// The game's report arrives through a FIFO: the test blocks on it instead of
// polling for a file. Reads until the writer closes, or fails after `patience`.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::optional<std::string> readAll(int patienceMs = 30000) {
    std::string out;
    bool opened = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, patienceMs);
      if (r <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n)), opened = true;
      } else if (n == 0 && (opened || (p.revents & POLLHUP))) {
        return out;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return std::nullopt;
      }
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A game that reports its arguments, one per line, then who it is.
const char* recorder =
    "#!/bin/sh\n"
    "read -r pid comm st ppid pgrp sid rest < /proc/$$/stat\n"
    "out=$(readlink /proc/$$/fd/1); in=$(readlink /proc/$$/fd/0); blk=$(grep SigBlk /proc/$$/status)\n"
    "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo \"sid=$sid\"; echo \"ppid=$ppid\"; echo \"out=$out\"; echo \"in=$in\"; echo \"$blk\"; }"
    " > \"$ZV_TEST_FIFO\"\n";

void makeExecutable(const std::string& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LinuxStart : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZV_TEST_FIFO", (dir / "report").c_str(), 1); }
  void TearDown() override { ::unsetenv("ZV_TEST_FIFO"); }

  // Starts `app` and returns what the game reported, past the arguments.
  void expectStarted(const std::string& app, const Args& gameArgs) {
    Fifo fifo(dir / "report");
    // The terminal front end blocks SIGINT in all its threads; the game must
    // not inherit that.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    int started = startGame(app, gameArgs);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(started, 0);
    auto report = fifo.readAll();
    ASSERT_TRUE(report) << "the game never reported";
    auto got = lines(*report);
    ASSERT_EQ(got.size(), gameArgs.size() + 5);
    EXPECT_EQ(Args(got.begin(), got.begin() + long(gameArgs.size())), gameArgs);
    // A session of its own, not our child, no terminal of ours.
    EXPECT_NE(got[gameArgs.size()], "sid=" + std::to_string(::getsid(0)));
    EXPECT_NE(got[gameArgs.size() + 1], "ppid=" + std::to_string(::getpid()));
    EXPECT_EQ(got[gameArgs.size() + 2], "out=/dev/null");
    EXPECT_EQ(got[gameArgs.size() + 3], "in=/dev/null");
    EXPECT_EQ(got[gameArgs.size() + 4], "SigBlk:\t0000000000000000");
    // Nothing is left for us to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  TempDir dir;
};

TEST_F(LinuxStart, ExecutableFileGetsTheGameArgumentsVerbatim) {
  makeExecutable(dir / "game", recorder);
  expectStarted(dir / "game", {"--args", "--fullscreen", "two words", "", "ü"});
  expectStarted(dir / "game", {});
}

TEST_F(LinuxStart, AppDirStartsItsAppRun) {
  makeExecutable(dir / "Game.app/AppRun", recorder);
  expectStarted(dir / "Game.app", {"-x"});
}

TEST_F(LinuxStart, ProgramsThatCannotRunAreReported) {
  makeExecutable(dir / "garbage", std::string("\x7f" "ELF nonsense"));  // exec fails: bad format
  writeFile(dir / "plain", "#!/bin/sh\n");                                  // not executable
  ::chmod((dir / "plain").c_str(), 0644);
  ::mkdir((dir / "empty.app").c_str(), 0755);                               // no AppRun
  makeExecutable(dir / "bad.app/AppRun", "#! /nonexistent/interpreter -x\n");
  makeExecutable(dir / "crlf", "#!/bin/sh\r\necho\r\n");  // written on Windows
  writeFile(dir / "plain.app/AppRun", "#!/bin/sh\n");
  ::chmod((dir / "plain.app/AppRun").c_str(), 0600);
  ::mkdir((dir / "nested.app").c_str(), 0755);
  ::mkdir((dir / "nested.app/AppRun").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // What the log is told: the reason, beside the path the launcher names.
  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"garbage", "exec failed: Exec format error"},
      {"plain", "not executable (mode 0644)"},
      {"empty.app", "a folder without AppRun"},
      {"bad.app", "exec of AppRun failed: its interpreter /nonexistent/interpreter is missing"},
      {"crlf", "exec failed: its interpreter /bin/sh\\r is missing"},
      {"plain.app", "AppRun is not executable (mode 0600)"},
      {"nested.app", "AppRun is not a file"},
      {"fifo", "neither a file nor a folder"},
      {"missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_NE(startGame(dir / c.name, {"a"}, &why), 0) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // Started without standard descriptors, the launcher gets its report pipe
  // as descriptors 0 and 1; the failure must still come through.
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::dup(fd);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  const int started = startGame(dir / "missing", {});
  for (int fd = 0; fd < 3; ++fd) ::dup2(saved[fd], fd), ::close(saved[fd]);
  EXPECT_NE(started, 0) << "started without standard descriptors";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// play() against a starter that records its calls.
class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore = baselineThreadCount();
    main = std::make_shared<ManualMainThread>();
    m = Model::create(Options("http://127.0.0.1:9", dir.path(), false, std::nullopt, {"--args", "x"}), main,
                      [this](const std::string& app, const Args& args) {
                        calls.push_back({app, args});
                        return exitStatus;
                      });
    remote = std::make_shared<Manifest>();
    remote->version = "v7";
    remote->run = "Game.app";
  }
  void TearDown() override {
    main->clear();
    EXPECT_TRUE(waitForThreadsToEnd(threadsBefore));
  }

  std::string logText() {
    try {
      return test::readFile(dir / layout::logFile);
    } catch (...) {
      return "";
    }
  }

  TempDir dir;
  std::shared_ptr<ManualMainThread> main;
  std::shared_ptr<Model> m;
  std::shared_ptr<Manifest> remote;
  std::vector<std::pair<std::string, Args>> calls;
  int exitStatus = 0;
  size_t threadsBefore = 0;
};

TEST_F(Play, DoesNothingOutsideReadyOfflineAndFailed) {
  m->remote = remote;
  for (UIState s : {UIState::checking, UIState::hashing, UIState::downloading, UIState::installing,
                    UIState::busy}) {
    m->set(s, "status", "detail", 0.5);
    int told = 0;
    int id = m->addObserver([&](Model::Field) { ++told; });
    m->play();
    m->removeObserver(id);
    EXPECT_EQ(told, 0) << stateName(s);
    EXPECT_EQ(m->state(), s);
  }
  // ready without a fetched manifest, offline without an installed one.
  m->remote = nullptr;
  for (UIState s : {UIState::ready, UIState::offline}) {
    m->set(s, "status", "detail", 1);
    m->play();
    EXPECT_EQ(m->state(), s);
    EXPECT_EQ(m->status(), "status");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(main->pending(), 0u);
  EXPECT_TRUE(main->takeDelayed().empty());
  EXPECT_FALSE(m->working());
}

TEST_F(Play, ReadyStartsTheFetchedBuildAndQuitsLater) {
  m->remote = remote;
  m->set(UIState::ready, "Игра готова", "", 1);
  std::vector<Model::Field> order;
  m->addObserver([&](Model::Field f) { order.push_back(f); });
  m->play();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, dir.path() + "/Game.app");
  EXPECT_EQ(calls[0].second, (Args{"--args", "x"}));
  EXPECT_EQ(m->state(), UIState::busy);
  EXPECT_EQ(m->status(), "Запускаем…");
  EXPECT_EQ(m->detail(), "");
  EXPECT_EQ(m->progress(), 1);
  using F = Model::Field;
  EXPECT_EQ(order, (std::vector<F>{F::state, F::status, F::detail, F::progress}));
  EXPECT_NE(logText().find(" started v7\n"), std::string::npos) << logText();

  auto later = main->takeDelayed();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_DOUBLE_EQ(later[0].first, 1.2);
  EXPECT_EQ(main->quits, 0);
  later[0].second();
  EXPECT_EQ(main->quits, 1);

  m->play();  // a second press while quitting
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Play, OfflineStartsTheInstalledBuild) {
  writeFile(dir / layout::installedFile,
            "V old-3\nT 0.9\nR bin/game\nK 4\nF 1 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
            "bin/game\n");
  m->remote = remote;  // not the build that is on disk
  m->set(UIState::offline, "Нет связи", "", 1);
  m->play();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, dir.path() + "/bin/game");
  EXPECT_EQ(m->state(), UIState::busy);
  EXPECT_NE(logText().find(" started old-3\n"), std::string::npos);
}

// The window only says the system would not open the game; the log says
// which path and what was wrong with it, and so does the terminal's line.
TEST_F(Play, AFailedStartIsLoggedWithItsPathAndReason) {
  auto real = Model::create(Options("http://127.0.0.1:9", dir.path()), main);
  ::mkdir((dir / "Game.app").c_str(), 0755);  // no AppRun in it
  real->remote = remote;
  real->set(UIState::ready, "Игра готова", "", 1);
  real->play();
  EXPECT_EQ(real->state(), UIState::failed);
  const std::string app = dir / "Game.app";
  EXPECT_NE(logText().find(" start v7 failed: " + app + ": a folder without AppRun\n"), std::string::npos)
      << logText();
  EXPECT_EQ(real->lastError(), "не удалось запустить " + app + " (a folder without AppRun)");

  // A starter that gives no reason still leaves its status in the log.
  exitStatus = 3;
  m->remote = remote;
  m->set(UIState::ready, "Игра готова", "", 1);
  m->play();
  EXPECT_NE(logText().find(" start v7 failed: " + app + ": status 3\n"), std::string::npos) << logText();
}

TEST_F(Play, FailedStartOffersARetryThatRunsAnUpdate) {
  exitStatus = -1;
  m->remote = remote;
  m->set(UIState::ready, "Игра готова", "", 1);
  m->play();
  EXPECT_EQ(m->state(), UIState::failed);
  EXPECT_EQ(m->status(), "Игра не запустилась");
  // Linux names no system of its own in the detail.
  EXPECT_EQ(m->detail(), "Система не открыла приложение. Попробуйте «Проверить файлы».");
  EXPECT_EQ(m->progress(), -1);
  EXPECT_EQ(logText().find("started"), std::string::npos);
  EXPECT_NE(logText().find(" start v7 failed: "), std::string::npos);
  EXPECT_TRUE(main->takeDelayed().empty());

  m->play();  // the retry: a normal (not deep) update run
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(m->working());
  EXPECT_EQ(m->state(), UIState::checking);
  EXPECT_EQ(m->status(), "Проверяем обновления…");
  // Nothing listens on port 9 of the loopback: the run ends at the fetch.
  ASSERT_TRUE(main->runUntil([&] { return !m->working(); }));
  EXPECT_EQ(m->status(), "Не удалось связаться с сервером");
}

}  // namespace
}  // namespace zv
