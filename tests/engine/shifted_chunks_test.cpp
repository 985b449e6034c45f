// Content that moved inside a changed file is taken from the installed
// version: after bytes are inserted or cut out, only the chunks that hold the
// edit are downloaded. A real nginx counts what is asked of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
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
                      // Not vouched for: its chunks are still found, each
                      // confirmed by its digest, aligned or shifted.
                      Edit{"Tampered", C + C / 2, 100, 0, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes on disk that no record vouches for still serve, once their digest
// confirms them: only the chunks that differ are downloaded.
class UnvouchedFiles : public ApplyFixture {
 protected:
  // Object requests of the check and apply of `text` (deep: a verify), with
  // the bytes they carried.
  std::vector<AccessLine> update(const std::string& text, bool deep) {
    const size_t mark = requestCount();
    auto e = engine();
    Cancel cancel;
    e->apply(e->check(Manifest::parse(text), deep, cancel), cancel);
    auto got = objectRequests(mark);
    int64_t bytes = 0;
    for (const auto& l : got) bytes += l.bytes;
    std::cout << "object requests " << got.size() << ", " << bytes << " bytes\n";
    return got;
  }
  static void setTime(const std::string& path, time_t t) {
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  static std::string changed(std::string bytes, std::initializer_list<size_t> chunks, int seed) {
    for (size_t k : chunks) bytes.replace(k * C, 7, noiseBytes(7, seed + int(k)));
    return bytes;
  }
};

// A verify that finds bytes damaged in place (same size and time) fetches
// only the damaged chunk; the rest of the file is taken from itself.
TEST_F(UnvouchedFiles, DamagedInPlaceFetchesOnlyTheDamagedChunk) {
  std::vector<TreeFile> files = {{"big.pak", noiseBytes(40 * C, 1), false}, {"b.txt", noiseBytes(3 * C, 2), false}};
  const std::string text = publish(files, C, "1");
  install(text);
  const std::string p = root + "/big.pak";
  struct stat before{};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  writeFile(p, changed(files[0].bytes, {17}, 5));
  setTime(p, before.st_mtime);
  const auto got = update(text, true);
  expectBuild(root, files, text);
  const auto chunks = chunksOf(text);
  const std::string damaged(Manifest::parse(text)->files.front()->chunks[17].hash);
  EXPECT_EQ(pathsOf(got), objectsFor(chunks, {damaged})) << logText();
}

// A verify of a newer build that finds a file of the installed one damaged
// in place: another file of the new build holds that file's old bytes, and
// only its damaged chunk is fetched for it.
TEST_F(UnvouchedFiles, DamagedFileOfTheInstalledBuildServesAnotherFile) {
  const std::string a = noiseBytes(8 * C, 1);
  const std::string text1 = publish({{"a.bin", a, false}}, C, "1");
  install(text1);
  const std::string p = root + "/a.bin";
  struct stat before{};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  writeFile(p, changed(a, {2}, 5));
  setTime(p, before.st_mtime);
  const std::vector<TreeFile> files2 = {{"a.bin", noiseBytes(8 * C, 2), false}, {"copy.bin", a, false}};
  const std::string text2 = publish(files2, C, "2");
  const auto got = update(text2, true);
  expectBuild(root, files2, text2);
  const auto m = Manifest::parse(text2);
  std::set<std::string> want;
  for (const auto& f : m->files)
    for (size_t k = 0; k < f->chunks.size(); ++k)
      if (f->path == "a.bin" || k == 2) want.insert(std::string(f->chunks[k].hash));
  EXPECT_EQ(pathsOf(got), objectsFor(chunksOf(text2), want)) << logText();
}

// An update cut after its moves, with its records not yet written, and then
// a newer build: the game folder holds the middle build's files under the
// first build's records. Only what the newest build changed is downloaded.
TEST_F(UnvouchedFiles, FilesOfAnUnrecordedBuildServeTheNextOne) {
  const std::string a = noiseBytes(40 * C, 1);
  std::vector<TreeFile> filesA = {{"big.pak", a, false}, {"b.txt", noiseBytes(3 * C, 2), false}};
  install(publish(filesA, C, "1"));
  const std::string zv = root + "/.zv/";
  const std::string stateA = readFile(zv + "state.txt"), installedA = readFile(zv + "installed.txt");
  std::vector<TreeFile> filesB = filesA;
  filesB[0].bytes = changed(a, {3, 20, 31}, 7);
  const std::string textB = publish(filesB, C, "2");
  install(textB);
  // The power cut: A's records, B's files written later, B's staging
  // folder with only its manifest.
  writeFile(zv + "state.txt", stateA);
  writeFile(zv + "installed.txt", installedA);
  setTime(root + "/big.pak", 2000000000);
  std::filesystem::create_directories(zv + "new/.zv");
  writeFile(zv + "new/.zv/manifest.txt", textB);

  std::vector<TreeFile> filesC = filesB;
  filesC[0].bytes = changed(filesB[0].bytes, {9, 38}, 11);
  const std::string textC = publish(filesC, C, "3");
  const auto got = update(textC, false);
  expectBuild(root, filesC, textC);
  const auto m = Manifest::parse(textC);
  const auto& big = m->files.front()->path == "big.pak" ? m->files.front() : m->files.back();
  EXPECT_EQ(pathsOf(got), objectsFor(chunksOf(textC), {std::string(big->chunks[9].hash),
                                                       std::string(big->chunks[38].hash)}))
      << logText();
}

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
