#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "engine/engine.h"
#include "engine/text.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::TempDir;
using test::writeFile;

struct GameFile {
  std::string path, content;
};

// A consistent manifest for the given files: chunks cut at `chunk` bytes,
// each stored plain (stored = its length, plus `storedExtra` to tell them apart).
std::string manifestText(const std::string& version, const std::vector<GameFile>& files,
                         int64_t chunk = 4, int64_t storedExtra = 0) {
  std::string t = "V " + version + "\nR Game.app\nK " + std::to_string(chunk) + "\n";
  for (const auto& f : files) {
    t += "F 0 " + std::to_string(f.content.size()) + " " + Engine::sha256(f.content) + " " + f.path + "\n";
    for (size_t at = 0; at < f.content.size(); at += static_cast<size_t>(chunk)) {
      std::string piece = f.content.substr(at, static_cast<size_t>(chunk));
      t += "C " + Engine::sha256(piece) + " " + std::to_string(piece.size() + storedExtra) + " 0\n";
    }
  }
  return t;
}

std::vector<std::string> paths(const std::vector<std::shared_ptr<FileEntry>>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.emplace_back(f->path);
  return out;
}

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    engine.fm = fs;
    engine.onProgress = [this](const Progress& p) { reports.push_back(p); };
  }
  void put(const std::vector<GameFile>& files) {
    for (const auto& f : files) writeFile(engine.local(f.path), f.content);
  }
  std::shared_ptr<Plan> check(const std::vector<GameFile>& files, bool deep = false) {
    reports.clear();
    return engine.check(Manifest::parse(manifestText("v2", files)), deep, cancel);
  }
  int stateSaves() const {
    auto log = fs->renameLog();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const std::string& r) {
      return r.ends_with(layout::stateFile);
    }));
  }
  std::string lastLogLine() {
    const std::string text = test::readFile(engine.local(layout::logFile));
    auto lines = splitLines(text);
    return lines.empty() ? "" : std::string(lines.back().substr(20));
  }

  TempDir dir;
  std::shared_ptr<test::FaultyFs> fs = std::make_shared<test::FaultyFs>();
  Engine engine{"http://127.0.0.1:1", dir.path()};
  Cancel cancel;
  std::vector<Progress> reports;
};

const std::vector<GameFile> build = {
    {"Game.app", "#!/bin/sh\n"},
    {"data/a.txt", "aaaabbbbcc"},
    {"data/b b.txt", "aaaazz"},  // shares its first chunk with a.txt
    {"empty", ""},
};

TEST_F(CheckTest, EmptyFolderChangesEverythingAndHashesNothing) {
  auto plan = check(build);
  EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"Game.app", "data/a.txt", "data/b b.txt", "empty"}));
  EXPECT_TRUE(plan->obsolete.empty());
  EXPECT_TRUE(reports.empty());
  // Game.app 4+4+2, a.txt 4+4+2, b b.txt only "zz": "aaaa" counted once.
  EXPECT_EQ(plan->downloadBytes, 10 + 10 + 2);
  EXPECT_EQ(plan->changed[1], plan->target->files[1]);  // the manifest's own entries
  EXPECT_EQ(lastLogLine(), "check v2: 4 changed, 0 obsolete, download 22 bytes");
  EXPECT_EQ(stateSaves(), 0);
}

// A huge build's status queries run a batch at a time, in parts at once; the
// plan still lists what changed in manifest order, at every edge of a batch
// and of a part, and the records still vouch for the rest.
TEST_F(CheckTest, ConcurrentStatusQueriesOfAHugeBuildPlanInManifestOrder) {
  std::vector<GameFile> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i), std::to_string(i)});
  put(many);
  ASSERT_TRUE(check(many)->nothing());  // hashed once, recorded
  const std::vector<int> edges = {0, 1, 2047, 2048, 4095, 4096, 6143, 6144, 8191, 8192, 8193, 9999};
  std::vector<std::string> want;
  for (int i : edges) {
    const std::string p = engine.local(many[static_cast<size_t>(i)].path);
    if (i % 2) {
      std::remove(p.c_str());
    } else {
      writeFile(p, many[static_cast<size_t>(i)].content + "+");  // another size
    }
    want.push_back(many[static_cast<size_t>(i)].path);
  }
  auto plan = check(many);
  EXPECT_EQ(paths(plan->changed), want);
  EXPECT_TRUE(reports.empty());  // nothing else was read
}

TEST_F(CheckTest, CopiedFilesAreHashedOnceThenTrusted) {
  put(build);
  auto plan = check(build);
  EXPECT_TRUE(plan->nothing());
  ASSERT_EQ(reports.size(), 3u);  // one block per non-empty file... and none for the empty one
  EXPECT_EQ(reports.back(), (Progress{Phase::hashing, 26, 26, 0}));
  EXPECT_EQ(stateSaves(), 1);
  State state = engine.loadState();
  EXPECT_EQ(state.size(), 4u);
  EXPECT_EQ(state.at("data/b b.txt").hash, Engine::sha256("aaaazz"));
  EXPECT_EQ(lastLogLine(), "check v2: 0 changed, 0 obsolete, download 0 bytes");

  // The quick path reads no game file: opening one would fail.
  fs->failOpens(dir / "data");
  fs->failOpens(dir.path() + "/Game.app");
  int lstatsBefore = fs->lstats.load();
  plan = check(build);
  EXPECT_TRUE(plan->nothing());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(stateSaves(), 1);
  EXPECT_LE(fs->lstats.load() - lstatsBefore, 2 * 4 + 2);  // files, plus state and installed
}

// The records a check saves reach the disk before their name does, and the
// name before the check returns: a power cut after it keeps them whole.
TEST_F(CheckTest, SavedRecordsAreFlushedBeforeTheirRenameAndTheFolderAfter) {
  put(build);
  check(build);
  const std::string state = engine.statePath(), tmp = state + ".tmp";
  EXPECT_EQ(fs->durabilityLog(),
            (std::vector<std::string>{"sync " + tmp, "rename " + tmp + " -> " + state, "syncdir " + engine.zvDir()}));
}

TEST_F(CheckTest, ChangedTimeIsRehashedAndRecorded) {
  put(build);
  check(build);
  test::setMtime(engine.local("data/a.txt"), 1234567890, 5);
  auto plan = check(build);
  EXPECT_TRUE(plan->nothing());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].total, 10);
  EXPECT_EQ(engine.loadState().at("data/a.txt").mtime, 1234567890);
  EXPECT_EQ(stateSaves(), 2);
}

TEST_F(CheckTest, OrderAndWrongContent) {
  put(build);
  check(build);
  State before = engine.loadState();
  writeFile(engine.local("Game.app"), "#!/bin/xx\n");  // same size, new time, other content
  test::setMtime(engine.local("Game.app"), 1000, 0);
  writeFile(engine.local("data/b b.txt"), "short");    // wrong size
  std::remove(engine.local("empty").c_str());           // missing
  auto plan = check(build);
  EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"data/b b.txt", "empty", "Game.app"}));
  EXPECT_EQ(engine.loadState(), before);  // the wrong file's record stays as it was
  EXPECT_EQ(stateSaves(), 1);            // nothing verified, nothing saved
  // Game.app's three chunks are nowhere else; b b.txt's "aaaa" is in the
  // unchanged a.txt, so only its "zz" is fetched.
  EXPECT_EQ(plan->downloadBytes, 10 + 2);
}

TEST_F(CheckTest, DeepCheckHashesEveryPresentFile) {
  put(build);
  check(build);
  writeFile(engine.local("data/a.txt"), "aaaabbbbXX");  // bypasses the record's time on purpose
  State state = engine.loadState();
  auto st = engine.stat(engine.local("data/a.txt"));
  Seen seen = state.at("data/a.txt");
  seen.mtime = st->mtime;
  state.set("data/a.txt", seen);
  engine.saveState(state);
  EXPECT_TRUE(check(build)->nothing());  // the quick check trusts the record
  auto plan = check(build, true);
  EXPECT_EQ(paths(plan->changed), std::vector<std::string>{"data/a.txt"});
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back().done, 26);
}

TEST_F(CheckTest, ObsoleteFilesOfTheInstalledBuild) {
  std::vector<GameFile> old = build;
  old.push_back({"old/kept.txt", "k"});
  old.push_back({"old/gone.txt", "g"});
  old.push_back({"old/dangling", "d"});
  old.push_back({"old/link", "l"});
  old.push_back({"data/z.txt", "z"});
  writeFile(engine.installedPath(), manifestText("v1", old));
  put(build);
  writeFile(engine.local("old/kept.txt"), "k");
  writeFile(engine.local("data/z.txt"), "z");
  ASSERT_EQ(::symlink("nowhere", engine.local("old/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("kept.txt", engine.local("old/link").c_str()), 0);
  std::remove(engine.local("empty").c_str());  // in both builds, missing: changed, not obsolete
  auto plan = check(build);
  EXPECT_EQ(plan->obsolete, (std::vector<std::string>{"old/kept.txt", "old/link", "data/z.txt"}));
  EXPECT_EQ(paths(plan->changed), std::vector<std::string>{"empty"});
  EXPECT_EQ(lastLogLine(), "check v2: 1 changed, 3 obsolete, download 0 bytes");
}

// Without installed.txt (a first install cut short among its moves, and
// another before it whose staging folder was set aside), the files of those
// releases that the current build drops are obsolete while they are those
// releases' files: their record vouches for them, or their bytes are the
// release's. A player's file that only has the size, or one that cannot be
// read, stays.
TEST_F(CheckTest, FilesOfAnInterruptedReleaseAreObsoleteOnlyWhileTheyAreItsFiles) {
  const std::vector<GameFile> staged = {
      {"old/moved.bin", "moved"}, {"old/player.bin", "mine!"}, {"old/recorded.bin", "recorded"},
      {"old/unreadable.bin", "unreadable"}, {"old/resized.bin", "resized"}};
  const std::vector<GameFile> earlier = {{"older/moved.bin", "older"}, {"older/player.bin", "ours"}};
  writeFile(engine.stageDir() + "/.zv/manifest.txt", manifestText("v1.1", staged));
  writeFile(engine.asideDir() + "/.zv/earlier/1", manifestText("v1", earlier));
  put(build);
  put({{"old/moved.bin", "moved"},
       {"old/player.bin", "MINE!"},          // the size of the release's file, not its bytes
       {"old/recorded.bin", "RECORDED"},     // its record vouches, so it is not read
       {"old/unreadable.bin", "unreadable"},  // the release's bytes, but no read gets them
       {"old/resized.bin", "resized, longer"},
       {"older/moved.bin", "older"},
       {"older/player.bin", "OURS"}});
  auto st = engine.stat(engine.local("old/recorded.bin"));
  ASSERT_TRUE(st);
  State state;
  state.set("old/recorded.bin", Seen{Engine::sha256("recorded"), 8, st->mtime});
  engine.saveState(state);
  fs->failOpens("old/recorded.bin");
  fs->failOpens("old/unreadable.bin");
  auto plan = check(build);
  std::vector<std::string> obsolete = plan->obsolete;
  std::sort(obsolete.begin(), obsolete.end());
  EXPECT_EQ(obsolete, (std::vector<std::string>{"old/moved.bin", "old/recorded.bin", "older/moved.bin"}));
}

TEST_F(CheckTest, ChunksOfTheOldVersionAreLocalSources) {
  // Installed: a.txt = "qqqqaaaa" cut at 4. New: a.txt = "aaaarrrr" cut at 4.
  std::vector<GameFile> old = {{"Game.app", "#!/bin/sh\n"}, {"a.txt", "qqqqaaaa"}};
  std::vector<GameFile> next = {{"Game.app", "#!/bin/sh\n"}, {"a.txt", "aaaarrrr"}};
  writeFile(engine.installedPath(), manifestText("v1", old));
  put(old);
  check(old);  // records the installed files
  auto plan = check(next);
  EXPECT_EQ(paths(plan->changed), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(plan->downloadBytes, 4);  // only "rrrr"
  LocalChunks local = engine.localChunks(*plan->target, *plan, engine.loadState());
  EXPECT_EQ(local.at(Engine::sha256("aaaa")), (Source{engine.local("a.txt"), 4, 4}));
  EXPECT_EQ(local.at(Engine::sha256("#!/b")), (Source{engine.local("Game.app"), 0, 4}));
  EXPECT_EQ(local.at(Engine::sha256("h\n")), (Source{engine.local("Game.app"), 8, 2}));
  EXPECT_EQ(local.count(Engine::sha256("rrrr")), 0u);
}

TEST_F(CheckTest, OldFilesAreCutWithTheOldChunkSize) {
  std::vector<GameFile> old = {{"Game.app", "#!/bin/sh\n"}, {"a.txt", "qqqqqqaaaaaa"}};
  writeFile(engine.installedPath(), manifestText("v1", old, 6));
  put(old);
  engine.check(Manifest::parse(manifestText("v1", old, 6)), false, cancel);
  std::vector<GameFile> next = {{"Game.app", "#!/bin/sh\n"}, {"a.txt", "aaaaaa"}};
  auto plan = engine.check(Manifest::parse(manifestText("v2", next, 6)), false, cancel);
  EXPECT_EQ(plan->downloadBytes, 0);
  LocalChunks local = engine.localChunks(*plan->target, *plan, engine.loadState());
  EXPECT_EQ(local.at(Engine::sha256("aaaaaa")), (Source{engine.local("a.txt"), 6, 6}));
}

TEST_F(CheckTest, SourcesNeedAMatchingRecord) {
  put(build);
  auto m = Manifest::parse(manifestText("v2", build));
  Plan none(m);
  EXPECT_TRUE(engine.localChunks(*m, none, {}).empty());  // no records, no claims
  State state;
  auto st = engine.stat(engine.local("data/a.txt"));
  state.set("data/a.txt", Seen{Engine::sha256("aaaabbbbcc"), 999, st->mtime});  // its size is not compared
  state.set("data/b b.txt", Seen{Engine::sha256("aaaazz"), 6, st->mtime - 1});   // stale time
  LocalChunks local = engine.localChunks(*m, none, state);
  EXPECT_EQ(local.size(), 3u);
  EXPECT_EQ(local.at(Engine::sha256("cc")), (Source{engine.local("data/a.txt"), 8, 2}));
  Plan changed(m);
  changed.changed.push_back(m->files[1]);
  EXPECT_TRUE(engine.localChunks(*m, changed, state).empty());
}

// A manifest listing more chunks than its size covers: the extra chunk has no
// bytes in the file and gets no source (a length of 0 or less would be a lie).
TEST_F(CheckTest, NoSourceBeyondTheEndOfAFile) {
  writeFile(engine.local("a"), "abcd");
  const std::string h = Engine::sha256("abcd");
  auto m = Manifest::parse("R Game.app\nK 4\nF 0 4 " + h + " a\nC " + h + " 4 0\nC " + std::string(64, 'e') + " 4 0\n");
  State state;
  state.set("a", Seen{h, 4, engine.stat(engine.local("a"))->mtime});
  LocalChunks local = engine.localChunks(*m, Plan(m), state);
  EXPECT_EQ(local.size(), 1u);
  EXPECT_EQ(local.at(h), (Source{engine.local("a"), 0, 4}));
}

// Stored sizes come from the server; their sum saturates instead of wrapping.
TEST_F(CheckTest, DownloadBytesDoNotOverflow) {
  auto m = Manifest::parse("R Game.app\nK 4\nS 1 1\nF 0 4 " + std::string(64, 'f') + " a\nC " + std::string(64, '1') +
                           " 9223372036854775807 0\nF 0 4 " + std::string(64, 'f') + " b\nC " + std::string(64, '2') + " 5 0\n");
  auto plan = engine.check(m, false, cancel);
  EXPECT_EQ(plan->downloadBytes, INT64_MAX);
}

// A deep check finds a file damaged in place (same size, same time). Its
// record's claim goes before the check returns, and before it throws when
// the pass ends early: the next quick check still knows the file is not the
// build's. The record keeps the digest taken, which is true of the file.
TEST_F(CheckTest, DeepCheckDropsTheRecordsItDisproves) {
  constexpr int64_t MiB = 1 << 20;
  std::string big(static_cast<size_t>(4 * MiB + 1), 'b');  // two blocks
  const std::vector<GameFile> files = {{"a.bin", "aaaabbbbcc"}, {"big.bin", big}, {"c.bin", "cccc"}};
  struct Case {
    const char* name;
    bool cancelOnBigsFirstBlock;  // else: big.bin cannot be opened
  };
  for (const Case& c : {Case{"the pass completes", false}, Case{"cancelled after a.bin", true},
                        Case{"a later file unreadable", false}}) {
    SCOPED_TRACE(c.name);
    const bool fails = std::string(c.name) == "a later file unreadable";
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    put(files);
    ASSERT_TRUE(check(files)->nothing());  // every file recorded
    auto st = engine.stat(engine.local("a.bin"));
    writeFile(engine.local("a.bin"), "aaaaXbbbcc");
    test::setMtime(engine.local("a.bin"), st->mtime, 0);
    ASSERT_TRUE(check(files)->nothing());  // the record is trusted, as it should be

    // big.bin is opened only once a.bin has been hashed to the end (closed).
    std::mutex lock;
    std::condition_variable wake;
    bool aDone = false;
    fs->setHook([&](const std::string& event, const std::string& path) {
      std::unique_lock<std::mutex> hold(lock);
      if (event == "close" && path == engine.local("a.bin")) {
        aDone = true;
        wake.notify_all();
      }
      if (event == "open" && path == engine.local("big.bin")) wake.wait(hold, [&] { return aDone; });
    });
    if (fails) fs->failOpens("big.bin", EACCES);
    Cancel stop;
    engine.onProgress = [&](const Progress& p) {
      if (c.cancelOnBigsFirstBlock && p.done >= 4 * MiB) stop.set();  // only big.bin's block gets there
    };
    if (c.cancelOnBigsFirstBlock) {
      EXPECT_THROW(engine.check(Manifest::parse(manifestText("v2", files)), true, stop), CancellationError);
    } else if (fails) {
      EXPECT_THROW(engine.check(Manifest::parse(manifestText("v2", files)), true, stop), FileError);
    } else {
      auto plan = engine.check(Manifest::parse(manifestText("v2", files)), true, stop);
      EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"a.bin"}));
    }
    fs->setHook(nullptr);
    fs->clearFaults();
    engine.onProgress = [this](const Progress& p) { reports.push_back(p); };

    ASSERT_EQ(engine.loadState().count("a.bin"), 1u);
    EXPECT_EQ(engine.loadState().at("a.bin"),
              (Seen{Engine::sha256("aaaaXbbbcc"), 10, st->mtime}));
    EXPECT_EQ(engine.loadState().at("c.bin").hash, Engine::sha256("cccc"));  // the others keep theirs
    EXPECT_EQ(paths(check(files)->changed), (std::vector<std::string>{"a.bin"}));
  }
}

// The execute bit is compared only where the volume keeps modes: on exFAT or
// FAT every file shows 0777 whatever the install set, and comparing would
// plan every file again on every start.
TEST_F(CheckTest, ExecBitsAreComparedOnlyWhereTheVolumeKeepsModes) {
  put(build);
  ASSERT_TRUE(check(build)->nothing());
  ASSERT_EQ(::chmod(engine.local("data/a.txt").c_str(), 0755), 0);
  EXPECT_EQ(paths(check(build)->changed), (std::vector<std::string>{"data/a.txt"}));

  fs->dropModes();
  EXPECT_TRUE(check(build)->nothing());
  EXPECT_TRUE(check(build, true)->nothing());
  EXPECT_FALSE(test::exists(engine.zvDir() + "/modes.tmp~"));
}

TEST_F(CheckTest, CancellationBeforeHashingSavesNothing) {
  put(build);
  cancel.set();
  EXPECT_THROW(check(build), CancellationError);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(stateSaves(), 0);
  EXPECT_FALSE(test::exists(engine.statePath()));
}

TEST_F(CheckTest, CancellationMidPassSavesNothing) {
  put(build);
  engine.onProgress = [this](const Progress&) { cancel.set(); };
  EXPECT_THROW(check(build), CancellationError);
  EXPECT_FALSE(test::exists(engine.statePath()));
}

TEST_F(CheckTest, CancelledWithNothingToHashCompletes) {
  put(build);
  check(build);
  cancel.set();
  EXPECT_TRUE(check(build)->nothing());
}

// A folder standing where a build's file goes is that file changed, also
// when its size happens to be the file's (on XFS a small folder's size is a
// few dozen bytes): hashing it would fail every check for ever.
TEST_F(CheckTest, AFolderOfTheFilesSizeIsChangedNotHashed) {
  writeFile(engine.local("data/forest/level.map"), "x");
  struct stat st;
  ASSERT_EQ(::stat(engine.local("data/forest").c_str(), &st), 0);
  const std::vector<GameFile> files = {{"data/forest", std::string(static_cast<size_t>(st.st_size), 'f')}};
  for (bool deep : {false, true}) {
    std::shared_ptr<Plan> plan;
    ASSERT_NO_THROW(plan = check(files, deep)) << deep;
    EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"data/forest"})) << deep;
  }
}

TEST_F(CheckTest, UnreadableFileAbortsTheCheck) {
  put(build);
  fs->failOpens("b b.txt", EACCES);
  EXPECT_THROW(check(build), FileError);
  EXPECT_EQ(stateSaves(), 0);
}

TEST_F(CheckTest, FailedStateSaveAbortsTheCheck) {
  put(build);
  fs->failRenames(std::string(layout::stateFile));
  EXPECT_THROW(check(build), FileError);
}

// A file untouched since it was recorded with other content (the old build's
// file before the update) is changed without being read; a deep check reads it.
TEST_F(CheckTest, RecordOfOtherContentProvesAChangeWithoutHashing) {
  const std::vector<GameFile> old = {{"a", "old1"}, {"b", "bbbb"}, {"c", "cccc"}, {"d", "old4"}, {"e", "eeee"}};
  const std::vector<GameFile> next = {{"a", "new1"}, {"b", "bbbb"}, {"c", "cccc"}, {"d", "new4"}, {"e", "eeee"}};
  put(old);
  check(old);  // records all five
  writeFile(engine.local("b"), "bxbb");  // other content, and a time its record does not have
  test::setMtime(engine.local("b"), 1000, 0);
  std::remove(engine.local("c").c_str());
  const State before = engine.loadState();
  fs->failOpens(engine.local("a"));
  auto plan = check(next);
  // Missing first; then the files whose content is wrong, in manifest order,
  // whether that was learnt by hashing (b) or from the record (a, d).
  EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"c", "a", "b", "d"}));
  ASSERT_EQ(reports.size(), 1u);  // only b was read
  EXPECT_EQ(reports[0], (Progress{Phase::hashing, 4, 4, 0}));
  EXPECT_EQ(engine.loadState(), before);
  EXPECT_EQ(lastLogLine(), "check v2: 4 changed, 0 obsolete, download 16 bytes");

  EXPECT_THROW(check(next, true), FileError);  // a deep check opens a
  fs->clearFaults();
  plan = check(next, true);
  EXPECT_EQ(paths(plan->changed), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(reports.size(), 4u);
}

constexpr int64_t MiB = 1 << 20;

// Bytes of the given size, different for every seed in every position.
std::string noise(int64_t size, int seed) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>(i * 31 + seed * 7 + i / 4093);
  return s;
}

int64_t blocksOf(int64_t size) { return (size + 4 * MiB - 1) / (4 * MiB); }

// Files are hashed several at a time; what the check decides, records, logs
// and reports is what hashing them one after another gives.
TEST_F(CheckTest, ConcurrentHashingKeepsTheOrderOfOneFileAfterAnother) {
  std::vector<GameFile> want = {{"missing", "m"}};
  std::vector<std::string> changed = {"missing"};
  int64_t total = 0, blocks = 0, download = 1;
  for (int i = 0; i < 24; ++i) {
    const int64_t size = i % 5 == 0 ? 4 * MiB + 3 * i + 1 : 1000 + 37 * i;  // some span two blocks
    GameFile f{"d/file-" + std::to_string(i), noise(size, i)};
    want.push_back(f);
    if (i % 3 == 1) {
      f.content[static_cast<size_t>(size / 2)] ^= 1;
      changed.push_back(f.path);
      download += size;
    }
    put({f});
    total += size;
    blocks += blocksOf(size);
  }
  auto plan = engine.check(Manifest::parse(manifestText("v2", want, MiB)), false, cancel);

  EXPECT_EQ(paths(plan->changed), changed);
  for (size_t i = 1; i < plan->changed.size(); ++i)
    EXPECT_EQ(plan->changed[i], plan->target->files[std::stoul(std::string(plan->changed[i]->path.substr(7))) + 1]);
  ASSERT_EQ(static_cast<int64_t>(reports.size()), blocks);  // one per block read
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase, Phase::hashing);
    EXPECT_EQ(reports[i].total, total);
    if (i > 0) {
      EXPECT_LT(reports[i - 1].done, reports[i].done);
    }
  }
  EXPECT_EQ(reports.back().done, total);
  State state = engine.loadState();
  EXPECT_EQ(state.size(), 24u - 8u);
  for (const auto& f : want) {
    if (std::find(changed.begin(), changed.end(), f.path) != changed.end()) {
      EXPECT_EQ(state.count(f.path), 0u) << f.path;
      continue;
    }
    auto st = engine.stat(engine.local(f.path));
    ASSERT_TRUE(st);
    EXPECT_EQ(state.at(f.path), (Seen{Engine::sha256(f.content), st->size, st->mtime})) << f.path;
  }
  EXPECT_EQ(stateSaves(), 1);
  EXPECT_EQ(lastLogLine(), "check v2: 9 changed, 0 obsolete, download " + std::to_string(download) + " bytes");
}

// Of several unreadable files the check fails with the error of the first in
// manifest order, as one pass over one file after another would, and saves
// nothing it learnt.
TEST_F(CheckTest, ConcurrentUnreadableFileEndsTheCheckWithTheFirstFailure) {
  std::vector<GameFile> files;
  for (int i = 0; i < 8; ++i)
    files.push_back({"d/file-" + std::to_string(i) + ".bin", noise(i == 2 || i == 5 ? 4 * MiB + 100 : 3000, i)});
  put(files);
  auto m = Manifest::parse(manifestText("v2", files, MiB));
  struct Case {
    const char* name;
    std::string openFails, readFails;  // file names
    int err;
    std::string failed;
  };
  const Case cases[] = {
      {"open fails", "file-5.", "", EACCES, "d/file-5.bin"},
      {"read fails after the first block", "", "file-2.", EIO, "d/file-2.bin"},
      {"earlier read failure before a later open failure", "file-6.", "file-2.", EIO, "d/file-2.bin"},
      {"earlier open failure before a later read failure", "file-1.", "file-5.", EACCES, "d/file-1.bin"},
      {"first file", "file-0.", "file-5.", EACCES, "d/file-0.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs->clearFaults();
    if (!c.openFails.empty()) fs->failOpens(c.openFails, EACCES);
    if (!c.readFails.empty()) fs->failReads(c.readFails, 4 * MiB, EIO);
    try {
      engine.check(m, false, cancel);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), c.err);
      EXPECT_EQ(e.path(), engine.local(c.failed));
    }
    EXPECT_FALSE(test::exists(engine.statePath()));
  }
  fs->clearFaults();
  EXPECT_TRUE(engine.check(m, false, cancel)->nothing());
}

TEST_F(CheckTest, ConcurrentCancellationEndsTheCheck) {
  std::vector<GameFile> files;
  for (int i = 0; i < 8; ++i) files.push_back({"d/file-" + std::to_string(i), noise(4 * MiB + 1, i)});
  put(files);
  auto m = Manifest::parse(manifestText("v2", files, MiB));
  engine.onProgress = [this](const Progress& p) {
    reports.push_back(p);
    cancel.set();
  };
  EXPECT_THROW(engine.check(m, false, cancel), CancellationError);
  EXPECT_FALSE(test::exists(engine.statePath()));
  // Every worker stops after the block in its hands (and one it may have
  // handed over just before): far from the 16 blocks of the whole pass.
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 1u + 2u * Engine::workers);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1].done, reports[i].done);

  Cancel fresh;
  reports.clear();
  engine.onProgress = [this](const Progress& p) { reports.push_back(p); };
  EXPECT_TRUE(engine.check(m, false, fresh)->nothing());
  EXPECT_EQ(reports.back().done, 8 * (4 * MiB + 1));
}

}  // namespace
}  // namespace zv
