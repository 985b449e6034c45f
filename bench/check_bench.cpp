// The check on an ordinary start (20,000 files with matching records: status
// queries only) and the deep check (1 GiB hashed). The data lives in
// $ZV_BENCH_DATA (made on first use; bench/check.sh creates and deletes it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>

#include "engine/engine.h"

namespace {

using namespace zv;

constexpr int quickFiles = 20000;
// Both arguments given to BM_DeepCheck, 1 and 64, divide this evenly: 64 files get 16777216 bytes
// each.
constexpr int64_t deepBytes = 1ll << 30;

// Counts status queries; everything else passes straight through.
class CountingFs : public FileSystem {
 public:
  std::shared_ptr<FileSystem> base = defaultFileSystem();
  // Atomic, so calls arriving from several threads at once still add up. Each override counts
  // before it forwards, so a call that throws is counted too.
  std::atomic<int64_t> lstats{0}, stats{0}, opens{0};
  using FileSystem::mkdirs;
  using FileSystem::open;
  std::unique_ptr<File> open(const std::string& p, Open m, uint32_t perms) override {
    ++opens;
    return base->open(p, m, perms);
  }
  std::optional<FileInfo> lstat(const std::string& p) override {
    ++lstats;
    return base->lstat(p);
  }
  std::optional<FileInfo> stat(const std::string& p) override {
    ++stats;
    return base->stat(p);
  }
  void mkdirs(const std::string& p, uint32_t perms) override { base->mkdirs(p, perms); }
  void remove(const std::string& p) override { base->remove(p); }
  void removeAll(const std::string& p) override { base->removeAll(p); }
  void rename(const std::string& a, const std::string& b) override { base->rename(a, b); }
  void chmod(const std::string& p, uint32_t m) override { base->chmod(p, m); }
  std::optional<int64_t> freeSpace(const std::string& p) override { return base->freeSpace(p); }
  void syncFs(const std::string& p) override { base->syncFs(p); }
  void syncDir(const std::string& p) override { base->syncDir(p); }
  std::unique_ptr<FileLock> openLock(const std::string& p) override { return base->openLock(p); }
};

std::string dataRoot() {
  // An empty value is treated like an unset one; otherwise the callers' suffixes would put
  // "/quick" and "/deep-1" at the root of the disk.
  const char* d = std::getenv("ZV_BENCH_DATA");
  if (!d || !*d) throw std::runtime_error("set ZV_BENCH_DATA to a scratch folder");
  return d;
}

std::string fileLine(const std::string& path, const std::string& content) {
  return "F 0 " + std::to_string(content.size()) + " " + Engine::sha256(content) + " " + path + "\n";
}

// A game folder of many small files, checked once so that every record matches.
std::shared_ptr<Manifest> quickGame(Engine& e) {
  // The benchmark library may call BM_QuickCheck several times while it settles the iteration
  // count. Only the first call builds the folder; later ones, with a new Engine on the same root,
  // reuse the manifest.
  static std::shared_ptr<Manifest> m;
  if (m) return m;
  auto fs = defaultFileSystem();
  std::string text = "V bench\nR Game.app\nK 1048576\n";
  for (int i = 0; i < quickFiles; ++i) {
    std::string path = "data/d" + std::to_string(i % 100) + "/file " + std::to_string(i) + ".bin";
    // The content depends on i alone, so a later run can keep the files it finds. File 0 has 6 +
    // 100 = 106 bytes and file 950 has 8 + 150 = 158; none exceeds 1009, far below the 1048576 of
    // the K line, so one C line covers a whole file.
    std::string content = "file " + std::to_string(i) + std::string(static_cast<size_t>(100 + i % 900), 'q');
    if (!fs->lstat(e.local(path))) {
      fs->mkdirs(parentPath(e.local(path)));
      fs->writeAll(e.local(path), content);
    }
    text += fileLine(path, content);
    text += "C " + Engine::sha256(content) + " " + std::to_string(content.size()) + " 0\n";
  }
  m = Manifest::parse(text);
  fs->mkdirs(e.zvDir());
  fs->writeAll(e.installedPath(), text);
  Cancel cancel;
  e.check(m, false, cancel);  // hashes everything once and writes the records
  return m;
}

// `files` files of the same size, 1 GiB in all, in <data>/deep-<files>/big.
std::shared_ptr<Manifest> deepGame(Engine& e, int files) {
  static std::map<int, std::shared_ptr<Manifest>> made;
  // A reference into the map: the assignment at the end fills the entry for this file count. If
  // writing throws, the entry stays null and the next call starts again.
  auto& m = made[files];
  if (m) return m;
  auto fs = defaultFileSystem();
  fs->mkdirs(e.local("big"));
  const int64_t each = deepBytes / files;
  std::string text = "V bench\nR Game.app\nK 1048576\n";
  // Fixed and nonzero: the shifts and xors below would keep a zero state at zero. The state
  // carries on from file to file, so the files differ from each other yet repeat from run to run.
  uint64_t x = 88172645463325252ull;
  std::string content(static_cast<size_t>(each), '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t at = 0; at + 8 <= content.size(); at += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&content[at], &x, 8);
    }
    std::string path = "big/part" + std::to_string(i) + ".bin";
    fs->writeAll(e.local(path), content);
    text += fileLine(path, content);
  }
  m = Manifest::parse(text);
  return m;
}

void BM_QuickCheck(benchmark::State& st) {
  Engine e("http://127.0.0.1:1", dataRoot() + "/quick");
  auto m = quickGame(e);
  auto fs = std::make_shared<CountingFs>();
  // Swapped in after quickGame, whose own check would otherwise be counted as well.
  e.fm = fs;
  Cancel cancel;
  int64_t runs = 0;
  for (auto _ : st) {
    auto plan = e.check(m, false, cancel);
    if (!plan->nothing()) st.SkipWithError("quick check found work");
    ++runs;
  }
  st.SetItemsProcessed(runs * quickFiles);
  st.counters["files"] = quickFiles;
  // The rate divides by the measured seconds and the inversion turns it over: 20000 files in 0.04
  // s give 0.02 / 0.04 = 0.5, shown as 2 microseconds per file.
  st.counters["us_per_file"] = benchmark::Counter(static_cast<double>(runs * quickFiles) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["lstat_per_file"] = static_cast<double>(fs->lstats) / static_cast<double>(runs * quickFiles);
  st.counters["stat_per_file"] = static_cast<double>(fs->stats) / static_cast<double>(runs * quickFiles);
  st.counters["opens_per_check"] = static_cast<double>(fs->opens) / static_cast<double>(runs);
}
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A deep check of 1 GiB: in one file (one stream, the hashing limit) and in
// 64 files (hashed several at once).
void BM_DeepCheck(benchmark::State& st) {
  const int files = static_cast<int>(st.range(0));
  Engine e("http://127.0.0.1:1", dataRoot() + "/deep-" + std::to_string(files));
  auto m = deepGame(e, files);
  Cancel cancel;
  int64_t runs = 0;
  for (auto _ : st) {
    auto plan = e.check(m, true, cancel);
    if (!plan->nothing()) st.SkipWithError("deep check found work");
    ++runs;
  }
  st.SetBytesProcessed(runs * deepBytes);
}
// Wall time, because hashing spread over threads would not show in the main thread's CPU time. The
// fixed three iterations read 3 GiB per argument.
BENCHMARK(BM_DeepCheck)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
