// SHA-256 identities: hexadecimal form and back, digest of a buffer, streaming digest
// (a file read through the engine's file system is hashed by the check).
#include "engine/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace zv {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per digest.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch leaves md null for the life of the process, so each later call takes this
  // fallback; a fetched one is kept and not freed.
  return md ? md : EVP_sha256();
}

EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xAF would be negative and index before the table;
    // unsigned, it gives 10 and 15, "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view digits) {
  if (digits.size() % 2) return std::nullopt;
  // Upper case maps to -1 too, so bytes have just one accepted spelling.
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string out(digits.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = value(digits[2 * i]), low = value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 << 4 | 7 = 167, the byte 0xA7.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.hex();
}

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  try {
    reset();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the context is freed
    // here.
    EVP_MD_CTX_free(ctxOf(ctx_));
    throw;
  }
}

Digest::~Digest() { EVP_MD_CTX_free(ctxOf(ctx_)); }

void Digest::reset() {
  if (EVP_DigestInit_ex(ctxOf(ctx_), sha256Md(), nullptr) != 1) throw std::bad_alloc();
}

void Digest::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(ctxOf(ctx_), data, size) != 1) throw std::bad_alloc();
}

void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Bytes Digest::bytes() {
  Sha256Bytes out{};
  unsigned int n = 0;
  // A digest shorter than the array would leave zeros at its end, so any length but 32 counts as
  // failure.
  if (EVP_DigestFinal_ex(ctxOf(ctx_), out.data(), &n) != 1 || n != out.size()) throw std::bad_alloc();
  return out;
}

// Unqualified, hex would find this member and not the free function.
std::string Digest::hex() { return zv::hex(bytes()); }

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length test also refuses the empty string, which isLowerHex accepts.
bool validHash(std::string_view hash) { return hash.size() == 64 && isLowerHex(hash); }

}  // namespace zv
