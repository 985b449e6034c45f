// zelvanor-update end to end: the real binary, the real publisher's output,
// a real nginx (or our own misbehaving server), real game folders.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <sstream>

#include "engine/fm.h"
#include "engine/layout.h"
#include "build_config.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tools/update/command_line.h"
#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace zv {
namespace {

using namespace zv::test;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string updater = std::string(ZV_BINARY_DIR) + "/zelvanor-update";
const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string makeSample = std::string(ZV_SOURCE_DIR) + "/scripts/make-sample";

Lines lines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// NAME=value entries added to (or replacing those of) the test's environment.
using Vars = std::vector<std::string>;

// Every regular file under dir (not .zv), with its bytes and execute bit.
std::map<std::string, std::pair<std::string, bool>> tree(const std::string& dir) { return fileTree(dir, {std::string(layout::zvDir)}); }

class UpdateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Quoted: a checkout or temporary folder may have a space in its path.
    ASSERT_EQ(std::system(("'" + makeSample + "' '" + (work / "build") + "' >/dev/null").c_str()), 0);
    ProgramResult p = runProgram(
        {publisher, "--version", "1", "--title", "1.0", "--run", "Zelvanor.app", work / "build", work / "srv"});
    ASSERT_EQ(p.exit, 0) << p.err;
    nginx = std::make_unique<Nginx>(work / "srv");
  }

  ProgramResult update(const std::string& root, std::vector<std::string> more = {}) {
    std::vector<std::string> args{updater, "--server", nginx ? nginx->baseUrl() : deadUrl, "--root", root};
    args.insert(args.end(), more.begin(), more.end());
    return runProgram(args);
  }

  // Bytes of every object the publisher stored.
  int64_t storedBytes() {
    int64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(joinPath(work / "srv", layout::objectsDir)))
      if (e.is_regular_file()) n += int64_t(e.file_size());
    return n;
  }

  TempDir work;
  std::unique_ptr<Nginx> nginx;
  std::string deadUrl;
};

const std::string checking = "checking\tПроверяем обновления…\t\t-1.000";

// stderr is exactly the one failure line: the error's message, then the log.
void expectFailureLine(const std::string& err, const std::string& messageStart, const std::string& root) {
  EXPECT_EQ(err.rfind("zelvanor-update: " + messageStart, 0), 0u) << err;
  const std::string end = "; журнал: " + joinPath(root, layout::logFile) + "\n";
  ASSERT_GE(err.size(), end.size()) << err;
  EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(UpdateTool, InstallsIntoAnEmptyFolderThenHasNothingToDo) {
  const std::string root = work / "game";
  ProgramResult r = update(root);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Lines out = lines(r.out);
  ASSERT_GE(out.size(), 4u) << r.out;
  EXPECT_EQ(out.front(), checking);
  EXPECT_EQ(out[1], "downloading\tСкачиваем игру\t\t0.000");
  EXPECT_EQ(out.back(), "ready\tИгра готова\t\t1.000");
  // Before it, what the run did: the version now installed and the bytes downloaded.
  const std::string stored = std::to_string(storedBytes());
  EXPECT_EQ(out[out.size() - 2], "summary\tУстановлена версия 1.0, скачано 11,2 МБ\t1\t" + stored);
  bool installing = false;
  for (size_t i = 2; i + 2 < out.size(); ++i) {
    SCOPED_TRACE(out[i]);
    Lines fields;
    std::istringstream in(out[i]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u);
    if (fields[0] == "installing") {
      installing = true;
      EXPECT_EQ(out[i], "installing\tУстанавливаем…\t\t1.000");
    } else {
      EXPECT_FALSE(installing) << "a download report after installing began";
      EXPECT_EQ(fields[0], "downloading");
      EXPECT_EQ(fields[1], "Скачиваем игру");
      EXPECT_NE(fields[2].find(" из "), std::string::npos);
      EXPECT_EQ(fields[3].size(), 5u);  // d.ddd
    }
  }
  EXPECT_TRUE(installing);

  EXPECT_EQ(tree(root), tree(work / "build"));
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), readFile(joinPath(work / "srv", layout::manifestFile)));
  EXPECT_TRUE(exists(joinPath(root, layout::preparedMarker("1"))));
  EXPECT_FALSE(exists(joinPath(root, layout::stageDir)));
  EXPECT_FALSE(exists(joinPath(root, layout::partsDir)));

  size_t before = nginx->accessLog().size();
  r = update(root);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{checking, "summary\tУже установлена последняя версия 1.0\t1\t0", "ready\tИгра готова\t\t1.000"}));
  auto requests = nginx->waitForRequests(before + 1);
  ASSERT_EQ(requests.size(), before + 1);  // the manifest and nothing else
  EXPECT_EQ(requests.back().path.rfind(test::serverPath(layout::manifestFile) + "?t=", 0), 0u) << requests.back().path;
}

// `zelvanor-update | head -1`: once the reader is gone, the output fails but
// the install goes on to its end and its exit status.
TEST_F(UpdateTool, AReaderThatGoesAwayDoesNotStopTheInstall) {
  const std::string root = work / "game";
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);  // nobody will ever read
  std::vector<std::string> args{updater, "--server", nginx->baseUrl(), "--root", root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree(root), tree(work / "build"));
}

TEST_F(UpdateTool, WithoutTheServer) {
  const std::string root = work / "game";
  ASSERT_EQ(update(root).exit, 0);
  nginx.reset();
  deadUrl = "http://127.0.0.1:1";

  ProgramResult r = update(root);
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{checking,
                   "offline\tНет связи с сервером — можно играть в установленную версию\t"
                   "Проверим обновления в следующий раз.\t1.000"}));
  expectFailureLine(r.err, "не удалось подключиться к серверу (", root);

  r = update(work / "empty");
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(lines(r.out), (Lines{checking,
                                 "failed\tНе удалось связаться с сервером\t"
                                 "Проверьте интернет и запустите команду снова.\t-1.000"}));
  expectFailureLine(r.err, "не удалось подключиться к серверу (", work / "empty");
  EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
}

// Every failure names its real cause on stderr, in one line with the log's
// path (the address-not-reached case is above); the detail speaks of running
// the command again, not of buttons.
TEST_F(UpdateTool, FailuresNameTheirCause) {
  Nginx untrusted(work / "srv", Nginx::Scheme::https);
  const struct {
    std::string server;
    const char* cause;
    const char* libraryWords;  // also on the line, where libcurl has any
  } cases[] = {
      {nginx->baseUrl() + "/nowhere", "сервер ответил 404", ""},
      {untrusted.baseUrl(), "не удалось установить защищённое соединение (", "certificate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string root = work / ("game" + std::to_string(++n));
    ProgramResult r = runProgram({updater, "--server", c.server, "--root", root});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(lines(r.out).back(),
              "failed\tНе удалось связаться с сервером\tПроверьте интернет и запустите команду снова.\t-1.000");
    expectFailureLine(r.err, c.cause, root);
    EXPECT_NE(r.err.find(c.libraryWords), std::string::npos) << r.err;
  }
}

TEST_F(UpdateTool, AutoplayStartsTheGameWithItsArguments) {
  // The sample game appends what it was given to launched.txt beside its
  // application; a FIFO there lets the test block on the report.
  const std::string root = work / "game";
  fs::create_directories(root);
  const std::string report = root + "/launched.txt";
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  int fd = ::open(report.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // The equals forms, and everything after -- for the game as it stands.
  ProgramResult r = runProgram({updater, "--server=" + nginx->baseUrl(), "--root=" + root, "--autoplay", "--", "A",
                                "--args", "two words", "-psn_0_1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(lines(r.out).back(), "busy\tЗапускаем…\t\t1.000");

  std::string got;
  for (bool opened = false;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "the game never reported";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n)), opened = true;
    if (n == 0 && (opened || (p.revents & POLLHUP))) break;
  }
  ::close(fd);
  Lines l = lines(got);
  ASSERT_EQ(l.size(), 6u) << got;
  EXPECT_NE(l[0].find("with 4 argument(s)"), std::string::npos) << l[0];
  EXPECT_EQ(Lines(l.begin() + 1, l.end()), (Lines{"[A]", "[--args]", "[two words]", "[-psn_0_1]", "=== end"}));
  EXPECT_NE(readFile(joinPath(root, layout::logFile)).find(" started 1\n"), std::string::npos);
}

// Runs the program on a terminal `columns` wide to its end; what the
// terminal received. The program must exit with `exit`.
std::string onTerminal(std::vector<std::string> args, int columns, int exit = 0) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns), size.ws_row = 24;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return "";
  }
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) out.append(buf, size_t(n));
  }
  ::close(master);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit) << out;
  return out;
}

// Columns of UTF-8 text, one per character.
int columnsOf(const std::string& s) {
  return int(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST_F(UpdateTool, OnATerminalOneLiveLineThenTheFinalState) {
  const std::string root = work / "game";
  // A title that would set the terminal's window title, were it written raw.
  const std::string manifestPath = joinPath(work / "srv", layout::manifestFile);
  std::string manifest = readFile(manifestPath);
  const size_t title = manifest.find("\nT 1.0\n");
  ASSERT_NE(title, std::string::npos);
  manifest.replace(title, 7, "\nT 1.0\x1b]0;x\x07\n");
  writeFile(manifestPath, manifest);
  const std::string out = onTerminal({updater, "--server", nginx->baseUrl(), "--root", root}, 200);
  // The live line is redrawn in place; the terminal turns "\n" into "\r\n".
  EXPECT_EQ(out.rfind("\r\033[KПроверяем обновления…  [", 0), 0u) << out;
  EXPECT_NE(out.find("Скачиваем игру  [#"), std::string::npos) << out;
  EXPECT_EQ(out.find('\t'), std::string::npos);
  // The last line says what the run did.
  const std::string end = "\r\033[KИгра готова\r\nУстановлена версия 1.0 ]0;x , скачано 11,2 МБ\r\n";
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  EXPECT_EQ(tree(root), tree(work / "build"));
}

// A narrow terminal: each drawing of the live line fits in one row less
// its last column, and the download keeps its percentage.
TEST_F(UpdateTool, OnANarrowTerminalTheLiveLineKeepsThePercentage) {
  const std::string out = onTerminal({updater, "--server", nginx->baseUrl(), "--root", work / "game"}, 40);
  int downloading = 0;
  for (size_t at = out.find("\r\033[K"); at != std::string::npos;) {
    const size_t from = at + 4;
    at = out.find("\r\033[K", from);
    std::string drawn = out.substr(from, at == std::string::npos ? std::string::npos : at - from);
    drawn = drawn.substr(0, drawn.find('\r'));  // the final state's lines end in "\r\n"
    SCOPED_TRACE(drawn);
    EXPECT_LE(columnsOf(drawn), 39);
    if (drawn.rfind("Скачиваем игру  [", 0) == 0) {
      ++downloading;
      EXPECT_NE(drawn.find("] "), std::string::npos);
      EXPECT_EQ(drawn.substr(drawn.size() - 2), " %");
    }
  }
  EXPECT_GT(downloading, 0) << out;
}

// Ctrl-C and SIGTERM alike: the run stops at once with its status and the
// next run completes the install.
TEST_F(UpdateTool, InterruptedMidDownload) {
  // Our own server: the manifest as published, every object stalling after a
  // few bytes, so the run is certainly downloading when the signal comes.
  FaultServer server;
  server.put(test::serverPath(layout::manifestFile), readFile(joinPath(work / "srv", layout::manifestFile)));
  for (auto& e : fs::recursive_directory_iterator(joinPath(work / "srv", layout::objectsDir))) {
    if (!e.is_regular_file()) continue;
    Fault stall;
    stall.stallAfter = 100;
    server.put("/" + fs::relative(e.path(), work / "srv").generic_string(), readFile(e.path()), stall);
  }
  const struct {
    int signal, exit;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string root = work / ("game" + std::to_string(c.signal));
    Background p({updater, "--server", server.url(), "--root", root});
    requests += 2;
    ASSERT_TRUE(server.waitForRequests(requests, std::chrono::seconds(30)));  // the manifest, then objects
    // The objects are asked for before the downloading record reaches the
    // pipe; the objects stall, so the run stays there until the signal.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         p.out().find("\ndownloading\t") == std::string::npos && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p.signal(c.signal);
    ProgramResult r{.exit = p.wait(), .killed = p.killed(), .out = p.out(), .err = p.err()};
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_FALSE(r.killed) << "the signal ended the process before the program did";
    EXPECT_EQ(r.err, "");
    Lines out = lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], checking);
    EXPECT_EQ(out[1], "downloading\tСкачиваем игру\t\t0.000");
    EXPECT_FALSE(exists(joinPath(root, layout::installedFile)));
    requests = server.requests().size();

    r = update(root);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(tree(root), tree(work / "build"));
  }
}

// What the program does on its own command line: nothing else. A mistake
// before -- is one line on stderr and status 64 (not 2, which is "offline"),
// with no request to the server of ZV_SERVER and no game folder made in HOME.
TEST_F(UpdateTool, ItsOwnCommandLine) {
  const std::string home = work / "home";
  fs::create_directories(home);
  const Vars vars{"HOME=" + home, "ZV_SERVER=" + nginx->baseUrl()};
  const struct {
    std::vector<std::string> args;
    Vars more;
    int exit;
    std::string out, err;  // err: the start of its one line
  } cases[] = {
      {{"--version"}, {}, 0, std::string("zelvanor-update ") + ZV_VERSION + "\n", ""},
      {{"--sever", "http://127.0.0.1:1"}, {}, 64, "", "zelvanor-update: unknown option '--sever' (see zelvanor-update --help)\n"},
      {{"--autoplay", "fullscreen"}, {}, 64, "", "zelvanor-update: unexpected argument 'fullscreen'"},
      {{"--limit-rate", "fast"}, {}, 64, "", "zelvanor-update: --limit-rate 'fast' is not a rate"},
      {{"--shot", "a.png"}, {}, 64, "", "zelvanor-update: unknown option '--shot'"},
      {{"--root"}, {}, 64, "", "zelvanor-update: option --root needs a value"},
      {{}, {"ZV_LIMIT_RATE=1.5M"}, 64, "", "zelvanor-update: ZV_LIMIT_RATE '1.5M' is not a rate"},
      {{"--server", "127.0.0.1:1"}, {}, 64, "", "zelvanor-update: --server '127.0.0.1:1' has no http:// or https:// scheme"},
      {{}, {"ZV_SERVER=localhost"}, 64, "", "zelvanor-update: ZV_SERVER 'localhost' has no http:// or https:// scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.more[0] : c.args[0]);
    std::vector<std::string> args{updater};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Vars all;  // vars, with those that `more` names replaced
    for (const std::string& v : vars) {
      const std::string name = v.substr(0, v.find('=') + 1);
      if (std::none_of(c.more.begin(), c.more.end(), [&](const std::string& m) { return m.rfind(name, 0) == 0; }))
        all.push_back(v);
    }
    all.insert(all.end(), c.more.begin(), c.more.end());
    ProgramResult r = runProgram(args, all);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << r.err;
    EXPECT_TRUE(fs::is_empty(home)) << "a game folder was made";
  }
  for (const char* asked : {"--help", "-h"}) {
    ProgramResult help = runProgram({updater, asked}, vars);
    EXPECT_EQ(help.exit, 0) << asked;
    EXPECT_EQ(help.out, updateHelp()) << asked;
    EXPECT_EQ(help.err, "") << asked;
  }
  EXPECT_TRUE(nginx->accessLog().empty());
}

// --verify is the window's "Проверить файлы": a file changed behind the
// state's back (same size, same time) is found and repaired, which a quick
// run trusts and leaves.
TEST_F(UpdateTool, VerifyRepairsWhatAQuickRunTrusts) {
  const std::string root = work / "game";
  ASSERT_EQ(update(root).exit, 0);
  const std::string victim = root + "/data/story.txt";
  struct stat before {};
  ASSERT_EQ(::stat(victim.c_str(), &before), 0);
  std::string bytes = readFile(victim);
  bytes[bytes.size() / 2] ^= 1;
  writeFile(victim, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);

  ProgramResult r = update(root);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(readFile(victim), bytes);

  r = update(root, {"--verify"});
  EXPECT_EQ(r.exit, 0) << r.err;
  Lines out = lines(r.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front(), "checking\tПроверяем файлы игры…\t\t-1.000");
  EXPECT_EQ(out[1].rfind("hashing\tПроверяем файлы игры\t", 0), 0u) << out[1];
  EXPECT_EQ(out.back(), "ready\tИгра готова\t\t1.000");
  const Lines manifest = lines(readFile(joinPath(work / "srv", layout::manifestFile)));
  const std::string files = std::to_string(
      std::count_if(manifest.begin(), manifest.end(), [](const std::string& l) { return l.rfind("F ", 0) == 0; }));
  const std::string repaired = "summary\tПроверено файлов: " + files + ", исправлено: 1, скачано ";
  EXPECT_EQ(out[out.size() - 2].rfind(repaired, 0), 0u) << out[out.size() - 2];
  EXPECT_EQ(tree(root), tree(work / "build"));

  // A second look finds everything in order.
  r = update(root, {"--verify"});
  out = lines(r.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2],
            "summary\tПроверено файлов: " + files + ", всё в порядке (версия 1.0)\t1\t0");
  EXPECT_EQ(r.exit, 0);
}

// While another run holds the game folder the records say so, and the run
// goes on once it is free.
TEST_F(UpdateTool, SaysWhileWaitingForAnotherRun) {
  const std::string root = work / "game";
  fs::create_directories(joinPath(root, layout::zvDir));
  const int held = ::open((joinPath(root, layout::lockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Background p({updater, "--server", nginx->baseUrl(), "--root", root});
  const std::string waiting = "checking\tПроверяем обновления…\tждём другой запуск…\t-1.000\n";
  // Nothing to wait on but the output file itself.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.out().find(waiting) == std::string::npos && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(nginx->accessLog().empty());
  ::close(held);
  ProgramResult r{.exit = p.wait(), .killed = p.killed(), .out = p.out(), .err = p.err()};
  EXPECT_EQ(r.exit, 0) << r.err;
  Lines out = lines(r.out);
  ASSERT_GE(out.size(), 4u) << r.out;
  EXPECT_EQ(Lines(out.begin(), out.begin() + 3), (Lines{checking, waiting.substr(0, waiting.size() - 1), checking}));
  EXPECT_EQ(out.back(), "ready\tИгра готова\t\t1.000");
  EXPECT_EQ(tree(root), tree(work / "build"));
}

// --limit-rate, or ZV_LIMIT_RATE without it, holds the whole install to the
// rate: it can take no less than the stored bytes at that rate (a busy
// machine only makes it slower), and the install is whole.
TEST_F(UpdateTool, LimitRate) {
  int64_t stored = 0;
  for (auto& e : fs::recursive_directory_iterator(joinPath(work / "srv", layout::objectsDir)))
    if (e.is_regular_file()) stored += int64_t(e.file_size());
  constexpr int64_t rate = 8 << 20;
  const double least = double(stored) / rate - 0.1 - 4.0 * (128 << 10) / rate;
  const struct {
    const char* name;
    std::vector<std::string> args;
    Vars vars;
  } cases[] = {
      {"option", {"--limit-rate", "8M"}, {"ZV_LIMIT_RATE=1G"}},
      {"environment", {}, {"ZV_LIMIT_RATE=8192K"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = work / (std::string("game-") + c.name);
    std::vector<std::string> args{updater, "--server", nginx->baseUrl(), "--root", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    ProgramResult r = runProgram(args, c.vars);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_GE(took, least) << stored << " bytes";
    EXPECT_EQ(tree(root), tree(work / "build"));
  }
}

// Ctrl-C while every transfer holds bytes it has not written yet (they came
// within a quarter second, then the server stalled): the process ends only
// once they are in the partial files, so the next run fetches none again.
TEST_F(UpdateTool, InterruptedWhileTransfersHoldBytesWritesThemFirst) {
  FaultServer server;
  server.put(test::serverPath(layout::manifestFile), readFile(joinPath(work / "srv", layout::manifestFile)));
  std::map<std::string, std::string> objects;  // partial file name -> object bytes
  for (auto& e : fs::recursive_directory_iterator(joinPath(work / "srv", layout::objectsDir))) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = readFile(e.path());
    // Headers and the first 16000 bytes 0.2 s after the request, the next
    // 4000 0.1 s later (counted, reported, not yet due for writing), then silence.
    Fault f{.stallAfter = std::min<int64_t>(20000, static_cast<int64_t>(bytes.size()) - 1),
            .drip = std::chrono::milliseconds(100), .dripBytes = 16000, .dripHead = true,
            .delay = std::chrono::milliseconds(200)};
    server.put("/" + fs::relative(e.path(), work / "srv").generic_string(), bytes, f);
    objects[e.path().stem().string()] = bytes;
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::vector<std::string> args{updater, "--server", server.url(), "--root", work / "game"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The first record that counts received bytes: "<n> КБ из ...".
  int64_t counted = -1;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counted < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    for (const std::string& line : lines(text)) {
      if (line.rfind("downloading\t", 0) != 0) continue;
      const std::string detail = line.substr(line.find('\t', 12) + 1);
      const int64_t kib = std::atoll(detail.c_str());
      if (kib > 1 && detail.find(" КБ из ") != std::string::npos) counted = kib << 10;
    }
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ASSERT_GT(counted, 0) << "no record counted any bytes:\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);

  int64_t kept = 0;
  for (auto& e : fs::directory_iterator(joinPath(work / "game", layout::partsDir))) {
    const std::string bytes = readFile(e.path());
    ASSERT_TRUE(objects.count(e.path().filename().string()));
    EXPECT_EQ(bytes, objects[e.path().filename().string()].substr(0, bytes.size()));  // a true prefix
    kept += static_cast<int64_t>(bytes.size());
  }
  // The record rounds to whole KiB.
  EXPECT_GE(kept, counted - 1024) << "bytes received and counted before the signal were not written";
}

}  // namespace
}  // namespace zv
