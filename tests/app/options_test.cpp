/*
 * Pins how a command line and environment variables become an Options value. Tests go mostly
 * through a local parse helper that puts a program path in front and substitutes a fake process,
 * so the home and working directories in the expected paths are fixed. Single tests cover defaults
 * and server precedence, and a table then runs one argument list per row and compares the five
 * resulting fields.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/fake_process.h"

namespace zv {
namespace {

using test::fakeProcess;

// Options::parse skips element 0 as the program path, so one is inserted here; without it the
// first real argument of every case would be swallowed.
Options parse(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  args.insert(args.begin(), "/opt/zelvanor/launcher");
  return Options::parse(args, fakeProcess(std::move(vars)));
}

using Args = std::vector<std::string>;

TEST(Options, Defaults) {
  Options o = parse({});
  EXPECT_EQ(o.server, defaultServer);
  EXPECT_EQ(o.root, "/home/me/Applications/Zelvanor");
  EXPECT_FALSE(o.autoplay);
  EXPECT_FALSE(o.shot);
  EXPECT_TRUE(o.gameArgs.empty());
  // The program path itself is never an argument.
  EXPECT_TRUE(Options::parse({"--autoplay"}, fakeProcess()).gameArgs.empty());
  EXPECT_FALSE(Options::parse({"--autoplay"}, fakeProcess()).autoplay);

  // The constructor defaults every field it is not given, in table order.
  const Options given("https://mirror.example", "/games/z");
  EXPECT_EQ(given.root, "/games/z");
  EXPECT_FALSE(given.autoplay);
  EXPECT_FALSE(given.shot);
  EXPECT_TRUE(given.gameArgs.empty());
  const Options server("https://mirror.example"), none;
  // The constructor takes no fake process, so its default root depends on whoever runs the test.
  // It is compared with processDefaultRoot(), and just the suffix is spelled out.
  EXPECT_EQ(server.root, Options::processDefaultRoot());
  EXPECT_EQ(none.server, defaultServer);
  EXPECT_EQ(none.root, Options::processDefaultRoot());
  EXPECT_TRUE(none.root.ends_with("/Applications/Zelvanor")) << none.root;
}

TEST(Options, ServerPrecedence) {
  EXPECT_EQ(parse({}, {{"ZV_SERVER", "http://env"}}).server, "http://env");
  // A variable that is set but empty counts as unset, so the default server applies.
  EXPECT_EQ(parse({}, {{"ZV_SERVER", ""}}).server, defaultServer);
  EXPECT_EQ(parse({"--server", "http://arg/"}, {{"ZV_SERVER", "http://env"}}).server, "http://arg/");
  EXPECT_EQ(parse({"--server", "a", "--server", "b"}).server, "b");
}

// Holds one input list and the fields expected from it. An empty shot means the option took no
// value, and gameArgs keeps the unrecognised words in their original order.
struct Case {
  Args args;
  std::string server;
  std::string root;
  bool autoplay;
  std::optional<std::string> shot;
  Args gameArgs;
};

TEST(Options, ArgumentTable) {
  const std::string s = defaultServer;
  const std::string r = "/home/me/Applications/Zelvanor";
  // An option in last place has no value and falls through to gameArgs, while one followed by any
  // word consumes it, so "--server" "--autoplay" makes "--autoplay" the server and leaves autoplay
  // false. Root is expanded against the home or working directory; shot is kept as typed. Names
  // match exactly, so "--server=x" passes through, and words starting with "-psn_" are dropped.
  const Case cases[] = {
      {{"--server"}, s, r, false, {}, {"--server"}},
      {{"--root"}, s, r, false, {}, {"--root"}},
      {{"--shot"}, s, r, false, {}, {"--shot"}},
      {{"x", "--server"}, s, r, false, {}, {"x", "--server"}},
      {{"--server", "--autoplay"}, "--autoplay", r, false, {}, {}},
      {{"--root", "~/Games/X"}, s, "/home/me/Games/X", false, {}, {}},
      {{"--root", "~"}, s, "/home/me", false, {}, {}},
      {{"--root", "~ann/g"}, s, "/home/ann/g", false, {}, {}},
      {{"--root", "games"}, s, "/work/here/games", false, {}, {}},
      {{"--root", "/abs/g"}, s, "/abs/g", false, {}, {}},
      {{"--shot", "~/a.png"}, s, r, false, "~/a.png", {}},
      {{"--shot", "a.png", "--shot", "b.png"}, s, r, false, "b.png", {}},
      {{"-psn_0_12345", "a", "-psn_1"}, s, r, false, {}, {"a"}},
      {{"-psn"}, s, r, false, {}, {"-psn"}},
      {{"--fullscreen", "--lang", "ru"}, s, r, false, {}, {"--fullscreen", "--lang", "ru"}},
      {{"--args", "A"}, s, r, false, {}, {"--args", "A"}},
      {{"--autoplay", "--autoplay"}, s, r, true, {}, {}},
      {{"--server=x", "--AUTOPLAY", "-a"}, s, r, false, {}, {"--server=x", "--AUTOPLAY", "-a"}},
      {{"a", "--server", "http://h", "b", "--autoplay", "c"}, "http://h", r, true, {}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    // The rows share the same expectations, so the trace carries the joined arguments to tell
    // which row failed.
    SCOPED_TRACE(label);
    Options o = parse(c.args);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.root, c.root);
    EXPECT_EQ(o.autoplay, c.autoplay);
    EXPECT_EQ(o.shot, c.shot);
    EXPECT_EQ(o.gameArgs, c.gameArgs);
  }
}

}  // namespace
}  // namespace zv
