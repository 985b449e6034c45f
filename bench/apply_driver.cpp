// Drives the engine for bench/apply.sh, and makes the build it installs.
//
//   zv_apply_driver apply SERVER ROOT
//       Fetches the manifest, checks ROOT and applies the plan. Prints
//       "seconds=<s> downloaded=<bytes> maxrss_kib=<KiB>" and where the time
//       went: manifest_s, check_s, transfer_s (until the last chunk is
//       placed) and install_s (moving into place, state, flushing).
//   zv_apply_driver apply-without-checkpoints SERVER ROOT
//       The same with the durable checkpoints during the download switched
//       off (the final flush stays): what the checkpoints cost, measured.
//   zv_apply_driver cut SERVER ROOT FRACTION
//       Like apply, but cancels once FRACTION of the bytes to download have
//       arrived (an install cut short); exits 0 when it was cut.
//   zv_apply_driver gen DIR FILES BYTES_PER_FILE
//       Writes FILES files: the first half text (compressible), the rest noise.
//   zv_apply_driver insert FILE OFFSET COUNT SEED
//       Inserts COUNT bytes of noise into FILE at OFFSET (what follows moves).
//   zv_apply_driver delta SERVER ROOT
//       For an installed ROOT whose server has a new build: times the search
//       of the plan's changed files for chunks that moved inside them (as the
//       apply runs it, for every chunk of the new build) and a deep check of
//       the installed build in ROOT (medians of five interleaved rounds), then
//       applies the plan. Prints "search_s=<s> found=<chunks>
//       searched_bytes=<bytes> deep_check_s=<s> downloaded=<bytes> chunk=<bytes>".
//   Over HTTPS the server's certificate must be signed by the authority in
//   the file that ZV_BENCH_CA names.
//   zv_apply_driver mutate DIR CHUNK COUNT SEED
//       Overwrites COUNT chunk-aligned pieces of CHUNK bytes, spread over the
//       files of DIR, with fresh noise of the same length.
//   zv_apply_driver limited SERVER ROOT RATE WINDOW
//       Applies as `apply` does under a download limit of RATE bytes per
//       second, sampling the byte counter every 20 ms, and prints the rate
//       over every WINDOW seconds during which the transfer went on:
//       "seconds=<s> downloaded=<bytes> windows=<n> min=<B/s> mean=<B/s> max=<B/s>".
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/http.h"
#include "engine/shifted_chunks.h"

namespace {

int apply(const std::string& server, const std::string& root, bool checkpoints = true) {
  zv::Engine e(server, root);
  if (!checkpoints) {
    e.checkpointBytes = std::numeric_limits<int64_t>::max();
    e.checkpointSeconds = std::numeric_limits<double>::infinity();
  }
  zv::Cancel cancel;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto since = [&t0](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  // The first "installing" report ends the transfer: what comes after it is
  // moving files into place and making them durable.
  std::optional<Clock::time_point> installing;
  e.onProgress = [&installing](const zv::Progress& p) {
    if (p.phase == zv::Phase::installing && !installing) installing = Clock::now();
  };
  auto m = e.fetchManifest();
  const auto fetched = Clock::now();
  auto plan = e.check(m, false, cancel);
  const auto checked = Clock::now();
  e.apply(plan, cancel);
  const auto end = Clock::now();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const auto moved = installing.value_or(end);
  std::printf("seconds=%.3f downloaded=%lld maxrss_kib=%ld manifest_s=%.3f check_s=%.3f transfer_s=%.3f install_s=%.3f\n",
              since(end), static_cast<long long>(e.downloaded()), ru.ru_maxrss, since(fetched),
              since(checked) - since(fetched), since(moved) - since(checked), since(end) - since(moved));
  return 0;
}

int limited(const std::string& server, const std::string& root, int64_t rate, double window) {
  using Clock = std::chrono::steady_clock;
  zv::Engine e(server, root);
  e.rateLimit = std::make_shared<zv::RateLimit>(rate);
  zv::Cancel cancel;
  auto m = e.fetchManifest();
  auto plan = e.check(m, false, cancel);
  std::vector<std::pair<double, int64_t>> samples;  // seconds since the apply began, bytes counted
  std::atomic<bool> done{false};
  const auto t0 = Clock::now();
  std::thread sampler([&] {
    while (!done.load()) {
      samples.emplace_back(std::chrono::duration<double>(Clock::now() - t0).count(), e.downloaded());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  e.apply(plan, cancel);
  done.store(true);
  sampler.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The transfer went on from the first counted byte to the last.
  const int64_t total = e.downloaded();
  double first = -1, last = -1;
  for (const auto& [t, b] : samples) {
    if (first < 0 && b > 0) first = t;
    if (last < 0 && b >= total) last = t;
  }
  double lo = 0, hi = 0, sum = 0;
  int n = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].first < first) continue;
    size_t j = i;
    while (j < samples.size() && samples[j].first < samples[i].first + window) ++j;
    if (j == samples.size() || samples[j].first > last) break;
    const double r = double(samples[j].second - samples[i].second) / (samples[j].first - samples[i].first);
    lo = n ? std::min(lo, r) : r;
    hi = n ? std::max(hi, r) : r;
    sum += r;
    ++n;
  }
  std::printf("seconds=%.3f downloaded=%lld windows=%d min=%.0f mean=%.0f max=%.0f\n", s,
              static_cast<long long>(total), n, lo, n ? sum / n : 0.0, hi);
  return n > 0 ? 0 : 1;
}

int cut(const std::string& server, const std::string& root, double fraction) {
  zv::Engine e(server, root);
  zv::Cancel cancel;
  e.onProgress = [&](const zv::Progress& p) {
    if (p.phase == zv::Phase::downloading && p.total > 0 && double(p.done) >= fraction * double(p.total)) cancel.set();
  };
  auto m = e.fetchManifest();
  try {
    e.apply(e.check(m, false, cancel), cancel);
  } catch (const zv::CancellationError&) {
    std::printf("cut downloaded=%lld\n", static_cast<long long>(e.downloaded()));
    return 0;
  }
  std::fprintf(stderr, "zv_apply_driver: the install finished before it could be cut\n");
  return 1;
}

void noise(std::mt19937_64& rng, std::string& out) {
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
}

int gen(const std::string& dir, int files, int64_t each) {
  static const char* words[] = {"snow",  "river", "lantern", "forest", "tower", "ember",
                                "frost", "gate",  "harbour", "mill",   "stone", "crow"};
  std::filesystem::create_directories(dir + "/text");
  std::filesystem::create_directories(dir + "/noise");
  std::string block(1 << 20, '\0');
  for (int f = 0; f < files; ++f) {
    const bool text = f < files / 2;
    char name[64];
    std::snprintf(name, sizeof name, "%s/%s%03d.%s", text ? "text" : "noise", text ? "t" : "n", f,
                  text ? "txt" : "bin");
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(1000 + f);
    uint64_t line = 0;
    for (int64_t done = 0; done < each; done += int64_t(block.size())) {
      if (text) {
        block.clear();
        while (int64_t(block.size()) < std::min<int64_t>(each - done, int64_t{1} << 20)) {
          const uint64_t x = rng();
          block += std::to_string(f) + "-" + std::to_string(++line) + " the " + words[x % 12] +
                   " by the " + words[(x >> 8) % 12] + ", " + words[(x >> 16) % 12] + " at " +
                   std::to_string(x % 100000) + "\n";
        }
        block.resize(size_t(std::min<int64_t>(each - done, int64_t{1} << 20)));
      } else {
        block.resize(size_t(std::min<int64_t>(each - done, int64_t{1} << 20)));
        noise(rng, block);
      }
      out.write(block.data(), std::streamsize(std::min<int64_t>(each - done, int64_t(block.size()))));
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
  }
  return 0;
}

int insert(const std::string& file, int64_t offset, int64_t count, unsigned seed) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (offset < 0 || offset > int64_t(bytes.size())) return 1;
  std::mt19937_64 rng(seed);
  std::string added(size_t((count + 7) / 8 * 8), '\0');
  noise(rng, added);
  added.resize(size_t(count));
  bytes.insert(size_t(offset), added);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return out ? 0 : 1;
}

int delta(const std::string& server, const std::string& root) {
  using Clock = std::chrono::steady_clock;
  zv::Engine e(server, root);
  zv::Cancel cancel;
  auto m = e.fetchManifest();
  auto old = e.installed();
  if (!old) {
    std::fprintf(stderr, "zv_apply_driver: nothing installed in %s\n", root.c_str());
    return 1;
  }
  // The search as the apply runs it on a plan's changed file, asked for
  // every chunk of the new version.
  auto plan = e.check(m, false, cancel);
  auto searchAll = [&](size_t& found, int64_t& searched) {
    for (const auto& now : plan->changed) {
      for (const auto& o : old->files) {
        if (o->path != now->path) continue;
        zv::LocalChunks sources;
        found += zv::findShiftedChunks(*e.fm, e.local(o->path), o->size, *now, m->chunk,
                                       [](std::string_view) { return true; }, sources, cancel);
        searched += o->size;
      }
    }
  };
  // Five rounds of each, interleaved; the medians.
  std::vector<double> searchS, deepS;
  size_t found = 0;
  int64_t searched = 0;
  auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  for (int round = 0; round < 5; ++round) {
    found = 0;
    searched = 0;
    auto t = Clock::now();
    searchAll(found, searched);
    searchS.push_back(seconds(t));
    t = Clock::now();
    // A deep check of the installed build: it reads every byte of the file
    // (one against the new build skips a file whose size changed).
    e.check(old, true, cancel);
    deepS.push_back(seconds(t));
  }
  std::sort(searchS.begin(), searchS.end());
  std::sort(deepS.begin(), deepS.end());
  const double search = searchS[2], deep = deepS[2];
  e.apply(e.check(m, false, cancel), cancel);
  std::printf("search_s=%.3f found=%zu searched_bytes=%lld deep_check_s=%.3f downloaded=%lld chunk=%lld\n", search,
              found, static_cast<long long>(searched), deep, static_cast<long long>(e.downloaded()),
              static_cast<long long>(m->chunk));
  return 0;
}

int mutate(const std::string& dir, int64_t chunk, int count, unsigned seed) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::pair<size_t, int64_t>> pieces;  // file, chunk index
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t n = (int64_t(std::filesystem::file_size(files[i])) + chunk - 1) / chunk;
    for (int64_t k = 0; k < n; ++k) pieces.emplace_back(i, k);
  }
  std::mt19937_64 rng(seed);
  std::shuffle(pieces.begin(), pieces.end(), rng);
  pieces.resize(std::min<size_t>(pieces.size(), size_t(count)));
  std::string bytes(size_t(chunk), '\0');
  for (const auto& [i, k] : pieces) {
    const int64_t size = int64_t(std::filesystem::file_size(files[i]));
    const int64_t len = std::min(chunk, size - k * chunk);
    noise(rng, bytes);
    std::fstream f(files[i], std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(k * chunk);
    f.write(bytes.data(), std::streamsize(len));
    if (!f) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (const char* ca = std::getenv("ZV_BENCH_CA"); ca && *ca) zv::http::setCaFileForTests(ca);
  try {
    if (a.size() == 3 && a[0] == "delta") return delta(a[1], a[2]);
    if (a.size() == 5 && a[0] == "insert")
      return insert(a[1], std::stoll(a[2]), std::stoll(a[3]), unsigned(std::stoul(a[4])));
    if (a.size() == 3 && a[0] == "apply") return apply(a[1], a[2]);
    if (a.size() == 3 && a[0] == "apply-without-checkpoints") return apply(a[1], a[2], false);
    if (a.size() == 4 && a[0] == "cut") return cut(a[1], a[2], std::stod(a[3]));
    if (a.size() == 4 && a[0] == "gen") return gen(a[1], std::stoi(a[2]), std::stoll(a[3]));
    if (a.size() == 5 && a[0] == "limited") return limited(a[1], a[2], std::stoll(a[3]), std::stod(a[4]));
    if (a.size() == 5 && a[0] == "mutate")
      return mutate(a[1], std::stoll(a[2]), std::stoi(a[3]), unsigned(std::stoul(a[4])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_apply_driver: %s\n", zv::errorLogForm(e).c_str());
    return 1;
  }
  std::fprintf(stderr,
               "usage: zv_apply_driver apply SERVER ROOT | apply-without-checkpoints SERVER ROOT | "
               "cut SERVER ROOT FRACTION | gen DIR FILES BYTES | "
               "mutate DIR CHUNK COUNT SEED | insert FILE OFFSET COUNT SEED | delta SERVER ROOT | limited SERVER ROOT RATE WINDOW\n");
  return 2;
}
