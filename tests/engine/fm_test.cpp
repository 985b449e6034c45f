#include "engine/fm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/errors.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::TempDir;

TEST(PosixFs, FileOperations) {
  TempDir dir;
  auto fs = defaultFileSystem();
  const std::string p = dir / "f";
  auto f = fs->open(p, FileSystem::Open::replace);
  f->write("hello world", 11);
  f->writeAt(6, "WORLD", 5);
  char buf[16] = {};
  EXPECT_EQ(f->readAt(0, buf, sizeof buf), 11u);
  EXPECT_EQ(std::string(buf, 11), "hello WORLD");
  EXPECT_EQ(f->seekEnd(), 11);
  f->truncate(5);
  f->seek(0);
  EXPECT_EQ(f->read(buf, sizeof buf), 5u);
  f->sync();
  f->close();
  f->close();  // a second close does nothing
  fs->append(p, "!");
  EXPECT_EQ(fs->readAll(p), "hello!");
  fs->append(dir / "absent", "x");  // a record not there yet is started with the data
  EXPECT_EQ(fs->readAll(dir / "absent"), "x");
  fs->writeAtomic(p, "new");
  EXPECT_EQ(fs->readAll(p), "new");
  EXPECT_FALSE(test::exists(p + ".tmp~"));
  auto create = fs->open(p, FileSystem::Open::create);  // kept if present
  EXPECT_EQ(create->seekEnd(), 3);
}

// Large writes go to the kernel in pieces; every piece must land where it
// belongs, at a position and at an offset alike.
TEST(PosixFs, LargeWritesLandWhole) {
  TempDir dir;
  auto fs = defaultFileSystem();
  std::string data((1 << 20) + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string p = dir / "big";
  {
    auto f = fs->open(p, FileSystem::Open::replace);
    f->write(data.data(), data.size());
    f->writeAt(777, data.data(), data.size());
    f->startFlush(0, 0);
    f->startFlush(777, 100);
    f->close();
  }
  const std::string want = data.substr(0, 777) + data;
  EXPECT_EQ(fs->readAll(p), want);
  // Compared a block at a time: a difference past the first block, a prefix
  // and a longer text all tell.
  EXPECT_TRUE(fs->holds(p, want));
  std::string other = want;
  other[other.size() - 2] ^= 1;
  EXPECT_FALSE(fs->holds(p, other));
  EXPECT_FALSE(fs->holds(p, std::string_view(want).substr(0, want.size() - 1)));
  EXPECT_FALSE(fs->holds(p, want + "x"));
  fs->writeAll(p, "");
  EXPECT_TRUE(fs->holds(p, ""));
  EXPECT_THROW(fs->holds(dir / "absent", ""), FileError);
}

TEST(PosixFs, ErrorsCarryCodeOpAndPath) {
  TempDir dir;
  auto fs = defaultFileSystem();
  try {
    fs->open(dir / "missing", FileSystem::Open::read);
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.op(), "open");
    EXPECT_EQ(e.path(), dir / "missing");
  }
  test::writeFile(dir / "file", "x");
  EXPECT_THROW(fs->mkdirs(dir / "file/sub"), FileError);
  EXPECT_THROW(fs->mkdirs(dir / "file"), FileError);
  EXPECT_THROW(fs->rename(dir / "nothing", dir / "x"), FileError);
  EXPECT_EQ(fs->lstat(dir / "file/below"), std::nullopt);
}

TEST(PosixFs, FoldersLinksAndStatus) {
  TempDir dir;
  auto fs = defaultFileSystem();
  fs->mkdirs(dir / "a/b/c");
  fs->mkdirs(dir / "a/b/c");  // existing is fine
  EXPECT_EQ(fs->lstat(dir / "a/b")->type, FileInfo::Type::directory);
  test::writeFile(dir / "a/b/c/x", "12345");
  fs->chmod(dir / "a/b/c/x", 0751);
  auto info = fs->stat(dir / "a/b/c/x");
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0751u);
  ASSERT_EQ(::symlink("a/b/c/x", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(fs->lstat(dir / "link")->type, FileInfo::Type::symlink);
  EXPECT_EQ(fs->stat(dir / "link")->size, 5);
  EXPECT_EQ(fs->stat(dir / "dangling"), std::nullopt);
  EXPECT_TRUE(fs->lstat(dir / "dangling").has_value());
  EXPECT_GT(fs->freeSpace(dir.path()).value_or(0), 0);
  EXPECT_EQ(fs->freeSpace(dir / "missing"), std::nullopt);
  EXPECT_NO_THROW(fs->syncFs(dir.path()));
  EXPECT_NO_THROW(fs->syncDir(dir / "a/b"));
  EXPECT_THROW(fs->syncDir(dir / "missing"), FileError);
  EXPECT_TRUE(fs->keepsModes(dir.path()));
  EXPECT_FALSE(test::exists(dir / "modes.tmp~"));
  EXPECT_TRUE(fs->keepsModes(dir / "missing"));  // cannot tell: as if kept
  test::FaultyFs modeless;
  modeless.dropModes();
  EXPECT_FALSE(modeless.keepsModes(dir.path()));
  EXPECT_FALSE(test::exists(dir / "modes.tmp~"));
  fs->remove(dir / "dangling");
  EXPECT_FALSE(test::exists(dir / "dangling"));
}

// Removing a folder that holds links must never reach what they point at.
TEST(PosixFs, RemoveAllDoesNotFollowLinks) {
  TempDir outside, dir;
  auto fs = defaultFileSystem();
  test::writeFile(outside / "keep/precious", "data");
  test::writeFile(dir / "work/a/b", "x");
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (dir / "work/a/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep/precious").c_str(), (dir / "work/to-file").c_str()), 0);
  fs->removeAll(dir / "work");
  EXPECT_FALSE(test::exists(dir / "work"));
  EXPECT_EQ(test::readFile(outside / "keep/precious"), "data");
  fs->removeAll(dir / "work");  // absent is fine
  fs->removeAll(dir / "work/deeper");
  // A link given directly is removed itself.
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (dir / "l").c_str()), 0);
  fs->removeAll(dir / "l");
  EXPECT_FALSE(test::exists(dir / "l"));
  EXPECT_TRUE(test::exists(outside / "keep/precious"));
}

// Appending to a record: only a write into the opened file fails the caller;
// a link at the name is never written through, and a record that cannot be
// started is left missing without a word.
TEST(PosixFs, AppendToRecords) {
  TempDir outside, dir;
  test::FaultyFs fs;
  test::writeFile(outside / "victim", "keep");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_NO_THROW(fs.append(dir / "link", "x"));
  EXPECT_EQ(test::readFile(outside / "victim"), "keep");

  fs.failAllWrites(ENOSPC);
  EXPECT_NO_THROW(fs.append(dir / "absent", "x"));
  EXPECT_EQ(test::readFile(dir / "absent"), "");  // started, but the line is missing
  test::writeFile(dir / "present", "a");
  EXPECT_THROW(fs.append(dir / "present", "b"), FileError);
  fs.clearFaults();
  fs.append(dir / "present", "c");
  EXPECT_EQ(test::readFile(dir / "present"), "ac");
  EXPECT_EQ(fs.appends.load(), 4);
}

TEST(PosixFs, PathHelpers) {
  EXPECT_EQ(joinPath("a/b", "c"), "a/b/c");
  EXPECT_EQ(joinPath("a/b/", "c"), "a/b/c");
  EXPECT_EQ(joinPath("", "c"), "c");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(parentPath("a/b/c"), "a/b");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("a"), "");
  EXPECT_EQ(parentPath("/a/b/"), "/a");
}

}  // namespace
}  // namespace zv
