// Content that moved inside a changed file is taken from the installed
// version: after bytes are inserted or cut out, only the chunks that hold the
// edit are downloaded. A real nginx counts what is asked of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utime.h>

#include "engine/engine.h"
#include "engine/shifted_chunks.h"
#include "tests/engine/apply_fixture.h"

namespace zv::test {
namespace {

constexpr int64_t C = 4096;

struct Edit {
  const char* name;
  int64_t at;        // where bytes are inserted or cut
  int64_t inserted;  // bytes inserted there
  int64_t cut;       // bytes cut out there
  bool tampered;     // the installed file was touched after its install
  size_t requests;   // object requests of the update
};

class ShiftedChunks : public ApplyFixture, public ::testing::WithParamInterface<Edit> {};

TEST_P(ShiftedChunks, OnlyTheEditedChunksAreDownloaded) {
  const Edit& edit = GetParam();
  std::vector<TreeFile> files = {{"a.bin", noiseBytes(20 * C, 1), false}, {"b.txt", noiseBytes(3 * C, 2), false}};
  install(publish(files, C, "1"));
  if (edit.tampered) {
    // Same bytes, new time: the record no longer vouches for the file.
    const std::string p = root + "/a.bin";
    struct utimbuf t{1000000000, 1000000000};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
  files[0].bytes.erase(static_cast<size_t>(edit.at), static_cast<size_t>(edit.cut));
  files[0].bytes.insert(static_cast<size_t>(edit.at), noiseBytes(static_cast<size_t>(edit.inserted), 9));
  const std::string text = publish(files, C, "2");
  const size_t mark = requestCount();
  install(text);
  expectBuild(root, files, text);
  const auto got = objectRequests(mark, edit.requests);
  EXPECT_EQ(got.size(), edit.requests) << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ShiftedChunks,
    ::testing::Values(Edit{"Inserted", C + C / 2, 100, 0, false, 1}, Edit{"Cut", 3 * C + 800, 0, 300, false, 1},
                      Edit{"Prefixed", 0, 7, 0, false, 1},
                      Edit{"Replaced", 5 * C + 10, 50, 20, false, 1},
                      // Not vouched for: every chunk of the new version comes
                      // from the server.
                      Edit{"Tampered", C + C / 2, 100, 0, true, 21}),
    [](const auto& info) { return std::string(info.param.name); });

// A candidate is only a claim: a file whose bytes at the shifted offset are
// not the chunk gives no source, and only chunks asked for are looked for.
TEST(ShiftedChunksSearch, CandidatesAreConfirmedAndOnlyNeededOnesSought) {
  TempDir dir;
  const std::string old = noiseBytes(8 * C, 3);
  std::string now = old;
  now.insert(C / 2, "0123456789");
  const std::string path = dir / "f";
  writeFile(path, old);
  auto entry = Manifest::parse(buildTree(dir / "srv", {{"f", now, false}}, C))->files.front();
  auto fs = defaultFileSystem();
  Cancel cancel;
  LocalChunks sources;
  const auto all = [](std::string_view) { return true; };
  EXPECT_EQ(findShiftedChunks(*fs, path, int64_t(old.size()), *entry, C, all, sources, cancel), 8u);
  for (size_t k = 1; k < entry->chunks.size(); ++k) {
    const Source& s = sources.at(std::string(entry->chunks[k].hash));
    EXPECT_EQ(s.offset, int64_t(k) * C - 10);
    EXPECT_EQ(old.substr(size_t(s.offset), size_t(s.length)), now.substr(k * C, size_t(s.length)));
  }
  EXPECT_FALSE(sources.count(std::string(entry->chunks[0].hash)));

  // The same file edited again where the chunks would be: nothing confirms.
  std::string other = old;
  for (size_t k = 1; k < 8; ++k) other[k * C] ^= 1;
  writeFile(path, other);
  LocalChunks none;
  const std::string second(entry->chunks[2].hash);
  EXPECT_EQ(findShiftedChunks(*fs, path, int64_t(old.size()), *entry, C,
                              [&](std::string_view h) { return h != second; }, none, cancel),
            1u);  // only the last chunk, past every change
  EXPECT_FALSE(none.count(second));

  cancel.set();
  LocalChunks stopped;
  EXPECT_EQ(findShiftedChunks(*fs, path, int64_t(old.size()), *entry, C, all, stopped, cancel), 0u);
}

}  // namespace
}  // namespace zv::test
