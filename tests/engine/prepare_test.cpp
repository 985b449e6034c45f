// The process runner and the preparation of the game application. The
// signing system's path is followed here with the engine told it runs on one;
// this machine has no /usr/bin/xattr or /usr/bin/codesign, so verification
// cannot start and the re-signing path is the one taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/engine.h"
#include "tests/support/tempdir.h"

namespace zv::test {
namespace {

TEST(ShTest, ExitStatus) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"exit 3", "/bin/sh", {"-c", "exit 3"}, 3},
      {"success", "/bin/true", {}, 0},
      // Each argument arrives as it was given: no splitting, no shell.
      {"arguments", "/bin/sh", {"-c", "[ $# = 2 ] && [ \"$1\" = 'a b;c' ] && [ -z \"$2\" ]", "x", "a b;c", ""}, 0},
      {"missing program", "/nonexistent/zv-tool", {}, -1},
      {"not executable", "/etc/hostname", {}, -1},
      {"killed by a signal", "/bin/sh", {"-c", "kill -9 $$"}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Engine::sh(c.path, c.args), c.status);
  }
}

// The tool's output goes nowhere: not to our stdout or stderr, and it sees no
// descriptor of ours beyond the standard three.
TEST(ShTest, OutputAndDescriptorsDoNotLeak) {
  TempDir tmp;
  const std::string capture = tmp / "out";
  int sink = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(sink, 0);
  int saved1 = ::dup(1), saved2 = ::dup(2);
  ::fflush(nullptr);
  ::dup2(sink, 1);
  ::dup2(sink, 2);
  int open = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  const int status = Engine::sh("/bin/sh", {"-c", "echo leak; echo leak >&2; [ ! -e /proc/self/fd/$0 ]",
                                            std::to_string(open)});
  ::dup2(saved1, 1);
  ::dup2(saved2, 2);
  ::close(saved1);
  ::close(saved2);
  ::close(open);
  ::close(sink);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(capture), "");
}

class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() { engine.signsApplications = true; }

  TempDir tmp;
  std::string root = tmp / "game";
  Engine engine{"http://127.0.0.1:1", root};

  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The tools, their arguments and their order; the signing and the state's
// refresh only when the verification fails (or its tool cannot start).
TEST_F(PrepareTest, ToolsRunInOrderAndOnlyAFailedVerificationResigns) {
  const std::string app = root + "/Game.app";
  const std::string h = Engine::sha256("x");
  writeFile(app + "/Contents/game", "x");
  const auto manifest = Manifest::parse("V 1\nR Game.app\nK 4096\nF 0 1 " + h + " Game.app/Contents/game\n");
  using Call = std::pair<std::string, std::vector<std::string>>;
  const Call clear{"/usr/bin/xattr", {"-cr", app}}, verify{"/usr/bin/codesign", {"--verify", "--deep", "--strict", app}},
      sign{"/usr/bin/codesign", {"--force", "--deep", "-s", "-", app}};
  struct Case {
    int verifyStatus;
    std::vector<Call> calls;
    bool refreshed;
  };
  for (const Case& c : {Case{0, {clear, verify}, false}, Case{1, {clear, verify, sign}, true},
                        Case{-1, {clear, verify, sign}, true}}) {
    SCOPED_TRACE(c.verifyStatus);
    std::filesystem::remove_all(joinPath(root, layout::zvDir));
    engine.saveState({{"Game.app/Contents/game", Seen{h, 7, 5}}});
    std::vector<Call> calls;
    engine.runTool = [&](const std::string& path, const std::vector<std::string>& args) {
      calls.push_back({path, args});
      return path == verify.first && args == verify.second ? c.verifyStatus : 0;
    };
    engine.prepareApp(*manifest);
    EXPECT_EQ(calls, c.calls);
    const State after = engine.loadState();
    const Seen seen = after.at("Game.app/Contents/game");
    EXPECT_EQ(seen.size, c.refreshed ? 1 : 7);
    const bool logged = test::exists(joinPath(root, layout::logFile)) &&
                        readFile(joinPath(root, layout::logFile)).find("signature invalid, signing ad-hoc") != std::string::npos;
    EXPECT_EQ(logged, c.refreshed);
  }
}

TEST_F(PrepareTest, ResigningRefreshesOnlyVouchedFilesOfTheApp) {
  const std::string h = Engine::sha256("same"), other = Engine::sha256("other");
  struct Row {
    std::string path;
    std::optional<std::string> recorded;  // the hash in the state, if any
    bool refreshed;
  };
  const std::vector<Row> rows = {
      {"Game.app/Contents/MacOS/game", h, true},
      {"Game.app/Contents/Info.plist", h, true},
      {"Game.app/Contents/stale", other, false},  // recorded for other content
      {"Game.app/Contents/new", std::nullopt, false},
      {"Game.appendix", h, false},  // a sibling, not inside the app
      {"Game", h, false},
      {"readme.txt", h, false},
  };
  std::string text = "V 5\nR Game.app\nK 4096\n";
  State before;
  for (const auto& r : rows) {
    writeFile(root + "/" + r.path, "content of " + r.path);
    text += "F 0 0 " + h + " " + r.path + "\n";
    if (r.recorded) before.set(r.path, Seen{*r.recorded, 1, 5});
  }
  before.set("elsewhere", Seen{other, 3, 4});
  engine.saveState(before);

  engine.prepareApp(*Manifest::parse(text));

  const State after = engine.loadState();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    if (!r.recorded) {
      EXPECT_FALSE(after.count(r.path));
      continue;
    }
    auto st = engine.stat(root + "/" + r.path);
    ASSERT_TRUE(st);
    const Seen want = r.refreshed ? Seen{h, st->size, st->mtime} : before.at(r.path);
    EXPECT_EQ(after.at(r.path), want);
  }
  EXPECT_EQ(after.at("elsewhere"), before.at("elsewhere"));
  EXPECT_EQ(count(readFile(joinPath(root, layout::logFile)), "signature invalid, signing ad-hoc"), 1);
  EXPECT_EQ(count(readFile(joinPath(root, layout::logFile)), "\n"), 1);
}

// A run path with nothing below it: the file that is the app itself is not
// refreshed, a missing file keeps its record, and a state that cannot be
// saved is no failure.
TEST_F(PrepareTest, EdgesOfTheRefresh) {
  const std::string h = Engine::sha256("x");
  writeFile(root + "/tool", "binary");
  const std::string text = "V 5\nR tool\nK 4096\nF 1 0 " + h + " tool\nF 0 0 " + h + " tool/gone\n";
  const State before = {{"tool", Seen{h, 1, 5}}, {"tool/gone", Seen{h, 2, 6}}};
  engine.saveState(before);
  engine.prepareApp(*Manifest::parse(text));
  EXPECT_EQ(engine.loadState(), before);

  // A folder where the state's temporary file goes makes every save fail.
  std::filesystem::create_directories(joinPath(root, layout::stateFile) + ".tmp/x");
  EXPECT_NO_THROW(engine.prepareApp(*Manifest::parse(text)));
  EXPECT_EQ(engine.loadState(), before);
  EXPECT_EQ(count(readFile(joinPath(root, layout::logFile)), "signature invalid, signing ad-hoc"), 2);
}

// A system without signed applications runs no tool, leaves the state alone
// and says in the log what the preparation amounted to.
TEST(PrepareOnThisSystem, NothingToSignRunsNoToolAndSaysSo) {
  TempDir tmp;
  const std::string root = tmp / "game";
  Engine engine{"http://127.0.0.1:1", root};
  const std::string h = Engine::sha256("x");
  writeFile(root + "/Game.app/AppRun", "x");
  const State before = {{"Game.app/AppRun", Seen{h, 7, 5}}};
  engine.saveState(before);
  int calls = 0;
  engine.runTool = [&](const std::string&, const std::vector<std::string>&) { return ++calls, 1; };
  engine.prepareApp(*Manifest::parse("V 2.0-beta\nR Game.app\nK 4096\nF 0 1 " + h + " Game.app/AppRun\n"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(engine.loadState(), before);
  const std::string log = readFile(joinPath(root, layout::logFile));
  EXPECT_NE(log.find(" prepared 2.0-beta: nothing to sign on this system\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("signature"), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::test
