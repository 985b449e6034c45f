// What checking a release signature costs: a signed manifest of 100,000
// lines (files of a few chunks each) verified the way the launcher verifies
// a fetched one, beside its floor, what no check of that signature can do
// without: OpenSSL's SHA-256 of the same text (what `openssl dgst -sha256`
// runs) and one Ed25519 verification; and the parse of the same text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
  std::string digest;     // SHA-256 of the text, raw
  std::string signature;  // of digest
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
    Signed s{signManifest(text, key, 1, expiry), {PublicKey{key.publicRaw(), key.id()}}, {}, {}};
    Digest d;
    d.update(s.text);
    const Sha256Bytes raw = d.bytes();
    s.digest.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    s.signature = key.sign(s.digest);
    return s;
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

// The floor: one pass of OpenSSL's SHA-256 over the text and one Ed25519
// verification, with nothing around them.
void BM_SignatureFloor(benchmark::State& state) {
  const Signed& s = manifest();
  auto u = [](const std::string& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(s.text.data(), s.text.size(), md, &mdLen, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(s.keys[0].raw), s.keys[0].raw.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                   EVP_DigestVerify(ctx, u(s.signature), s.signature.size(), u(s.digest), s.digest.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) state.SkipWithError("the floor's signature does not verify");
  }
}
BENCHMARK(BM_SignatureFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ParseManifest(benchmark::State& state) {
  const Signed& s = manifest();
  for (auto _ : state) benchmark::DoNotOptimize(Manifest::parse(s.text));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
