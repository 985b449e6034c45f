/*
 * Checks what Engine does without a server: the stored address, the derived paths, the error texts
 * and the log file. The log tests give an Engine a temporary folder, write through log() and read
 * the file back from disk. A log entry is a 20-character time stamp, the message and a newline;
 * both stampedMessage and the size checks depend on that layout.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/text.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::readFile;
using test::TempDir;

TEST(EngineCore, ServerLosesOneTrailingSlash) {
  // One slash is cut, not all of them: a double slash keeps its first, and a lone slash becomes an
  // empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u.example/", "https://u.example"},
      {"https://u.example//", "https://u.example/"},
      {"https://u.example", "https://u.example"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [given, stored] : cases) EXPECT_EQ(Engine(given, "/g").server(), stored);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LauncherErrors, DescriptionsAndLogForms) {
  // A digest of 64 hex digits: the description shows the first 12, while the log form keeps them
  // all.
  const std::string h = Engine::sha256("x");
  struct Case {
    LauncherError error;
    std::string description, logForm;
  } cases[] = {
      {LauncherError::short_(h), "объект оборван: " + h.substr(0, 12), "short(\"" + h + "\")"},
      {LauncherError::checksum(h), "не сошлась контрольная сумма " + h.substr(0, 12), "checksum(\"" + h + "\")"},
      {LauncherError::checksum("abcde"), "не сошлась контрольная сумма abcde", "checksum(\"abcde\")"},
      // Characters, not bytes: twelve accented letters of two code points each.
      {LauncherError::short_(repeat("e\u0301", 13)), "объект оборван: " + repeat("e\u0301", 12),
       "short(\"" + repeat("e\u0301", 13) + "\")"},
      {LauncherError::noSpace(1048576), "не хватает 1048576 байт", "noSpace(1048576)"},
      {LauncherError::noSpace(-5), "не хватает -5 байт", "noSpace(-5)"},
      {LauncherError::http(404), "сервер ответил 404", "http(404)"},
      {LauncherError::http(0), "сервер ответил 0", "http(0)"},
      {LauncherError::badManifest(), "манифест повреждён", "badManifest"},
      {LauncherError::badSignature(), "подпись обновления не прошла проверку", "badSignature"},
      {LauncherError::rollback(3), "сервер предлагает версию старше установленной", "rollback(3)"},
      {LauncherError::expired(1700000000), "срок действия обновления истёк", "expired(1700000000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_EQ(c.error.logForm(), c.logForm);
  }
}

TEST(EngineCore, Paths) {
  TempDir dir;
  Engine e("s", "/games/Z");
  EXPECT_EQ(e.root(), "/games/Z");
  EXPECT_EQ(e.zvDir(), "/games/Z/.zv");
  EXPECT_EQ(e.statePath(), "/games/Z/.zv/state.txt");
  EXPECT_EQ(e.installedPath(), "/games/Z/.zv/installed.txt");
  EXPECT_EQ(e.stageDir(), "/games/Z/.zv/new");
  EXPECT_EQ(e.partsDir(), "/games/Z/.zv/dl");
  EXPECT_EQ(e.asideDir(), "/games/Z/.zv/aside");
  EXPECT_EQ(e.local("a/b c.txt"), "/games/Z/a/b c.txt");
  EXPECT_EQ(userAgent(), "ZelvanorLauncher/1 macOS");
  // Nothing is created on disk at construction.
  Engine onDisk("s", dir / "game");
  EXPECT_FALSE(test::exists(dir / "game"));
}

// "yyyy-MM-dd HH:mm:ss " followed by the message; nullopt for any other shape.
// (Plain code rather than std::regex: GCC 12 warns inside <regex> under ASan.)
std::optional<std::string> stampedMessage(std::string_view line) {
  // Each 'd' stands for a digit and any other character for itself. Only the shape is tested, not
  // the ranges, so month 13 would pass.
  const std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  // Keeps line[i] below within bounds. A line of exactly 20 characters passes and gives an empty
  // message.
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return std::nullopt;
  }
  return std::string(line.substr(shape.size()));
}

TEST(EngineCore, FirstLogCreatesTheFolderAndFile) {
  TempDir dir;
  // Neither "deep" nor "game" exists yet, so the first log call has to create the whole chain.
  Engine e("s", dir / "deep/game");
  e.log("hello");
  e.log("second");
  std::string text = readFile(joinPath(dir / "deep/game", layout::logFile));
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 2u);
  auto first = stampedMessage(lines[0]);
  ASSERT_TRUE(first) << text;
  EXPECT_EQ(*first, "hello");
  EXPECT_EQ(text.back(), '\n');
}

TEST(EngineCore, MultiLineMessageIsWrittenUnchanged) {
  TempDir dir;
  Engine e("s", dir.path());
  e.log("one\ntwo");
  std::string text = readFile(e.local(layout::logFile));
  // One stamp for the whole message: 20 characters, then 7 for the text and 1 for the closing
  // newline. The second line gets no stamp of its own.
  ASSERT_EQ(text.size(), 20 + 8u);
  EXPECT_EQ(text.substr(20), "one\ntwo\n");
}

TEST(EngineCore, LogStartsAfreshPastOneMebibyte) {
  // The two sides of the limit: a file of exactly 1 MiB is still appended to, and one byte more
  // makes the log start over.
  for (int64_t size : {1048576, 1048577}) {
    SCOPED_TRACE(size);
    TempDir dir;
    Engine e("s", dir.path());
    test::writeFile(e.local(layout::logFile), std::string(static_cast<size_t>(size), 'x'));
    e.log("next");
    std::string text = readFile(e.local(layout::logFile));
    if (size == 1048576) {
      // The entry adds 25 bytes: 20 of stamp and 5 for "next" with its newline.
      EXPECT_EQ(text.size(), 1048576u + 25);
      EXPECT_EQ(text.substr(text.size() - 5), "next\n");
    } else {
      EXPECT_EQ(text.size(), 25u);
    }
  }
}

TEST(EngineCore, LogNeverFailsItsCaller) {
  TempDir dir;
  test::writeFile(dir / "file", "not a folder");
  Engine e("s", dir / "file");  // the state folder cannot be created
  EXPECT_NO_THROW(e.log("lost"));
  // The file standing in the folder's place must also survive the failed attempt.
  EXPECT_EQ(readFile(dir / "file"), "not a folder");
}

TEST(EngineCore, ConcurrentLinesStayWhole) {
  TempDir dir;
  Engine e("s", dir.path());
  // 1600 lines of at most 138 bytes come to about 220 kB, well under the 1 MiB at which the log
  // starts afresh. Raising these numbers too far would lose early lines and break the count.
  constexpr int threads = 8, perThread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&e, t] {
      // t is captured by value because the loop goes on changing it. The long run of 'p' makes a
      // torn or interleaved line show up.
      for (int i = 0; i < perThread; ++i) e.log("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'p'));
    });
  }
  for (auto& th : pool) th.join();
  const std::string text = readFile(e.local(layout::logFile));
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  std::vector<int> next(threads, 0);
  for (auto line : lines) {
    auto msg = stampedMessage(line);
    ASSERT_TRUE(msg) << line;
    int t = -1, i = -1, tail = 0;
    // %n stores how many characters were read and does not count towards the result, hence 2. The
    // padding must not begin with a digit, or %d would swallow it.
    ASSERT_EQ(std::sscanf(msg->c_str(), "thread %d line %d%n", &t, &i, &tail), 2) << *msg;
    // Guards the index into next[t] below.
    ASSERT_TRUE(t >= 0 && t < threads) << *msg;
    EXPECT_EQ(msg->substr(static_cast<size_t>(tail)), std::string(100, 'p')) << *msg;
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

}  // namespace
}  // namespace zv
