#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/engine.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class StateTest : public ::testing::Test {
 protected:
  TempDir dir;
  Engine engine{"http://127.0.0.1:1", dir.path()};
};

TEST_F(StateTest, RoundTripKeepsPathsWithSpaces) {
  State s;
  s.set("a b/c d.txt", Seen{std::string(64, 'a'), 12, 1700000000});
  s.set("neg", Seen{"", -1, -5});
  s.set("\xD0\xB8", Seen{"x", 0, 0});
  engine.saveState(s);
  EXPECT_EQ(engine.loadState(), s);
  EXPECT_FALSE(test::exists(engine.statePath() + ".tmp"));
  EXPECT_EQ(readFile(engine.statePath()).substr(0, 5), std::string(64, 'a').substr(0, 5));
}

// A manifest whose last line ends in CR (no final line feed) yields such a
// path; written as it is, its record would swallow the next one.
TEST_F(StateTest, PathEndingInCarriageReturnIsNotRecorded) {
  State s;
  s.set("a\r", Seen{"h1", 1, 2});
  s.set("b", Seen{"h2", 3, 4});
  s.set("c\r\nd", Seen{"h3", 5, 6});  // a CR LF inside a path reads back whole
  engine.saveState(s);
  State want = s;
  want.erase("a\r");
  EXPECT_EQ(engine.loadState(), want);
}

// Records set in any order, replaced, dropped and set again are saved once
// each in byte order of their paths, and a copy stands on its own.
TEST_F(StateTest, RecordsAreSavedInPathOrderAndCopiesStandAlone) {
  std::string want;
  State copy;
  {
    State s;
    std::vector<int> order;
    for (int i = 0; i < 3000; ++i) order.push_back((i * 7919) % 3000);  // scrambled
    for (int i : order) {
      std::string path = "p" + std::to_string(i), hash = "h" + std::to_string(i);
      s.set(path, Seen{hash, i, -i});
      path.assign(path.size(), '#');  // the State keeps copies
      hash.assign(hash.size(), '#');
    }
    s.set("p7", Seen{"replaced", 1, 2});
    s.erase("p8");
    s.erase("p9");
    s.set("p9", Seen{"again", 3, 4});
    s.erase("never there");
    EXPECT_EQ(s.size(), 2999u);
    EXPECT_EQ(s.find("p8"), nullptr);
    ASSERT_NE(s.find("p2999"), nullptr);
    EXPECT_EQ(s.at("p2999"), (Seen{"h2999", 2999, -2999}));
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
      if (i == 8) continue;
      const std::string p = "p" + std::to_string(i);
      const std::string h = i == 7 ? "replaced 1 2" : i == 9 ? "again 3 4" : "h" + std::to_string(i) + " " + std::to_string(i) + " " + std::to_string(-i);
      lines.push_back(h + " " + p + "\n");
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.rfind(' ') + 1) < b.substr(b.rfind(' ') + 1);
    });
    for (const auto& l : lines) want += l;
    copy = s;
  }
  engine.saveState(copy);
  EXPECT_EQ(readFile(engine.statePath()), want);
  EXPECT_EQ(engine.loadState(), copy);
}

TEST_F(StateTest, EmptyMapLeavesEmptyFile) {
  engine.saveState({});
  EXPECT_EQ(readFile(engine.statePath()), "");
  EXPECT_TRUE(engine.loadState().empty());
}

TEST_F(StateTest, DamagedLinesAreSkipped) {
  writeFile(engine.statePath(),
            "h1 1 2 good\n"
            "h 1 2\n"           // three fields
            "h 1x 2 bad size\n"
            "h 1 2y bad mtime\n"
            "h  1 2 empty size field\n"
            " 3 4 no hash\n"
            "h1 5 6 same\n"
            "h2 7 8 same\n"     // later line wins
            "\n\n"
            "h 1 2 spaced  path \n");
  State want;
  want.set("good", Seen{"h1", 1, 2});
  want.set("no hash", Seen{"", 3, 4});
  want.set("same", Seen{"h2", 7, 8});
  want.set("spaced  path ", Seen{"h", 1, 2});
  EXPECT_EQ(engine.loadState(), want);
}

TEST_F(StateTest, UnusableFilesLoadEmpty) {
  for (std::string text : {std::string(""), std::string("\n\n\n"), std::string("h 1 2 a\xFF\n")}) {
    writeFile(engine.statePath(), text);
    EXPECT_TRUE(engine.loadState().empty()) << ::testing::PrintToString(text);
  }
  std::remove(engine.statePath().c_str());
  EXPECT_TRUE(engine.loadState().empty());
}

// The old records stay on disk until the new file replaces them in one step.
TEST_F(StateTest, FailedSaveKeepsOldRecords) {
  State old;
  old.set("a", Seen{"h", 1, 2});
  engine.saveState(old);
  auto fs = std::make_shared<test::FaultyFs>();
  engine.fm = fs;
  fs->failRenames(std::string(layout::stateFile));
  State next = old;
  next.set("b", Seen{"g", 3, 4});
  EXPECT_THROW(engine.saveState(next), FileError);
  EXPECT_EQ(engine.loadState(), old);
  fs->clearFaults();
  fs->failWrite(1, ENOSPC, 3);
  EXPECT_THROW(engine.saveState(next), FileError);
  EXPECT_EQ(engine.loadState(), old);
  fs->clearFaults();
  engine.saveState(next);
  EXPECT_EQ(engine.loadState(), next);
  // state.txt was never deleted on the way (only the temporary file is replaced).
  for (const std::string& removed : fs->removeLog()) EXPECT_NE(removed, engine.statePath());
}

TEST_F(StateTest, StatTakesTheFloorOfTheTime) {
  const std::string f = dir / "f";
  writeFile(f, "12345");
  test::setMtime(f, 1700000000, 900000000);
  EXPECT_EQ(engine.stat(f), (FileStat{5, 1700000000}));
  test::setMtime(f, -2, 500000000);  // 1969-12-31 23:59:58.5
  EXPECT_EQ(engine.stat(f), (FileStat{5, -2}));
  test::setMtime(f, -1, 0);
  EXPECT_EQ(engine.stat(f), (FileStat{5, -1}));
  EXPECT_EQ(engine.stat(dir / "missing"), std::nullopt);
  // A link is not followed: its own size counts.
  ASSERT_EQ(::symlink("a-target-name", (dir / "link").c_str()), 0);
  EXPECT_EQ(engine.stat(dir / "link")->size, 13);
}

TEST_F(StateTest, InstalledManifest) {
  EXPECT_EQ(engine.installed(), nullptr);
  const std::string text = "V 7\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n";
  writeFile(engine.installedPath(), text);
  auto m = engine.installed();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->version, "7");
  EXPECT_EQ(m->text, text);
  writeFile(engine.installedPath(), "V 7\xFF\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n");
  EXPECT_EQ(engine.installed(), nullptr);
  writeFile(engine.installedPath(), "V 7\n");
  EXPECT_EQ(engine.installed(), nullptr);
}

// The file is read on every call; the same text, while its parse is still
// held somewhere, gives that parse again instead of a second copy.
TEST_F(StateTest, InstalledManifestIsSharedWhileItsTextStaysTheSame) {
  const std::string v1 = "V 1\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n", v2 = "V 2\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " b\n";
  writeFile(engine.installedPath(), v1);
  auto first = engine.installed();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(engine.installed(), first);
  writeFile(engine.installedPath(), v2);
  auto second = engine.installed();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->version, "2");
  EXPECT_EQ(second->files[0]->path, "b");
  EXPECT_EQ(first->version, "1");  // a holder's manifest never changes under it
  writeFile(engine.installedPath(), v1);
  EXPECT_EQ(engine.installed()->files[0]->path, "a");
  std::remove(engine.installedPath().c_str());
  EXPECT_EQ(engine.installed(), nullptr);
  second.reset();
  first.reset();
  writeFile(engine.installedPath(), v2);
  EXPECT_EQ(engine.installed()->version, "2");
}

TEST_F(StateTest, OversizedInstalledManifestIsNotRead) {
  auto fs = std::make_shared<test::FaultyFs>();
  engine.fm = fs;
  writeFile(engine.installedPath(), "V 7\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n");
  ASSERT_EQ(::truncate(engine.installedPath().c_str(), maxManifestBytes + 1), 0);  // sparse
  EXPECT_EQ(engine.installed(), nullptr);
  EXPECT_EQ(fs->opens.load(), 0);
}

}  // namespace
}  // namespace zv
