// Applying plans on real folders against a real nginx: what is fetched (from
// the access log), what ends up installed, what survives for a resume.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <tuple>

#include "engine/text.h"
#include "tests/engine/apply_fixture.h"
#include "tests/support/durable_fs.h"
#include "tests/support/faulty_fs.h"

namespace zv::test {
namespace {

constexpr int64_t C = 4096;

std::string chunkOf(const std::string& bytes, size_t k) { return bytes.substr(k * C, C); }

class ApplyTest : public ApplyFixture {};

TEST_F(ApplyTest, EmptyFolderToBuildWithConcurrentWorkers) {
  const std::string shared = noiseBytes(C, 7);
  const std::vector<TreeFile> files = {
      {"Game.app/run.sh", textBytes(2 * C + 1808, 1), true},
      {"data/deep/empty.bin", "", false},
      {"data/shared.bin", shared + shared + noiseBytes(100, 8), false},  // twice in one file
      {"data/also.bin", shared + textBytes(3000, 2), true},             // and in another
      {"readme.txt", textBytes(5000, 3), false},
  };
  const std::string text = publish(files, C, "1");
  const auto chunks = chunksOf(text);
  int64_t stored = 0;
  std::set<std::string> hashes;
  for (const auto& [h, c] : chunks) stored += c.stored, hashes.insert(h);

  install(text);

  expectBuild(root, files, text);
  // Every distinct object exactly once, the shared one included.
  EXPECT_EQ(pathsOf(objectRequests(0, hashes.size())), objectsFor(chunks, hashes));
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (Progress{Phase::downloading, 0, stored, 0}));
  EXPECT_EQ(reports[reports.size() - 2], (Progress{Phase::downloading, stored, stored, 0}));
  EXPECT_EQ(reports.back(), (Progress{Phase::installing, 0, 0, 0}));
  const std::string log = logText();
  EXPECT_NE(log.find("apply 1: " + std::to_string(hashes.size()) + " chunks to place, " +
                     std::to_string(stored) + " bytes to download (0 resumed)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("installed 1, downloaded " + std::to_string(stored) + "\n"), std::string::npos)
      << log;
}

// Old build to new build: chunks the old files still hold are copied, only new
// ones are fetched, obsolete files go, permissions follow the new manifest.
TEST_F(ApplyTest, UpdateFetchesOnlyNewChunks) {
  const std::string a = noiseBytes(3 * C, 1);
  const std::vector<TreeFile> oldFiles = {
      {"bin/game", a, true},
      {"data/same.txt", textBytes(5000, 2), false},
      {"data/gone/only.txt", textBytes(2000, 3), false},
  };
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);
  expectBuild(root, oldFiles, oldText);

  const std::vector<TreeFile> newFiles = {
      {"bin/game", chunkOf(a, 0) + noiseBytes(C, 9) + chunkOf(a, 2), false},  // middle chunk new
      {"data/same.txt", textBytes(5000, 2), false},
      {"data/moved.bin", chunkOf(a, 2) + textBytes(700, 4), false},  // an old chunk, a new tail
      {"tool", textBytes(300, 5), true},
  };
  const std::string newText = publish(newFiles, C, "2");
  const auto oldChunks = chunksOf(oldText), newChunks = chunksOf(newText);
  std::set<std::string> fresh;
  for (const auto& [h, c] : newChunks)
    if (!oldChunks.count(h)) fresh.insert(h);
  ASSERT_EQ(fresh.size(), 3u);

  const size_t mark = requestCount();
  reports.clear();
  install(newText);

  expectBuild(root, newFiles, newText);
  EXPECT_EQ(pathsOf(objectRequests(mark, fresh.size())), objectsFor(newChunks, fresh));
  EXPECT_FALSE(exists(root + "/data/gone/only.txt"));
}

// A build may turn a file into a folder and a folder into a file. The old
// items are obsolete, but they stand where the new ones go, so they must go
// first, or the install would fail at every run.
TEST_F(ApplyTest, FileBecomesFolderAndFolderBecomesFile) {
  const std::vector<TreeFile> oldFiles = {
      {"data/x", textBytes(900, 1), false},
      {"data/dir/y.txt", textBytes(800, 2), false},
      {"data/dir/deeper/z.txt", textBytes(700, 3), false},
      {"keep.txt", textBytes(600, 4), false},
  };
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);
  expectBuild(root, oldFiles, oldText);

  const std::vector<TreeFile> newFiles = {
      {"data/x/inner.txt", textBytes(500, 5), false},
      {"data/dir", textBytes(400, 6), true},
      {"keep.txt", textBytes(600, 4), false},
  };
  const std::string newText = publish(newFiles, C, "2");
  install(newText);
  expectBuild(root, newFiles, newText);
}

// A folder that still holds something the old build did not list is not
// cleared away to make room: the install fails and the old build stays.
TEST_F(ApplyTest, FolderWithForeignFilesIsNotClearedForAFile) {
  const std::vector<TreeFile> oldFiles = {{"data/dir/y.txt", textBytes(800, 2), false},
                                          {"run", textBytes(10, 1), true}};
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);
  writeFile(root + "/data/dir/saved-game.sav", "mine");

  const std::vector<TreeFile> newFiles = {{"data/dir", textBytes(400, 6), false},
                                          {"run", textBytes(10, 1), true}};
  const std::string newText = publish(newFiles, C, "2");
  EXPECT_THROW(install(newText), FileError);
  EXPECT_EQ(readFile(root + "/data/dir/saved-game.sav"), "mine");
  EXPECT_EQ(readFile(root + "/data/dir/y.txt"), textBytes(800, 2));  // the old build is as it was
}

// A local source whose bytes no longer match its claim is not trusted: the
// chunk is downloaded, beyond the planned total.
TEST_F(ApplyTest, ChangedLocalSourceIsDownloaded) {
  const std::string a = noiseBytes(3 * C, 1);
  const std::vector<TreeFile> oldFiles = {{"data/a.bin", a, false}};
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);

  // Damage the last chunk on disk while size and time stay what the state says.
  struct stat before;
  ASSERT_EQ(::lstat((root + "/data/a.bin").c_str(), &before), 0);
  std::string damaged = a;
  damaged[2 * C + 5] ^= 0x55;
  writeFile(root + "/data/a.bin", damaged);
  setMtime(root + "/data/a.bin", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);

  const std::vector<TreeFile> newFiles = {
      {"data/a.bin", chunkOf(a, 0) + noiseBytes(C, 9) + chunkOf(a, 2), false}};
  const std::string newText = publish(newFiles, C, "2");
  const auto chunks = chunksOf(newText);
  const std::string b1 = Engine::sha256(noiseBytes(C, 9)), a2 = Engine::sha256(chunkOf(a, 2));

  const size_t mark = requestCount();
  reports.clear();
  install(newText);

  expectBuild(root, newFiles, newText);
  EXPECT_EQ(pathsOf(objectRequests(mark, 2)), objectsFor(chunks, {b1, a2}));
  const int64_t planned = chunks.at(b1).stored, got = planned + chunks.at(a2).stored;
  EXPECT_EQ(firstDownloading(), (Progress{Phase::downloading, 0, planned, 0}));
  EXPECT_NE(logText().find("installed 2, downloaded " + std::to_string(got) + "\n"),
            std::string::npos);
}

// The owner-execute bit is part of what a build installs. A build that only
// flips `exec`, or a file whose bit a player changed, is put right by the
// next check, quick or deep, from the file's own bytes: nothing is fetched.
TEST_F(ApplyTest, ExecBitMismatchIsRepairedFromTheFileItself) {
  const std::string run = textBytes(2 * C + 10, 1), data = noiseBytes(C + 5, 2);
  const std::vector<TreeFile> plain = {{"run.sh", run, false}, {"data.bin", data, false}};
  const std::vector<TreeFile> starter = {{"run.sh", run, true}, {"data.bin", data, false}};
  struct Case {
    const char* name;
    const std::vector<TreeFile>& installed;
    const std::vector<TreeFile>& target;
    std::vector<std::pair<const char*, mode_t>> chmods;  // applied by hand after the install
    bool forgetRecords;  // no state, no installed manifest: a folder copied in by hand
    bool deep;
  };
  const std::vector<Case> cases = {
      {"new build only sets exec", plain, starter, {}, false, false},
      {"new build only clears exec", starter, plain, {}, false, false},
      {"starter lost its bit, quick", starter, starter, {{"run.sh", 0644}}, false, false},
      {"starter lost its bit, deep", starter, starter, {{"run.sh", 0644}}, false, true},
      {"data file made executable", starter, starter, {{"data.bin", 0755}}, false, false},
      {"copied in by hand", starter, starter, {{"run.sh", 0600}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    install(publish(c.installed, C, "1"));
    for (const auto& [path, mode] : c.chmods) ASSERT_EQ(::chmod((root + "/" + path).c_str(), mode), 0);
    if (c.forgetRecords) std::filesystem::remove_all(joinPath(root, layout::zvDir));
    const std::string text = publish(c.target, C, c.installed.data() == c.target.data() ? "1" : "2");

    const size_t mark = requestCount();
    auto e = engine();
    Cancel cancel;
    auto plan = e->check(Manifest::parse(text), c.deep, cancel);
    ASSERT_EQ(plan->changed.size(), 1u);
    EXPECT_EQ(plan->downloadBytes, 0);
    e->apply(plan, cancel);

    expectBuild(root, c.target, text);
    EXPECT_TRUE(objectRequests(mark).empty());
    EXPECT_TRUE(e->check(Manifest::parse(text), false, cancel)->nothing());
  }
}

// A staging folder of the same release is reused: what done.txt lists is not
// fetched again, as long as the staged file that should hold it is there.
TEST_F(ApplyTest, ResumesStagingOfTheSameRelease) {
  const std::vector<TreeFile> files = {
      {"a.bin", noiseBytes(3 * C, 1), false},
      {"b.bin", noiseBytes(2 * C, 2), false},
  };
  const std::string text = publish(files, C, "7");
  const auto chunks = chunksOf(text);
  auto h = [&](int file, size_t k) { return Engine::sha256(chunkOf(files[file].bytes, k)); };

  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> placed;  // (file, chunk) listed and written
    bool dropStagedB;                            // b.bin's staged copy is missing
    std::set<std::string> fetched;
    std::vector<std::pair<int, size_t>> lost = {};  // listed, but the bytes never reached the disk
  };
  const std::vector<Case> cases = {
      {"all placed", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, false, {}},
      {"some placed", {{0, 0}, {0, 2}, {1, 1}}, false, {h(0, 1), h(1, 0)}},
      {"staged file gone", {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, true, {h(1, 0), h(1, 1)}},
      // A power cut can keep done.txt's line and lose the staged bytes it vouches for.
      {"listed bytes lost", {{0, 0}, {0, 2}, {1, 0}, {1, 1}}, false, {h(0, 1)}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::string staged[2] = {std::string(files[0].bytes.size(), '\0'),
                             std::string(files[1].bytes.size(), '\0')};
    std::string done;
    for (auto [file, k] : c.placed) {
      staged[file].replace(k * C, C, chunkOf(files[file].bytes, k));
      done += h(file, k) + "\n";
    }
    for (auto [file, k] : c.lost) done += h(file, k) + "\n";
    writeFile(joinPath(joinPath(root, layout::stageDir), layout::versionFile), "7");
    writeFile(joinPath(joinPath(root, layout::stageDir), layout::doneFile), done);
    writeFile(joinPath(joinPath(root, layout::stageDir), "a.bin"), staged[0]);
    if (!c.dropStagedB) writeFile(joinPath(joinPath(root, layout::stageDir), "b.bin"), staged[1]);

    const size_t mark = requestCount();
    reports.clear();
    install(text);

    expectBuild(root, files, text);
    EXPECT_EQ(pathsOf(objectRequests(mark, c.fetched.size())), objectsFor(chunks, c.fetched));
    if (c.fetched.empty()) {
      EXPECT_EQ(reports, (std::vector<Progress>{{Phase::downloading, 0, 0, 0},
                                                {Phase::downloading, 0, 0, 0},
                                                {Phase::installing, 0, 0, 0}}));
    }
  }
}

// Staging of another release is discarded whole, done.txt included, while
// partial objects (named by content) are resumed, or dropped when too long.
TEST_F(ApplyTest, OtherReleaseStagingDiscardedPartialObjectsKept) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(4 * C, 1), false}};
  TreeOptions o;
  o.version = "2";
  o.compress = false;  // objects are the chunks themselves: easy to cut
  const std::string text = buildTree(srv, files, C, o);
  const auto chunks = chunksOf(text);
  auto h = [&](size_t k) { return Engine::sha256(chunkOf(files[0].bytes, k)); };
  auto object = [&](size_t k) { return chunkOf(files[0].bytes, k); };

  writeFile(joinPath(joinPath(root, layout::stageDir), layout::versionFile), "1");
  std::string done;
  for (size_t k = 0; k < 4; ++k) done += h(k) + "\n";
  writeFile(joinPath(joinPath(root, layout::stageDir), layout::doneFile), done);
  writeFile(joinPath(joinPath(root, layout::stageDir), "a.bin"), std::string(4 * C, 'x'));
  writeFile(joinPath(joinPath(root, layout::partsDir), h(0)), object(0).substr(0, 300));  // resumed at 300
  writeFile(joinPath(joinPath(root, layout::partsDir), h(1)), object(1) + "tail");        // too long: dropped
  writeFile(joinPath(joinPath(root, layout::partsDir), h(2)), object(2));                 // complete: not fetched

  install(text);

  expectBuild(root, files, text);
  std::map<std::string, std::pair<int, int64_t>> got;  // path -> (status, bytes)
  for (const auto& l : objectRequests(0, 3)) got[l.path] = {l.status, l.bytes};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int, int64_t>>{
                     {objectPath(h(0), Codec::plain), {206, C - 300}},
                     {objectPath(h(1), Codec::plain), {200, C}},
                     {objectPath(h(3), Codec::plain), {200, C}},
                 }));
  EXPECT_EQ(reports.front(), (Progress{Phase::downloading, 300 + C + C, 4 * C, 0}));
  for (const auto& p : reports) EXPECT_GE(p.done, 0);
  // The too-long object counted C, not its size, and is taken back as much.
  EXPECT_NE(logText().find("installed 2, downloaded " + std::to_string(4 * C) + "\n"), std::string::npos)
      << logText();
}

// An install cut short, then a new release that changes one chunk: what the
// cut-short staging folder had placed is taken from it (verified), so only
// the rest and the changed chunk are asked of the server.
TEST_F(ApplyTest, InterruptedDownloadSurvivesANewRelease) {
  const std::vector<TreeFile> oldFiles = {{"a.bin", noiseBytes(6 * C, 1), false},
                                          {"b.bin", noiseBytes(4 * C + 99, 2), true}};
  TreeOptions o;
  o.compress = false;
  o.version = "1";
  const std::string oldText = buildTree(srv, oldFiles, C, o);
  cutShort(oldText, 70);
  std::set<std::string> placed;
  const std::string done = readFile(joinPath(joinPath(root, layout::stageDir), layout::doneFile));
  for (const auto& line : splitLines(done)) placed.insert(std::string(line));
  ASSERT_GE(placed.size(), 3u);
  std::map<std::string, int64_t> partial;
  for (const auto& entry : std::filesystem::directory_iterator(joinPath(root, layout::partsDir)))
    partial[entry.path().filename().string()] = int64_t(entry.file_size());

  std::vector<TreeFile> newFiles = oldFiles;
  newFiles[0].bytes.replace(2 * C, C, noiseBytes(C, 9));
  o.version = "2";
  const std::string newText = buildTree(srv, newFiles, C, o);
  const auto chunks = chunksOf(newText);
  using Request = std::tuple<std::string, int, int64_t>;  // path, status, bytes
  std::multiset<Request> want;
  for (const auto& [h, c] : chunks) {
    if (placed.count(h)) continue;
    const int64_t have = partial.count(h) ? partial[h] : 0;
    if (have == c.stored) continue;  // complete on disk: verified, not fetched
    want.insert({objectPath(h, Codec::plain), have > 0 ? 206 : 200, c.stored - have});
  }
  ASSERT_LT(want.size(), chunks.size() - 2);

  const size_t mark = requestCount();
  install(newText);

  expectBuild(root, newFiles, newText);
  std::multiset<Request> got;
  for (const auto& l : objectRequests(mark, want.size())) got.insert({l.path, l.status, l.bytes});
  EXPECT_EQ(got, want);
  EXPECT_FALSE(exists(joinPath(root, layout::asideDir)));
}

// Links in the engine's own staging folder are replaced, never written
// through, and an obsolete file is deleted only through real folders. A link
// among the game's folders is the player's (the server cannot make one): a
// folder the build writes into may be one.
TEST_F(ApplyTest, StagingLinksAreReplacedPlayersFolderLinksFollowed) {
  const std::string outside = tmp / "outside", moved = tmp / "moved";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(moved);
  const std::vector<TreeFile> oldFiles = {{"keep.txt", "k", false}, {"old/x.txt", "old", false}};
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);

  // The obsolete file's folder becomes a link to a folder holding a file of
  // that name, and a folder in the staging area is a link too; the new
  // build's folder is one the player moved elsewhere.
  writeFile(outside + "/x.txt", "precious");
  std::filesystem::remove_all(root + "/old");
  std::filesystem::create_directory_symlink(outside, root + "/old");
  std::filesystem::create_directory_symlink(moved, root + "/data");
  const std::vector<TreeFile> newFiles = {{"keep.txt", "k", false},
                                          {"data/x.txt", textBytes(5000, 1), false},
                                          {"data/deeper/y.txt", textBytes(300, 2), true}};
  const std::string newText = publish(newFiles, C, "2");
  writeFile(joinPath(joinPath(root, layout::stageDir), layout::versionFile), "2");
  std::filesystem::create_directory_symlink(outside, joinPath(joinPath(root, layout::stageDir), "data"));
  const FolderSnapshot sentinel = snapshot(outside);

  install(newText);

  EXPECT_EQ(snapshot(outside), sentinel);
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/data"));
  EXPECT_EQ(filesOf(moved), (std::map<std::string, std::string>{{"x.txt", newFiles[1].bytes},
                                                                 {"deeper/y.txt", newFiles[2].bytes}}));
  EXPECT_EQ(modeOf(moved + "/deeper/y.txt"), 0755u);
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), newText);
  EXPECT_FALSE(exists(joinPath(root, layout::stageDir)));
  Cancel cancel;
  EXPECT_TRUE(engine()->check(Manifest::parse(newText), false, cancel)->nothing());

  // A link to no folder where a folder goes still fails before any move.
  std::filesystem::remove(root + "/data");
  std::filesystem::create_directory_symlink(tmp / "nowhere", root + "/data");
  const std::string thirdText = publish({{"keep.txt", "k2", false}, {"data/x.txt", "3", false}}, C, "3");
  try {
    install(thirdText);
    FAIL() << "installed through a dangling link";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_EQ(readFile(root + "/keep.txt"), "k");
}

// A folder the player moved to another volume and linked back: every move
// into it crosses volumes and falls back to a copy renamed over the old file.
TEST_F(ApplyTest, FolderLinkedToAnotherVolume) {
  char other[] = "/dev/shm/zv-volume-XXXXXX";
  struct stat here, there;
  if (::stat("/dev/shm", &there) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || here.st_dev == there.st_dev ||
      !::mkdtemp(other))
    GTEST_SKIP() << "no second volume at /dev/shm";
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{other};

  const std::vector<TreeFile> oldFiles = {{"run", "r", true}, {"data/x.bin", noiseBytes(2 * C, 1), false},
                                          {"data/same.txt", textBytes(900, 2), false}};
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);
  const std::string moved = std::string(other) + "/data";
  std::filesystem::copy(root + "/data", moved, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(root + "/data");
  std::filesystem::create_directory_symlink(moved, root + "/data");

  const std::vector<TreeFile> newFiles = {{"run", "r", true},
                                          {"data/x.bin", noiseBytes(C, 1) + noiseBytes(C, 5), true},
                                          {"data/same.txt", textBytes(900, 2), false},
                                          {"data/sub/new.txt", textBytes(100, 3), false}};
  const std::string newText = publish(newFiles, C, "2");
  // A copy that cannot be made there leaves the old file, and no temporary.
  auto fs = std::make_shared<FaultyFs>();
  fs->failOpens(std::string(layout::moveTmpSuffix), ENOSPC);
  auto e = engine();
  e->fm = fs;
  EXPECT_THROW(install(newText, e.get()), FileError);
  EXPECT_EQ(filesOf(moved), (std::map<std::string, std::string>{{"x.bin", oldFiles[1].bytes},
                                                                 {"same.txt", oldFiles[2].bytes}}));
  fs->clearFaults();
  install(newText, e.get());

  EXPECT_EQ(filesOf(moved), (std::map<std::string, std::string>{{"x.bin", newFiles[1].bytes},
                                                                 {"same.txt", newFiles[2].bytes},
                                                                 {"sub/new.txt", newFiles[3].bytes}}));
  EXPECT_EQ(modeOf(moved + "/x.bin"), 0755u);
  EXPECT_EQ(modeOf(moved + "/sub/new.txt"), 0644u);
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), newText);
  EXPECT_FALSE(exists(joinPath(root, layout::stageDir)));
  Cancel cancel;
  EXPECT_TRUE(engine()->check(Manifest::parse(newText), false, cancel)->nothing());
}

// A folder the game does not have yet arrives from the staging folder in one
// move, with every file's mode and record; where the folder is there (with a
// player's file in it), the build's files move into it one by one.
TEST_F(ApplyTest, FoldersNewToTheGameArriveWhole) {
  const std::vector<TreeFile> oldFiles = {{"run", "r", true}, {"data/old.txt", textBytes(700, 1), false}};
  install(publish(oldFiles, C, "1"));
  writeFile(root + "/data/player.sav", "mine");
  const std::vector<TreeFile> newFiles = {{"run", "r", true},
                                          {"data/old.txt", textBytes(900, 2), false},
                                          {"data/new/a.txt", textBytes(100, 3), false},
                                          {"data/new/deep/b.bin", noiseBytes(2 * C + 5, 4), true},
                                          {"data/new/deep/empty", "", true},
                                          {"maps/m1.txt", textBytes(C, 5), false},
                                          {"maps/m2.bin", noiseBytes(300, 6), true}};
  const std::string newText = publish(newFiles, C, "2");
  auto fs = std::make_shared<FaultyFs>();
  auto e = engine();
  e->fm = fs;
  install(newText, e.get());

  const std::string stage = joinPath(root, layout::stageDir);
  std::vector<std::string> intoGame;
  for (const auto& r : fs->renameLog())
    if (r.find(" -> " + root + "/.zv/") == std::string::npos) intoGame.push_back(r);
  std::sort(intoGame.begin(), intoGame.end());
  EXPECT_EQ(intoGame, (std::vector<std::string>{stage + "/data/new -> " + root + "/data/new",
                                                stage + "/data/old.txt -> " + root + "/data/old.txt",
                                                stage + "/maps -> " + root + "/maps"}));
  EXPECT_EQ(readFile(root + "/data/player.sav"), "mine");
  std::filesystem::remove(root + "/data/player.sav");
  expectBuild(root, newFiles, newText);
}

// An old file stays in place until the new one is moved over it: a move that
// fails leaves the old build's file, not a gap.
TEST_F(ApplyTest, MoveOverAFileLeavesNoGap) {
  const std::vector<TreeFile> oldFiles = {{"a.txt", "old a", false}, {"b.txt", "old b", false}};
  install(publish(oldFiles, C, "1"));
  const std::vector<TreeFile> newFiles = {{"a.txt", "new a", false}, {"b.txt", "new b", false}};
  const std::string newText = publish(newFiles, C, "2");

  auto fs = std::make_shared<FaultyFs>();
  fs->failRenames(root + "/b.txt");
  auto e = engine();
  e->fm = fs;
  EXPECT_THROW(install(newText, e.get()), FileError);
  EXPECT_EQ(readFile(root + "/b.txt"), "old b");
  for (const auto& removed : fs->removeLog()) {
    EXPECT_NE(removed, root + "/a.txt");
    EXPECT_NE(removed, root + "/b.txt");
  }
  fs->clearFaults();
  install(newText, e.get());
  expectBuild(root, newFiles, newText);
}

// An install of build 1 ended after some or all of its moves (the process
// killed, or the state's rename refused), then build 2 came out. Whatever
// the staging folder still says of files that are no longer there, the next
// run installs build 2, downloads only the chunks build 1 does not have
// (they are in the files moved in and those still staged) and leaves no
// set-aside folder behind.
TEST_F(ApplyTest, InstallEndedAmongItsMovesThenANewBuild) {
  const std::string big = noiseBytes(4 * C, 1);
  const std::vector<TreeFile> oldFiles = {{"a.bin", big, false}, {"b.bin", noiseBytes(3 * C, 2), true}};
  std::vector<TreeFile> newFiles = oldFiles;
  newFiles[0].bytes.replace(C, C, noiseBytes(C, 3));  // shares three chunks with build 1
  newFiles[1].bytes.replace(0, C, noiseBytes(C, 4));
  struct Case {
    const char* name;
    std::string refusedRename;  // the first rename that fails, ending the install
    // The staging folder's records come back, as after a power cut that
    // kept the moves but not the records' removal.
    bool recordsBack = false;
  };
  const std::vector<Case> cases = {
      {"ended after its final flush", "/" + std::string(layout::stateFile)},
      {"ended among its moves", "/b.bin"},
      {"ended after its final flush, the staging records back", "/" + std::string(layout::stateFile), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(srv);
    std::filesystem::create_directories(srv);
    const std::string oldText = publish(oldFiles, C, "1");
    auto fs = std::make_shared<FaultyFs>();
    fs->failRenames(root + c.refusedRename);
    auto e = engine();
    e->fm = fs;
    EXPECT_THROW(install(oldText, e.get()), FileError);
    ASSERT_EQ(readFile(root + "/a.bin"), oldFiles[0].bytes);  // moved into the game
    if (c.recordsBack) {
      std::string done;
      for (const auto& [h, ref] : chunksOf(oldText)) done += h + "\n";
      writeFile(joinPath(root, joinPath(layout::stageDir, layout::doneFile)), done);
      writeFile(joinPath(root, joinPath(layout::stageDir, layout::versionFile)), "1");
    }

    const std::string newText = publish(newFiles, C, "2");
    const auto oldChunks = chunksOf(oldText), newChunks = chunksOf(newText);
    std::set<std::string> fresh;
    for (const auto& [h, ref] : newChunks)
      if (!oldChunks.count(h)) fresh.insert(h);
    const size_t mark = requestCount();
    install(newText);
    expectBuild(root, newFiles, newText);
    EXPECT_EQ(pathsOf(objectRequests(mark, fresh.size())), objectsFor(newChunks, fresh));
    EXPECT_FALSE(exists(joinPath(root, layout::asideDir)));
    Cancel cancel;
    EXPECT_TRUE(engine()->check(Manifest::parse(newText), false, cancel)->nothing());
  }
}

// A first install that ended after its moves, then two newer builds each cut
// short in their download: the second one's staging folder is set aside in
// place of the first one's, and keeps its manifest, the one record of the
// files the first install moved in. The build that finally installs drops
// them.
TEST_F(ApplyTest, InstallsCutShortOneAfterAnotherLeaveNoFileOfTheFirst) {
  const std::vector<TreeFile> v1 = {{"a.bin", noiseBytes(4 * C, 1), false}, {"old/first.bin", noiseBytes(C, 2), false}};
  const std::vector<TreeFile> v2 = {{"a.bin", noiseBytes(8 * C, 3), false}};
  const std::vector<TreeFile> v3 = {{"a.bin", noiseBytes(8 * C, 4), false}};
  auto fs = std::make_shared<FaultyFs>();
  fs->failRenames(root + "/.zv/state.txt");
  auto e = engine();
  e->fm = fs;
  EXPECT_THROW(install(publish(v1, C, "1"), e.get()), FileError);
  ASSERT_EQ(readFile(root + "/old/first.bin"), v1[1].bytes);  // moved in, recorded nowhere else
  ASSERT_FALSE(exists(root + "/.zv/installed.txt"));

  cutShort(publish(v2, C, "2"), 40);
  const std::string text = publish(v3, C, "3");
  cutShort(text, 40);
  install(text);
  expectBuild(root, v3, text);
  EXPECT_FALSE(exists(root + "/old/first.bin"));
}

// A local source is a claim: an installed file (or a player's file) that
// cannot be opened or read is a miss, and the chunk comes from the server.
TEST_F(ApplyTest, UnreadableLocalSourceIsDownloaded) {
  const std::string a = noiseBytes(3 * C, 1);
  const std::vector<TreeFile> oldFiles = {{"data/a.bin", a, false}};
  const std::vector<TreeFile> newFiles = {
      {"data/a.bin", chunkOf(a, 0) + noiseBytes(C, 9) + chunkOf(a, 2), false}};
  struct Case {
    const char* name;
    std::function<void(FaultyFs&, const std::string& path)> fault;
  };
  const std::vector<Case> cases = {
      {"cannot be opened", [](FaultyFs& fs, const std::string& p) { fs.failOpens(p, EACCES); }},
      {"read fails at once", [](FaultyFs& fs, const std::string& p) { fs.failReads(p, 0, EIO); }},
      {"read fails midway", [](FaultyFs& fs, const std::string& p) { fs.failReads(p, C / 2, EIO); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(srv);
    std::filesystem::create_directories(srv);
    install(publish(oldFiles, C, "1"));
    const std::string newText = publish(newFiles, C, "2");
    const auto chunks = chunksOf(newText);

    auto fs = std::make_shared<FaultyFs>();
    c.fault(*fs, root + "/data/a.bin");
    auto e = engine();
    e->fm = fs;
    const size_t mark = requestCount();
    install(newText, e.get());

    expectBuild(root, newFiles, newText);
    std::set<std::string> all;
    for (const auto& [h, ref] : chunks) all.insert(h);
    EXPECT_EQ(pathsOf(objectRequests(mark, all.size())), objectsFor(chunks, all));
  }
}

// What a power cut keeps follows the flushes: the staged files reach the disk
// before they are moved, the moves before the staging folder stops vouching
// for them, and that before the state and the installed manifest claim them;
// each record is flushed before its rename and the folder after, and only
// then do the work folders go.
TEST_F(ApplyTest, RecordsReachTheDiskInTheirOrder) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(2 * C, 1), false}, {"b.txt", "b", true}};
  const std::string text = publish(files, C, "1");
  auto fs = std::make_shared<FaultyFs>();
  auto e = engine();
  e->fm = fs;
  install(text, e.get());
  expectBuild(root, files, text);

  const auto log = fs->durabilityLog();
  auto at = [&](const std::string& event) -> ptrdiff_t {  // the last such event
    auto it = std::find(log.rbegin(), log.rend(), event);
    EXPECT_NE(it, log.rend()) << "no \"" << event << "\"";
    return log.rend() - it - 1;
  };
  const std::string zv = joinPath(root, layout::zvDir), stage = joinPath(root, layout::stageDir);
  const std::string marks = joinPath(stage, layout::stageMarksDir);
  const std::string stateFile = joinPath(root, layout::stateFile), stateTmp = stateFile + ".tmp";
  const std::string installedFile = joinPath(root, layout::installedFile), installedTmp = installedFile + ".tmp~";
  const ptrdiff_t lastMove = std::max(at("rename " + stage + "/a.bin -> " + root + "/a.bin"),
                                      at("rename " + stage + "/b.txt -> " + root + "/b.txt"));
  const ptrdiff_t flush = at("syncfs " + root);
  // The staged bytes are on the disk before the first move, or a cut among
  // the moves would leave a moved file without its last chunks.
  const ptrdiff_t firstMove = std::min(at("rename " + zv + "/new/a.bin -> " + root + "/a.bin"),
                                       at("rename " + zv + "/new/b.txt -> " + root + "/b.txt"));
  const auto firstFlush = std::find(log.begin(), log.end(), "syncfs " + root);
  EXPECT_LT(firstFlush - log.begin(), firstMove);
  // The staged manifest stays until the folder goes: until the state and
  // installed.txt are on the disk it names the files the moves put in place.
  const ptrdiff_t dropped = std::max(at("remove " + joinPath(stage, layout::doneFile)),
                                     at("remove " + joinPath(stage, layout::versionFile)));
  EXPECT_EQ(std::find(log.begin(), log.end(), "remove " + joinPath(stage, layout::stagedManifestFile)), log.end());
  const ptrdiff_t stateData = at("sync " + stateTmp);
  const ptrdiff_t state = at("rename " + stateTmp + " -> " + stateFile);
  const ptrdiff_t installedData = at("sync " + installedTmp);
  const ptrdiff_t installed = at("rename " + installedTmp + " -> " + installedFile);
  const ptrdiff_t folder = at("syncdir " + zv);
  const ptrdiff_t gone = at("remove " + stage);
  EXPECT_LT(lastMove, flush);
  EXPECT_LT(flush, dropped);
  EXPECT_LT(dropped, stateData);
  EXPECT_LT(stateData, state);
  EXPECT_LT(state, installedData);
  EXPECT_LT(installedData, installed);
  EXPECT_LT(installed, folder);
  EXPECT_LT(folder, gone);
  // The staging folder's own records survive a power cut once written.
  const std::string version = joinPath(stage, layout::versionFile);
  EXPECT_LT(at("rename " + version + ".tmp~ -> " + version), at("syncdir " + marks));

  // A build that only changes its title is recorded the same way.
  const std::string retitled = text.substr(0, text.find("\nT ")) + "\nT 2.0" +
                               text.substr(text.find('\n', text.find("\nT ") + 1));
  ASSERT_NE(retitled, text);
  auto fs2 = std::make_shared<FaultyFs>();
  auto e2 = engine();
  e2->fm = fs2;
  Cancel cancel;
  auto plan = e2->check(Manifest::parse(retitled), false, cancel);
  ASSERT_TRUE(plan->nothing());
  e2->recordInstalled(*plan->target);
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), retitled);
  const auto log2 = fs2->durabilityLog();
  const std::vector<std::string> want = {"syncfs " + root,
                                         "sync " + stateTmp,
                                         "rename " + stateTmp + " -> " + stateFile,
                                         "sync " + installedTmp,
                                         "rename " + installedTmp + " -> " + installedFile,
                                         "syncdir " + zv,
                                         "remove " + stage,
                                         "remove " + joinPath(root, layout::partsDir),
                                         "remove " + joinPath(root, layout::asideDir)};
  EXPECT_EQ(log2, want);
}

// Besides every checkpointBytes placed, a checkpoint comes once
// checkpointSeconds have passed since the last one (a slow link): done.txt is
// flushed during the download when the clock moves, never when it stands still.
TEST_F(ApplyTest, CheckpointsAlsoComeWithTime) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(8 * C, 1), false}};
  const std::string text = publish(files, C, "1");
  const std::string staged = root + "/.zv/new/a.bin";
  struct Case {
    const char* name;
    int secondsPerOpen;  // of the staged file: one for each chunk placed
    bool flushes;
  };
  for (const Case& c : {Case{"the clock stands still", 0, false}, Case{"three seconds a chunk", 3, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    auto fs = std::make_shared<FaultyFs>();
    auto seconds = std::make_shared<std::atomic<int64_t>>(0);
    fs->setHook([&, seconds](const std::string& event, const std::string& path) {
      if (event == "open" && path == staged) *seconds += c.secondsPerOpen;
    });
    auto e = engine();
    e->fm = fs;
    e->checkpointSeconds = 5;
    const auto start = Engine::Clock::now();
    e->now = [start, seconds] { return start + std::chrono::seconds(seconds->load()); };
    install(text, e.get());
    fs->setHook(nullptr);
    expectBuild(root, files, text);
    const auto log = fs->durabilityLog();
    const auto firstMove = std::find(log.begin(), log.end(), "rename " + staged + " -> " + root + "/a.bin");
    ASSERT_NE(firstMove, log.end());
    const auto flushes = std::count(log.begin(), firstMove, "sync " + root + "/.zv/new/.zv/done.txt");
    if (c.flushes)
      EXPECT_GE(flushes, 2);
    else
      EXPECT_EQ(flushes, 0);
  }
}

// The checkpoints run beside the placing. Wherever a power cut lands among
// them, the done.txt it leaves lists only chunks whose bytes it left too (the
// lines of chunks placed while a checkpoint flushed wait for the next one),
// and it loses at most checkpointBytes of what had been placed.
TEST_F(ApplyTest, ConcurrentCheckpointsListOnlyChunksTheDiskKept) {
  std::vector<TreeFile> files;
  for (int i = 0; i < 6; ++i) files.push_back({"data/f" + std::to_string(i), noiseBytes(8 * C, 40 + i), false});
  const std::string text = publish(files, C, "1");
  const auto manifest = Manifest::parse(text);
  const std::string game = "/game", done = joinPath(layout::stageDir, layout::doneFile);
  auto lines = [](const std::string& text) {
    std::set<std::string> out;
    for (size_t start = 0, nl; start < text.size(); start = nl + 1) {
      nl = std::min(text.find('\n', start), text.size());
      if (nl > start) out.insert(text.substr(start, nl - start));
    }
    return out;
  };
  auto run = [&](const std::shared_ptr<DurableFs>& fs) {
    Engine e(nginx->baseUrl(), game);
    e.fm = fs;
    e.sleep = [](double) {};
    e.checkpointBytes = 4 * C;
    Cancel cancel;
    try {
      e.apply(e.check(manifest, false, cancel), cancel);
    } catch (const DurableFs::Died&) {
    }
  };
  auto fresh = [&] {
    auto fs = std::make_shared<DurableFs>();
    fs->mkdirs(game);
    fs->syncFs("/");
    return fs;
  };
  int64_t steps = 0;
  {
    auto fs = fresh();
    run(fs);
    steps = fs->steps();
  }
  ASSERT_GT(steps, 100);
  // hash -> every place the build has it: (staged file, the file once moved into the game, offset)
  std::map<std::string, std::vector<std::tuple<std::string, std::string, int64_t>>> places;
  for (const auto& f : manifest->files)
    for (size_t k = 0; k < f->chunks.size(); ++k)
      places[std::string(f->chunks[k].hash)].emplace_back(joinPath(layout::stageDir, f->path), std::string(f->path),
                                                          int64_t(k) * C);
  int cutsWithLines = 0;
  for (int64_t at = 5; at < steps; at += 3) {
    SCOPED_TRACE("cut at step " + std::to_string(at));
    auto fs = fresh();
    fs->cutAt(at, DurableFs::CutMode::lose, uint64_t(at));
    run(fs);
    fs->restart();
    // A run may take fewer steps than the first one did.
    const auto cutAt = fs->beforeCut(game);
    if (!cutAt || !cutAt->count(done)) continue;
    const auto& before = *cutAt;
    const auto kept = fs->items(game);
    auto holdsAt = [&](const std::string& path, int64_t offset, const std::string& hash) {
      auto it = kept.find(path);
      return it != kept.end() && int64_t(it->second.bytes.size()) >= offset + C &&
             Engine::sha256(it->second.bytes.substr(size_t(offset), C)) == hash;
    };
    auto holds = [&](const std::string& hash) {
      for (const auto& [staged, moved, offset] : places.at(hash))
        if (!holdsAt(staged, offset, hash) && !holdsAt(moved, offset, hash)) return false;
      return true;
    };
    std::set<std::string> vouched;
    if (kept.count(done))
      for (const auto& h : lines(kept.at(done).bytes)) {
        EXPECT_TRUE(holds(h)) << "done.txt lists " << h.substr(0, 8) << " without its bytes";
        vouched.insert(h);
      }
    int64_t lost = 0;
    for (const auto& h : lines(before.at(done).bytes))
      if (!vouched.count(h)) lost += C * int64_t(places.at(h).size());
    EXPECT_LE(lost, 4 * C);
    cutsWithLines += !vouched.empty();
  }
  // The cuts did land among the checkpoints.
  EXPECT_GT(cutsWithLines, 3);
}

// Chunk lists that do not cover their file, or hashes that are no hashes,
// are refused before anything is created.
TEST_F(ApplyTest, InconsistentManifestsAreRefused) {
  const std::string h = Engine::sha256("x");
  const std::string head = "V 1\nR Game.app\nK 4096\n";
  const std::vector<std::pair<const char*, std::string>> errors = {
      {"path in a hash", "F 0 3 " + h + " a.bin\nC ../../../../tmp/zv-evil 3 0\n"},
      {"upper-case hash", "F 0 3 " + h + " a.bin\nC " + Engine::sha256("y").replace(0, 1, "A") + " 3 0\n"},
      {"too few chunks", "F 0 5000 " + h + " a.bin\nC " + h + " 10 0\n"},
      {"too many chunks", "F 0 3 " + h + " a.bin\nC " + h + " 3 0\nC " + h + " 3 0\n"},
      {"chunk for an empty file", "F 0 0 " + h + " a.bin\nC " + h + " 3 0\n"},
  };
  for (const auto& [name, body] : errors) {
    SCOPED_TRACE(name);
    auto e = engine();
    Cancel cancel;
    auto plan = e->check(Manifest::parse(head + body), false, cancel);
    try {
      e->apply(plan, cancel);
      FAIL() << "applied";
    } catch (const LauncherError& err) {
      EXPECT_EQ(err.kind(), LauncherError::Kind::badManifest);
    }
    EXPECT_FALSE(exists(joinPath(root, layout::stageDir)));
    EXPECT_FALSE(exists("/tmp/zv-evil"));
  }
}

}  // namespace
}  // namespace zv::test
