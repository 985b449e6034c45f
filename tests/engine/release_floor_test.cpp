// The record of the highest release verified, judged through the engine's
// manifest fetch: written durably before the fetch returns, consulted without
// installed.txt, and a damaged or unreadable one neither wedges the launcher
// nor lowers the floor below the installed release.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "engine/layout.h"
#include "tests/support/build_tree.h"
#include "tests/support/durable_fs.h"
#include "tests/support/fault_server.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::FaultServer;
using test::FaultyFs;
namespace fs = std::filesystem;

// One expiry for every release of a test: the same number and title is then
// the same text whenever it is made.
const int64_t expiry = ::time(nullptr) + 86400;

std::string release(int64_t n, const std::string& title = "") {
  const std::string body = "V " + std::to_string(n) + "\nT " + (title.empty() ? std::to_string(n) : title) +
                           "\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n";
  return signManifest(body, SigningKey::fromPem(test::releaseKeyPemA), n, expiry, releaseChannel());
}

std::string outcome(Engine& e) {
  try {
    return "ok " + e.fetchManifest()->version;
  } catch (const LauncherError& x) {
    return x.logForm();
  } catch (const FileError& x) {
    return "file " + std::to_string(x.code());
  }
}

class ReleaseFloorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setReleaseKeysForTests(std::string(test::releasePublicA));
    engine.fm = faulty;
  }
  void TearDown() override { setReleaseKeysForTests(std::nullopt); }

  std::string serve(const std::string& text) {
    server.put(test::serverPath(layout::manifestFile), text);
    return outcome(engine);
  }
  std::string floorPath() const { return joinPath(dir.path(), layout::floorFile); }
  void install(const std::string& text) { test::writeFile(joinPath(dir.path(), layout::installedFile), text); }

  test::TempDir dir;
  FaultServer server;
  std::shared_ptr<FaultyFs> faulty = std::make_shared<FaultyFs>();
  Engine engine{server.url("/"), dir.path()};
};

TEST_F(ReleaseFloorTest, AVerifiedReleaseIsRecordedDurablyBeforeTheFetchReturns) {
  ASSERT_EQ(serve(release(3)), "ok 3");
  const std::string record = floorPath();
  const auto log = faulty->durabilityLog();
  auto at = [&](const std::string& step) { return std::find(log.begin(), log.end(), step) - log.begin(); };
  const std::string tmp = record + std::string(layout::atomicTmpSuffix);
  const auto synced = at("sync " + tmp), renamed = at("rename " + tmp + " -> " + record),
             dirSynced = at("syncdir " + joinPath(dir.path(), layout::zvDir));
  EXPECT_LT(synced, renamed);
  EXPECT_LT(renamed, dirSynced);
  EXPECT_LT(dirSynced, static_cast<long>(log.size())) << "the folder is flushed";
  // Without installed.txt: lower refused, equal with another text refused,
  // the same release and a higher one accepted.
  EXPECT_EQ(serve(release(2)), "rollback(2)");
  EXPECT_EQ(serve(release(3, "another")), "rollback(3)");
  EXPECT_EQ(serve(release(3)), "ok 3");
  EXPECT_EQ(serve(release(4)), "ok 4");
  EXPECT_EQ(serve(release(3)), "rollback(3)");
  // A refused release leaves the record as it was.
  EXPECT_NE(test::readFile(record).find("N 4\n"), std::string::npos);
}

TEST_F(ReleaseFloorTest, ARecordThatCannotBeWrittenEndsTheFetch) {
  faulty->failAllWrites(ENOSPC);
  EXPECT_EQ(serve(release(3)), "file " + std::to_string(ENOSPC));
  faulty->clearFaults();
  faulty->failRenames(floorPath(), EIO);
  EXPECT_EQ(serve(release(3)), "file " + std::to_string(EIO));
  faulty->clearFaults();
  EXPECT_EQ(serve(release(3)), "ok 3");
}

// A record the disk cannot read now ends the run before anything is used, and
// is kept: once it reads again, its floor holds.
TEST_F(ReleaseFloorTest, AnUnreadableRecordEndsTheFetchAndIsKept) {
  ASSERT_EQ(serve(release(5)), "ok 5");
  const std::string before = test::readFile(floorPath());
  for (int err : {EIO, EACCES}) {
    SCOPED_TRACE(err);
    faulty->failOpens(floorPath(), err);
    EXPECT_EQ(serve(release(6)), "file " + std::to_string(err));
    faulty->clearFaults();
    EXPECT_EQ(test::readFile(floorPath()), before);
  }
  EXPECT_EQ(serve(release(4)), "rollback(4)");
}

// Damage no server and no power cut can make: the installed release is the
// floor, the record is set aside and logged, and the next release verified
// writes a fresh one.
TEST_F(ReleaseFloorTest, ADamagedRecordCountsAsTheInstalledReleaseAndIsReplaced) {
  ASSERT_EQ(serve(release(5)), "ok 5");
  const std::string good = test::readFile(floorPath());
  std::string digitChanged = good;
  digitChanged[2] = '9';  // N 9: the check line no longer matches
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
  } rows[] = {
      {"a digit of N changed", [&](const std::string& p) { test::writeFile(p, digitChanged); }},
      {"cut short", [&](const std::string& p) { test::writeFile(p, good.substr(0, good.size() - 10)); }},
      {"empty", [&](const std::string& p) { test::writeFile(p, ""); }},
      {"a line added", [&](const std::string& p) { test::writeFile(p, good + "N 9\n"); }},
      {"a folder in its place", [&](const std::string& p) { fs::create_directories(p + "/x"); }},
      {"huge", [&](const std::string& p) { test::writeFile(p, good + std::string(1 << 20, '\n')); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    install(release(5));
    fs::remove_all(floorPath());
    fs::remove_all(floorPath() + std::string(layout::damagedSuffix));
    row.damage(floorPath());
    EXPECT_EQ(serve(release(4)), "rollback(4)") << "installed.txt still holds the floor";
    EXPECT_FALSE(fs::exists(floorPath()));
    EXPECT_TRUE(fs::exists(floorPath() + std::string(layout::damagedSuffix)));
    EXPECT_NE(test::readFile(joinPath(dir.path(), layout::logFile)).find("floor: " + floorPath() + " is damaged"),
              std::string::npos);
    EXPECT_EQ(serve(release(6)), "ok 6");
    EXPECT_NE(test::readFile(floorPath()).find("N 6\n"), std::string::npos);
    EXPECT_EQ(serve(release(5)), "rollback(5)") << "the fresh record holds";
    ASSERT_EQ(serve(release(7)), "ok 7");
  }
}

// The power fails right after the fetch returned, before anything else of
// the run is flushed: the floor stays, in an installed folder and in a fresh
// one (the game folder made by the player long before, .zv by the run).
TEST(ReleaseFloorPowerCut, AFloorRecordedSurvivesACutRightAfterTheFetch) {
  setReleaseKeysForTests(std::string(test::releasePublicA));
  FaultServer server;
  for (const bool installed : {true, false})
    for (const auto mode : {test::DurableFs::CutMode::lose, test::DurableFs::CutMode::prefix,
                            test::DurableFs::CutMode::zeros})
      for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(std::to_string(installed) + " " + std::to_string(static_cast<int>(mode)) + " " +
                     std::to_string(seed));
        auto disk = std::make_shared<test::DurableFs>();
        disk->mkdirs("/game");
        if (installed) {
          disk->mkdirs("/game/.zv");
          auto f = disk->open("/game/.zv/installed.txt", FileSystem::Open::replace);
          const std::string two = release(2);
          f->write(two.data(), two.size());
        }
        disk->settle();
        auto fetch = [&](const std::string& text) {
          server.put(test::serverPath(layout::manifestFile), text);
          Engine e(server.url("/"), "/game");
          e.fm = disk;
          return outcome(e);
        };
        ASSERT_EQ(fetch(release(4)), "ok 4");
        disk->cutNow(mode, seed);
        disk->restart();
        EXPECT_EQ(fetch(release(3)), "rollback(3)");
      }
  setReleaseKeysForTests(std::nullopt);
}

TEST_F(ReleaseFloorTest, ALauncherWithoutKeysKeepsNoRecord) {
  setReleaseKeysForTests("");
  EXPECT_EQ(serve(release(3)), "ok 3");
  EXPECT_EQ(serve(release(2)), "ok 2");
  EXPECT_FALSE(fs::exists(floorPath()));
  EXPECT_FALSE(fs::exists(joinPath(dir.path(), layout::zvDir))) << "nothing written at all";
}

}  // namespace
}  // namespace zv
