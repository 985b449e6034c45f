// Running out of disk space: the up-front check, and a disk that fills up
// while chunks are being placed (a real, small tmpfs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "tests/engine/apply_fixture.h"
#include "tests/support/faulty_fs.h"

namespace zv::test {
namespace {

// Remembers what the free-space query was asked and answered, and can fill
// the volume right after answering, leaving `leave` bytes.
class SpaceFs : public FaultyFs {
 public:
  std::string askedPath;
  std::optional<int64_t> answered;
  std::string fillFile;
  int64_t leave = 0;

  std::optional<int64_t> freeSpace(const std::string& path) override {
    askedPath = path;
    answered = FaultyFs::freeSpace(path);
    if (!fillFile.empty()) fill();
    return answered;
  }

 private:
  void fill() {
    struct statvfs v;
    if (::statvfs(parentPath(fillFile).c_str(), &v) != 0) return;
    int64_t n = int64_t(v.f_bavail) * int64_t(v.f_frsize) - leave;
    int fd = ::open(fillFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string block(1 << 16, 'f');
    while (n > 0) {
      ssize_t w = ::write(fd, block.data(), size_t(std::min<int64_t>(n, int64_t(block.size()))));
      if (w <= 0) break;
      n -= w;
    }
    ::close(fd);
  }
};

class DiskFullTest : public ApplyFixture {};

// The apply refuses to start for want of `missing` bytes.
void expectNoSpace(Engine& e, std::shared_ptr<Plan> plan, Cancel& cancel, int64_t missing) {
  try {
    e.apply(plan, cancel);
    FAIL() << "no complaint";
  } catch (const LauncherError& err) {
    EXPECT_EQ(err, LauncherError::noSpace(missing));
  }
}

TEST_F(DiskFullTest, FreeSpaceCheck) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(10000, 1), false},
                                       {"b.txt", textBytes(5000, 2), false}};
  const int64_t C = 4096, need = 15000 + 8 * C;
  const std::string text = publish(files, C, "1");

  struct Case {
    std::optional<int64_t> available;
    int64_t missing;  // 0: no complaint
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {0, 0}, {need, 0}, {need - 1, 1}, {1, need - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available ? std::to_string(*c.available) : "unknown");
    std::filesystem::remove_all(root);
    auto fs = std::make_shared<SpaceFs>();
    fs->setFreeSpace(c.available);
    auto e = engine();
    e->fm = fs;
    Cancel cancel;
    auto plan = e->check(Manifest::parse(text), false, cancel);
    if (c.missing == 0) {
      e->apply(plan, cancel);
      expectBuild(root, files, text);
    } else {
      expectNoSpace(*e, plan, cancel, c.missing);
      EXPECT_FALSE(exists(root + "/a.bin"));
    }
    EXPECT_EQ(fs->askedPath, tmp.path());  // the volume of the game folder's parent
  }
}

// Four workers, and the download folder refuses every partial object: the
// apply ends with the file system's error at once, without the fetch's
// pauses, and the installed game is as it was.
TEST_F(DiskFullTest, ARefusingDownloadFolderEndsTheApplyAtOnce) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(40000, 1), false},
                                       {"b.bin", noiseBytes(40000, 2), false}};
  const std::string text = publish(files, 4096, "1");
  auto fs = std::make_shared<FaultyFs>();
  fs->failOpens("/" + std::string(layout::partsDir) + "/", EROFS);
  auto e = engine();
  e->fm = fs;
  std::atomic<int> pauses{0};
  e->sleep = [&](double) { ++pauses; };
  Cancel cancel;
  auto plan = e->check(Manifest::parse(text), false, cancel);
  try {
    e->apply(plan, cancel);
    FAIL() << "the refusal went unnoticed";
  } catch (const FileError& err) {
    EXPECT_EQ(err.code(), EROFS) << err.what();
  } catch (const std::exception& err) {
    ADD_FAILURE() << "not the file system's error: " << errorLogForm(err);
  }
  EXPECT_EQ(pauses.load(), 0);
  EXPECT_FALSE(exists(root + "/a.bin"));
  EXPECT_LE(objectRequests(0).size(), size_t{Engine::workers});  // one each, none again
}

// Staged copies of the same release already hold what was written into
// them: the need counts only what is left to write, plus the margin.
TEST_F(DiskFullTest, FreeSpaceNeedLeavesOutWhatIsStaged) {
  const std::vector<TreeFile> files = {{"a.bin", noiseBytes(10000, 1), false},
                                       {"b.txt", textBytes(5000, 2), false}};
  const int64_t C = 4096, left = 5000 + 8 * C;
  const std::string text = publish(files, C, "1");
  for (const int64_t available : {left, left - 1}) {
    SCOPED_TRACE(available);
    std::filesystem::remove_all(root);
    writeFile(joinPath(joinPath(root, layout::stageDir), layout::versionFile), "1");
    writeFile(joinPath(joinPath(root, layout::stageDir), "a.bin"), files[0].bytes);  // written whole, listed nowhere
    writeFile(joinPath(joinPath(root, layout::stageDir), "b.txt"), "");  // sized by a killed run, nothing written yet
    ::truncate((joinPath(joinPath(root, layout::stageDir), "b.txt")).c_str(), 5000);
    auto fs = std::make_shared<SpaceFs>();
    fs->setFreeSpace(available);
    auto e = engine();
    e->fm = fs;
    Cancel cancel;
    auto plan = e->check(Manifest::parse(text), false, cancel);
    if (available >= left) {
      e->apply(plan, cancel);
      expectBuild(root, files, text);
    } else {
      expectNoSpace(*e, plan, cancel, 1);
    }
  }
}

// A small tmpfs of our own holds the game folder.
class SmallVolumeTest : public ApplyFixture {
 protected:
  std::string vol = tmp / "vol";
  bool mounted = false;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::filesystem::create_directories(vol);
    if (::mount("tmpfs", vol.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
    root = vol + "/game";
    ApplyFixture::SetUp();
  }
  void TearDown() override {
    if (mounted) ::umount2(vol.c_str(), MNT_DETACH);
  }
};

TEST_F(SmallVolumeTest, NoSpaceNamesTheMissingBytes) {
  const int64_t C = 65536;
  const std::vector<TreeFile> files = {{"big.bin", noiseBytes(9 << 20, 1), false}};
  const std::string text = publish(files, C, "1");
  auto fs = std::make_shared<SpaceFs>();
  auto e = engine();
  e->fm = fs;
  Cancel cancel;
  auto plan = e->check(Manifest::parse(text), false, cancel);
  try {
    e->apply(plan, cancel);
    FAIL() << "no complaint";
  } catch (const LauncherError& err) {
    ASSERT_TRUE(fs->answered);
    EXPECT_GT(*fs->answered, 0);
    EXPECT_LE(*fs->answered, 8 << 20);
    EXPECT_EQ(err, LauncherError::noSpace((9 << 20) + 8 * C - *fs->answered));
  }
  EXPECT_EQ(fs->askedPath, vol);
  EXPECT_TRUE(objectRequests(0).empty());
}

// A first install cut short at about 60 % on a volume that holds the build
// once, but not twice: resuming it needs only the room for what is missing.
TEST_F(SmallVolumeTest, ResumedInstallIsNotRefusedForSpaceItHas) {
  const int64_t C = 65536;
  const std::vector<TreeFile> files = {{"big.bin", noiseBytes(5 << 20, 1), false}};
  TreeOptions o;
  o.compress = false;
  const std::string text = buildTree(srv, files, C, o);
  cutShort(text, 60);
  struct statvfs v;
  ASSERT_EQ(::statvfs(vol.c_str(), &v), 0);
  ASSERT_LT(int64_t(v.f_bavail) * int64_t(v.f_frsize), (5 << 20) + 8 * C) << "the full need would not fit";

  install(text);
  expectBuild(root, files, text);
}

// A staging folder set aside for its chunks gives way where the volume has
// no room for it beside the new release.
TEST_F(SmallVolumeTest, SetAsideStagingGivesWayToANewRelease) {
  const int64_t C = 65536;
  std::vector<TreeFile> files = {{"big.bin", noiseBytes(5 << 20, 1), false}};
  TreeOptions o;
  o.compress = false;
  const std::string first = buildTree(srv, files, C, o);
  cutShort(first, 80);

  files[0].bytes.replace(0, C, noiseBytes(C, 2));
  o.version = "2";
  const std::string text = buildTree(srv, files, C, o);
  install(text);
  expectBuild(root, files, text);
  EXPECT_FALSE(exists(joinPath(root, layout::asideDir)));
}

TEST_F(SmallVolumeTest, DiskFillingUpMidwayLeavesTheGameAndResumes) {
  const int64_t C = 65536;
  const std::vector<TreeFile> oldFiles = {{"game.bin", noiseBytes(1 << 20, 1), true},
                                          {"data.txt", textBytes(100000, 2), false}};
  const std::string oldText = publish(oldFiles, C, "1");
  install(oldText);
  const FolderSnapshot oldGame = snapshot(root);

  const std::vector<TreeFile> newFiles = {{"game.bin", noiseBytes(3 << 20, 3), true},
                                          {"data.txt", textBytes(100000, 2), false}};
  const std::string newText = publish(newFiles, C, "2");
  auto fs = std::make_shared<SpaceFs>();
  fs->fillFile = vol + "/filler";
  fs->leave = 512 << 10;  // room for a few chunks, not for the build
  auto e = engine();
  e->fm = fs;
  Cancel cancel;
  auto plan = e->check(Manifest::parse(newText), false, cancel);
  try {
    e->apply(plan, cancel);
    FAIL() << "the full disk went unnoticed";
  } catch (const FileError& err) {
    EXPECT_EQ(err.code(), ENOSPC) << err.what();
  } catch (const std::exception& err) {
    ADD_FAILURE() << "not a file-system error: " << errorLogForm(err);
  }
  EXPECT_EQ(snapshot(root), oldGame);
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), oldText);

  std::filesystem::remove(vol + "/filler");
  install(newText);
  expectBuild(root, newFiles, newText);
}

}  // namespace
}  // namespace zv::test
