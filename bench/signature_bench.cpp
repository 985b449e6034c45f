// What checking a release signature costs beside reading the manifest it
// covers: a signed manifest of 100,000 lines (files of a few chunks each),
// verified the way the launcher verifies a fetched one, and parsed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/hash.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "engine/text.h"

namespace {

using namespace zv;

constexpr int lines = 100000;

struct Signed {
  std::string text;
  std::vector<PublicKey> keys;
};

const Signed& manifest() {
  static const Signed s = [] {
    const SigningKey key = SigningKey::generate();
    std::string text = "V bench\nT 1.0\nR Game.app\nK 4194304\n";
    int n = 4, file = 0;
    while (n + 3 + 5 <= lines) {
      const std::string name = "data/pack" + std::to_string(file++) + ".bin";
      text += "F 0 16777216 " + sha256(name) + " " + name + "\n";
      ++n;
      for (int c = 0; c < 4; ++c, ++n)
        text += "C " + sha256(name + std::to_string(c)) + " " + std::to_string(4000000 + c) + " 1\n";
    }
    while (n + 3 < lines) {
      text += "X padding\n";
      ++n;
    }
    const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    return Signed{signManifest(text, key, 1, expiry), {PublicKey{key.publicRaw(), key.id()}}};
  }();
  return s;
}

void BM_VerifySignature(benchmark::State& state) {
  const Signed& s = manifest();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto _ : state) verifyRelease(s.text, s.keys, 0, now);
  state.counters["lines"] = static_cast<double>(splitLines(s.text).size());
  state.counters["bytes"] = static_cast<double>(s.text.size());
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ParseManifest(benchmark::State& state) {
  const Signed& s = manifest();
  for (auto _ : state) benchmark::DoNotOptimize(Manifest::parse(s.text));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
