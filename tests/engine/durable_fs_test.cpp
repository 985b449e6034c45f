// The power-cut model the sequence simulator stands on: what survives a cut
// must be exactly what was flushed, in each of its modes, and a kill must end
// a run without losing what the page cache holds.
#include "tests/support/durable_fs.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/layout.h"
#include "tests/support/build_tree.h"

namespace zv::test {
namespace {

using Mode = DurableFs::CutMode;

std::string bytesOf(DurableFs& fs, const std::string& path) {
  auto item = fs.item(path);
  return item ? item->bytes : "<absent>";
}

void write(DurableFs& fs, const std::string& path, const std::string& data, bool sync) {
  auto f = fs.open(path, FileSystem::Open::create);
  f->seekEnd();
  f->write(data.data(), data.size());
  if (sync) f->sync();
  f->close();
}

TEST(DurableFsTest, ACutKeepsWhatWasFlushedAndModesDecideTheRest) {
  struct Case {
    Mode mode;
    std::vector<std::string> allowed;  // what the file may hold after the cut
  };
  const Case cases[] = {
      {Mode::lose, {"head"}},
      {Mode::prefix, {"head", "head-one", "head-one-two"}},
      {Mode::zeros, {std::string("head") + std::string(8, '\0')}},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 0; seed < 8; ++seed) {
      DurableFs fs;
      fs.mkdirs("/g");
      fs.syncDir("/");
      write(fs, "/g/f", "head", true);
      fs.syncDir("/g");
      write(fs, "/g/f", "-one", false);
      write(fs, "/g/f", "-two", false);
      fs.cutNow(c.mode, seed);
      fs.restart();
      const std::string got = bytesOf(fs, "/g/f");
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), got), c.allowed.end())
          << "mode " << int(c.mode) << " seed " << seed << ": " << got;
    }
  }
}

TEST(DurableFsTest, NamesSurviveOnlyOnceTheirFolderIsFlushed) {
  // A rename over a record whose folder was not flushed may or may not have
  // reached the disk (a journal commits on its own too), but as a whole: the
  // new file never stands under both names.
  int lost = 0, kept = 0;
  for (uint64_t seed = 0; seed < 32; ++seed) {
    DurableFs fs;
    fs.mkdirs("/g");
    fs.syncFs("/");
    write(fs, "/g/state", "old", true);
    fs.syncDir("/g");
    write(fs, "/g/state.tmp", "new", true);
    fs.rename("/g/state.tmp", "/g/state");
    fs.cutNow(Mode::lose, seed);
    fs.restart();
    const auto items = fs.items("/g");
    ASSERT_TRUE(items.count("state")) << seed;
    const bool renamed = items.at("state").bytes == "new";
    if (renamed) EXPECT_FALSE(items.count("state.tmp")) << seed;
    else EXPECT_EQ(items.at("state").bytes, "old") << seed;
    (renamed ? kept : lost)++;
  }
  EXPECT_GT(lost, 0);
  EXPECT_GT(kept, 0);

  // Flushed, the folder keeps the new name whatever the seed.
  for (uint64_t seed = 0; seed < 8; ++seed) {
    DurableFs fs;
    fs.mkdirs("/g");
    fs.syncFs("/");
    write(fs, "/g/state.tmp", "new", true);
    fs.rename("/g/state.tmp", "/g/state");
    fs.syncDir("/g");
    fs.cutNow(Mode::lose, seed);
    fs.restart();
    EXPECT_EQ(bytesOf(fs, "/g/state"), "new");
    EXPECT_FALSE(fs.item("/g/state.tmp"));
  }

  // A flushed folder inside one that was never flushed is out of reach.
  DurableFs fs;
  fs.mkdirs("/g/sub");
  write(fs, "/g/sub/f", "x", true);
  fs.syncDir("/g/sub");
  fs.syncDir("/g");
  fs.cutNow(Mode::lose, 0);
  // seed 0 may commit part of the log; what must hold is the order: the file
  // can only be there if /g is.
  fs.restart();
  if (fs.item("/g/sub/f")) {
    EXPECT_TRUE(fs.item("/g"));
  }
}

TEST(DurableFsTest, SyncFsMakesEverythingDurable) {
  DurableFs fs;
  fs.mkdirs("/g/a/b");
  write(fs, "/g/a/b/f", "data", false);
  fs.chmod("/g/a/b/f", 0755);
  fs.syncFs("/g");
  fs.cutNow(Mode::lose, 1);
  fs.restart();
  ASSERT_EQ(bytesOf(fs, "/g/a/b/f"), "data");
  EXPECT_EQ(fs.item("/g/a/b/f")->mode, 0755u);
}

TEST(DurableFsTest, AKillEndsTheRunAndKeepsThePageCache) {
  DurableFs fs;
  fs.mkdirs("/g");
  auto f = fs.open("/g/f", FileSystem::Open::create);
  f->write("abc", 3);
  const int64_t at = fs.steps() + 2;
  fs.killAt(at);
  f->write("d", 1);  // step at - 1
  EXPECT_THROW(f->write("e", 1), DurableFs::Died);
  EXPECT_THROW(fs.lstat("/g/f"), DurableFs::Died);
  EXPECT_THROW(f->close(), DurableFs::Died);
  EXPECT_TRUE(fs.fired());
  fs.restart();
  EXPECT_EQ(bytesOf(fs, "/g/f"), "abcd");
  // A file the dead process had open stays dead.
  EXPECT_THROW(f->write("f", 1), DurableFs::Died);
  EXPECT_EQ(fs.steps(), 0);
  EXPECT_TRUE(fs.lstat("/g/f"));
}

TEST(DurableFsTest, ACutAtAStepTakesTheDiskAsItWasThen) {
  DurableFs fs;
  fs.mkdirs("/g");
  fs.syncFs("/");
  write(fs, "/g/f", "one", true);
  fs.syncDir("/g");
  fs.cutAt(fs.steps() + 4, Mode::lose, 3);
  // open, seekEnd, write: the sync is the fourth step, and never happens.
  EXPECT_THROW(write(fs, "/g/f", "two", true), DurableFs::Died);
  EXPECT_TRUE(fs.dead());
  fs.restart();
  EXPECT_EQ(bytesOf(fs, "/g/f"), "one");
  ASSERT_TRUE(fs.beforeCut("/g"));
  EXPECT_EQ(fs.beforeCut("/g")->at("f").bytes, "onetwo");
}

TEST(DurableFsTest, CallsFailAsPosixOnesDo) {
  DurableFs fs;
  fs.mkdirs("/g/d");
  write(fs, "/g/d/f", "x", false);
  auto code = [&](auto&& call) {
    try {
      call();
    } catch (const FileError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(code([&] { fs.open("/g/none", FileSystem::Open::read); }), ENOENT);
  EXPECT_EQ(code([&] { fs.open("/g/d", FileSystem::Open::read); }), EISDIR);
  EXPECT_EQ(code([&] { fs.remove("/g/d"); }), ENOTEMPTY);
  EXPECT_EQ(code([&] { fs.mkdirs("/g/d/f/x"); }), ENOTDIR);
  EXPECT_EQ(code([&] { fs.rename("/g/d", "/g/d/sub"); }), EINVAL);
  EXPECT_EQ(code([&] { fs.rename("/g/d/f", "/g/d"); }), EISDIR);
  EXPECT_EQ(code([&] { fs.open("/g/no/f", FileSystem::Open::create); }), ENOENT);
  fs.removeAll("/g/d");
  EXPECT_FALSE(fs.lstat("/g/d"));
  EXPECT_NO_THROW(fs.removeAll("/g/d"));
}

TEST(DurableFsTest, ConcurrentWritersAndACutAgreeOnEveryFile) {
  // Four writers, as the apply's workers, each appending to its own file and
  // flushing every other line; the cut lands somewhere among them. Every file
  // then holds at least its flushed lines and nothing that was never written.
  DurableFs fs;
  fs.mkdirs("/g");
  for (int w = 0; w < 4; ++w) write(fs, "/g/" + std::to_string(w), "", true);
  fs.syncFs("/");
  fs.cutAt(fs.steps() + 300, Mode::prefix, 9);
  std::vector<std::thread> threads;
  std::vector<int> flushed(4, 0);
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      try {
        auto f = fs.open("/g/" + std::to_string(w), FileSystem::Open::write);
        for (int i = 0; i < 100; ++i) {
          f->seekEnd();
          f->write("L\n", 2);
          if (i % 2 == 1) {
            f->sync();
            flushed[w] = i + 1;
          }
        }
      } catch (const DurableFs::Died&) {
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(fs.dead());
  fs.restart();
  for (int w = 0; w < 4; ++w) {
    const std::string got = bytesOf(fs, "/g/" + std::to_string(w));
    EXPECT_GE(got.size(), size_t(2 * flushed[w])) << w;
    for (size_t i = 0; i < got.size(); i += 2) EXPECT_EQ(got.substr(i, 2), "L\n") << w;
  }
}

// A run stopped after renaming installed.txt into place but before flushing
// its folder leaves a record the page cache holds and the disk may not. The
// next run, finding nothing to do, must not trust the name it sees: after a
// cut the record is still there, whatever the disk chose to keep.
TEST(DurableFsTest, ARecordAnEarlierRunLeftUnflushedIsMadeDurableByTheNextReadyRun) {
  const PublishedTree tree = publishTree({{"a.txt", "hello", false}}, 4096);
  const auto m = Manifest::parse(tree.text);
  for (uint64_t seed = 0; seed < 16; ++seed) {
    auto fs = std::make_shared<DurableFs>();
    Engine e("http://127.0.0.1:1", "/g");
    e.fm = fs;
    fs->mkdirs("/g/.zv");
    fs->syncFs("/");
    fs->writeAtomic(e.installedPath(), tree.text);  // the stopped run's rename, its folder not flushed
    e.recordInstalled(*m);
    fs->cutNow(DurableFs::CutMode::lose, seed);
    fs->restart();
    EXPECT_EQ(bytesOf(*fs, e.installedPath()), tree.text) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zv::test
