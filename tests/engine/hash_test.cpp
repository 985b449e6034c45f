/*
 * Checks the engine's file hashing and its hex helpers. hashFile must give the digest that sha256
 * gives for the same bytes in memory, add to the caller's running count, and report progress at 4
 * MiB boundaries. The fixture's progress callback records the reports and can set the cancel flag
 * from inside one, so a cancel lands at a known block. Tests of short or failing reads put a
 * FaultyFs into engine.fm before they hash.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

constexpr int64_t MiB = 1 << 20;

class HashTest : public ::testing::Test {
 protected:
  HashTest() {
    engine.onProgress = [this](const Progress& p) {
      reports.push_back(p);
      // Counts from the last reports.clear(); 0 leaves cancelling off, and 1 sets the flag while
      // the first block is being reported.
      if (cancelAfter > 0 && static_cast<int>(reports.size()) == cancelAfter) cancel.set();
    };
  }
  std::string makeFile(const std::string& name, int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    // i * 7 alone repeats every 256 bytes; the i / 4099 term shifts the pattern, so 4 MiB blocks
    // differ and a swapped or repeated one changes the digest.
    for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 4099);
    test::writeFile(dir / name, data);
    return data;
  }
  test::TempDir dir;
  Engine engine{"http://127.0.0.1:1", dir.path()};
  Cancel cancel;
  std::vector<Progress> reports;
  int cancelAfter = 0;
};

TEST(Hex, Digits) {
  // The length is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(Engine::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Engine::hex(""), "");
  EXPECT_EQ(Engine::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Engine::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // And back: every byte value, and nothing hex() would not have written.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(unhex(Engine::hex(all)), all);
  EXPECT_EQ(unhex(""), "");
  for (const char* bad : {"0", "abc", "0A", "A0", "0g", "g0", " 0", "0 ", "-1", "0x", "\xc3\xa9"})
    EXPECT_EQ(unhex(bad), std::nullopt) << bad;
}

TEST_F(HashTest, BlocksAndProgress) {
  struct Case {
    int64_t size;
    std::vector<int64_t> reportedDone;  // after a start of 100
  };
  // An empty file reports nothing, and a file of exactly 4 MiB has no empty report after its
  // block. One byte more gives a second report, at 100 + 4 MiB + 1.
  const Case cases[] = {
      {0, {}},
      {1, {101}},
      {4 * MiB, {100 + 4 * MiB}},
      {4 * MiB + 1, {100 + 4 * MiB, 101 + 4 * MiB}},
      {10 * MiB, {100 + 4 * MiB, 100 + 8 * MiB, 100 + 10 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = makeFile("f", c.size);
    reports.clear();
    int64_t done = 100;
    EXPECT_EQ(engine.hashFile(dir / "f", done, 999, cancel), Engine::sha256(data));
    EXPECT_EQ(done, 100 + c.size);
    std::vector<int64_t> got;
    for (const auto& p : reports) {
      EXPECT_EQ(p.phase, Phase::hashing);
      EXPECT_EQ(p.total, 999);
      EXPECT_EQ(p.speed, 0);
      got.push_back(p.done);
    }
    EXPECT_EQ(got, c.reportedDone);
  }
}

// Reports stay on block boundaries even if the file system reads in small pieces.
// (A limit that does not divide the block tells whether a read may cross it.)
TEST_F(HashTest, ShortReadsStillFillBlocks) {
  auto fs = std::make_shared<test::FaultyFs>();
  engine.fm = fs;
  std::string data = makeFile("f", 9 * MiB);
  // 65536 divides 4 MiB. With 100003, 41 reads give 4100123 bytes, so the next must be cut to
  // 94181 to end on the block.
  for (size_t limit : {size_t{65536}, size_t{100003}}) {
    SCOPED_TRACE(limit);
    fs->limitReads(limit);
    reports.clear();
    int64_t done = 0;
    EXPECT_EQ(engine.hashFile(dir / "f", done, 0, cancel), Engine::sha256(data));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].done, 4 * MiB);
    EXPECT_EQ(reports[1].done, 8 * MiB);
    EXPECT_EQ(reports[2].done, 9 * MiB);
  }
}

TEST_F(HashTest, CancelledBeforeStartReadsNothing) {
  makeFile("f", 10);
  cancel.set();
  int64_t done = 0;
  EXPECT_THROW(engine.hashFile(dir / "f", done, 10, cancel), CancellationError);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(HashTest, CancelledDuringStopsAfterTheReportedBlock) {
  makeFile("f", 10 * MiB);
  cancelAfter = 1;
  int64_t done = 0;
  EXPECT_THROW(engine.hashFile(dir / "f", done, 0, cancel), CancellationError);
  EXPECT_EQ(done, 4 * MiB);
  EXPECT_EQ(reports.size(), 1u);
}

// The flag is already set, so a FileError here shows that opening the file comes before the first
// look at the flag.
TEST_F(HashTest, MissingFileRaisesTheFileErrorEvenWhenCancelled) {
  cancel.set();
  int64_t done = 0;
  try {
    engine.hashFile(dir / "missing", done, 0, cancel);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST_F(HashTest, ReadErrorMidFileRaisesFileError) {
  auto fs = std::make_shared<test::FaultyFs>();
  // 5 MiB lies inside the second block, which therefore fails before it can be reported.
  fs->failReads("f", 5 * MiB, EIO);
  engine.fm = fs;
  makeFile("f", 10 * MiB);
  int64_t done = 0;
  try {
    engine.hashFile(dir / "f", done, 0, cancel);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), EIO);
  }
  EXPECT_EQ(reports.size(), 1u);  // the first block was whole and reported
}

}  // namespace
}  // namespace zv
