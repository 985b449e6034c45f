// SHA-256 identities: hexadecimal form, digest of a buffer, streaming digest of a file.
#include <openssl/evp.h>

#include "engine/engine.h"

namespace zv {

namespace {

constexpr size_t blockBytes = 4194304;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per digest.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

Ctx newDigest() {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Md(), nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1) throw std::bad_alloc();
  return Engine::hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

std::string Engine::hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

std::string Engine::sha256(std::string_view bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.hex();
}

Engine::Digest::Digest() : ctx_(newDigest().release()) {}

Engine::Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Engine::Digest::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Engine::Digest::hex() { return finish(static_cast<EVP_MD_CTX*>(ctx_)); }

std::string Engine::hashFile(const std::string& path, int64_t& done, int64_t total, Cancel& cancel) {
  auto file = fm->open(path, FileSystem::Open::read);
  Ctx ctx = newDigest();
  if (cancel.isSet()) throw CancellationError();  // the file closes on the way out
  // One block per thread, kept across files: a check hashes thousands of
  // small files and should not map and unmap 4 MiB for each.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[blockBytes]);
  char* block = buffer.get();
  for (;;) {
    // Fill the block completely so that reports fall on 4 MiB boundaries even
    // when the file system hands out shorter reads.
    size_t got = 0;
    while (got < blockBytes) {
      size_t n = file->read(block + got, blockBytes - got);
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block, got) != 1) throw std::bad_alloc();
    done += static_cast<int64_t>(got);
    onProgress(Progress{Phase::hashing, done, total, 0});
    if (cancel.isSet()) throw CancellationError();
    if (got < blockBytes) break;
  }
  std::string digest = finish(ctx.get());
  try {
    file->close();
  } catch (...) {
    // Only read from: a failed close loses nothing.
  }
  return digest;
}

}  // namespace zv
