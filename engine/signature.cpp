// Ed25519 release signatures through OpenSSL's EVP interface.
#include "engine/signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/errors.h"
#include "engine/hash.h"
#include "engine/text.h"

namespace zv {

namespace {

// Signs manifest texts and judges signed ones. signManifest drops old signature lines, appends new
// ones and signs a SHA-256 digest of all it has written so far. readSignature walks the other way,
// from the last line up, and gives the length of the covered text, so that verifiedBlock can hash
// the same bytes. Both verifyRelease overloads build on verifiedBlock and add their own sequence
// checks. Public keys come from a comma-separated list, which tests can replace under a lock, and
// private keys are OpenSSL objects owned through SigningKey.
constexpr size_t rawKeyBytes = 32;
constexpr size_t signatureBytes = 64;
constexpr size_t keyIdDigits = 16;
// The trailing space belongs to the prefix, so the key id starts right after it. signManifest
// writes the same constant that readSignature expects.
constexpr std::string_view zPrefix = "Z ed25519 ";

// With this deleter and the two below, unique_ptr releases OpenSSL objects on each way out,
// including the many throws.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The line that ends just before `end` (text[end - 1] is its line feed), as
// the manifest grammar sees lines: a line feed after a carriage return ends
// none. Empty when the line feed is missing or is not a line end.
std::optional<std::string_view> lineBefore(std::string_view text, size_t end, size_t& start) {
  // `end` is an offset just past a line feed, so the `start` of one call serves as the `end` of
  // the next. In "N 1\nE 5\n", end 8 gives start 4 and "E 5"; end 4 then gives start 0 and "N 1".
  if (end == 0 || text[end - 1] != '\n') return std::nullopt;
  const size_t lf = end - 1;
  // With lf == 0, lf - 1 would wrap to npos and rfind would find this same line feed again.
  const size_t prev = lf == 0 ? std::string_view::npos : text.rfind('\n', lf - 1);
  start = prev == std::string_view::npos ? 0 : prev + 1;
  // The line feed before this line must end a line too, or this "line" is
  // the tail of the one before it.
  if (start >= 2 && text[start - 2] == '\r') return std::nullopt;
  return text.substr(start, lf - start);
}

// "K <integer>" with the given one-letter key.
std::optional<int64_t> numberLine(std::string_view line, char key) {
  // Three characters is the shortest form, as in "N 7".
  if (line.size() < 3 || line[0] != key || line[1] != ' ') return std::nullopt;
  int64_t v = 0;
  if (!parseInt64(line.substr(2), v)) return std::nullopt;
  return v;
}

// The pointer is only borrowed; the shared_ptr keeps ownership.
EVP_PKEY* pkeyOf(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Ownership moves into a type-erased pointer, which lets the header do without OpenSSL types. The
// deleter has to cast back, since void does not tell how to free the key. Copies of a SigningKey
// share this one object.
std::shared_ptr<void> share(Pkey k) {
  return std::shared_ptr<void>(k.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Guards the string behind testKeys(). The function hands out a bare reference, so its callers
// must hold this lock for as long as they use it.
std::mutex testKeysLock;
std::optional<std::string>& testKeys() {
  static std::optional<std::string> keys;
  return keys;
}

// Is the line starting at `start` (up to `end`) keyed by one of N, E, Z, as
// the manifest grammar reads keys (a combining mark makes another key)?
bool signatureLine(std::string_view text, size_t start, size_t end) {
  // A key and its space need two characters; this also keeps the reads below inside the line.
  if (end - start < 2) return false;
  const char k = text[start];
  // P counts too, so signing an already signed text drops its old channel line along with the
  // rest.
  if (k != 'P' && k != 'N' && k != 'E' && k != 'Z') return false;
  if (nextCharacter(text, start) != start + 1) return false;
  // The space must stand alone as well: with a combining mark on it, the line has another key and
  // stays in the text.
  return text[start + 1] == ' ' && nextCharacter(text, start + 1) == start + 2;
}

// Points of small order, and values no canonical encoding spells, as public
// keys: with one, a signature made without any private key can verify (for
// the identity, S = 0 and R = the identity verify any message). What is
// compared is y, little-endian, without the sign bit of x.
bool weakKey(std::string_view raw) {
  static constexpr unsigned char smallOrder[][rawKeyBytes] = {
      {0},                                                            // 0: order 4
      {1},                                                            // 1: the identity
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p - 1: order 2
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
  };
  // A wrong length counts as weak, so a caller that forgets to check it still refuses the key.
  if (raw.size() != rawKeyBytes) return true;
  unsigned char y[rawKeyBytes];
  std::memcpy(y, raw.data(), rawKeyBytes);
  // The top bit holds the sign of x. Clearing it lets one table row match both points that share a
  // y.
  y[rawKeyBytes - 1] &= 0x7f;
  for (const auto& point : smallOrder)
    if (std::memcmp(y, point, rawKeyBytes) == 0) return true;
  // y >= p = 2^255 - 19: 0xed or more, thirty 0xff, 0x7f.
  if (y[0] < 0xed || y[rawKeyBytes - 1] != 0x7f) return false;
  // Bytes 1 to 30 must all be 0xff for y to reach p. For example 0xee, thirty 0xff, 0x7f is p + 1,
  // a second spelling of 1, and is refused.
  for (size_t i = 1; i + 1 < rawKeyBytes; ++i)
    if (y[i] != 0xff) return false;
  return true;
}

}  // namespace

std::optional<SignatureBlock> readSignature(std::string_view text) {
  // The lines are found from the bottom up, each start being the end of the line above it, so the
  // order Z, E, N, P cannot change.
  size_t zStart = 0, eStart = 0, nStart = 0;
  auto z = lineBefore(text, text.size(), zStart);
  if (!z) return std::nullopt;
  // Z ed25519 <16 hex> <88 base64>
  constexpr size_t b64Len = (signatureBytes + 2) / 3 * 4;
  // An exact length: 10 for the prefix, 16 for the id, 1 space and 88 of base64, (64 + 2) / 3 * 4,
  // make 115. It also makes the fixed offsets below valid.
  if (z->size() != zPrefix.size() + keyIdDigits + 1 + b64Len || !z->starts_with(zPrefix)) return std::nullopt;
  std::string_view id = z->substr(zPrefix.size(), keyIdDigits);
  if (!isLowerHex(id) || (*z)[zPrefix.size() + keyIdDigits] != ' ') return std::nullopt;
  auto sig = unbase64(z->substr(zPrefix.size() + keyIdDigits + 1), signatureBytes);
  if (!sig) return std::nullopt;

  auto e = lineBefore(text, zStart, eStart);
  if (!e) return std::nullopt;
  auto expiry = numberLine(*e, 'E');
  if (!expiry) return std::nullopt;
  auto n = lineBefore(text, eStart, nStart);
  if (!n) return std::nullopt;
  auto sequence = numberLine(*n, 'N');
  // Sequences start at 1, which leaves 0 free for sequenceOf to mean "none".
  if (!sequence || *sequence < 1) return std::nullopt;

  SignatureBlock b;
  size_t pStart = 0;
  // A missing or malformed P line does not spoil the block. The channel just stays empty, and the
  // verifyRelease that takes a channel compares it with the expected one.
  if (auto p = lineBefore(text, nStart, pStart); p && p->starts_with("P ") && validChannel(p->substr(2)))
    b.channel = std::string(p->substr(2));
  b.sequence = *sequence;
  b.expiry = *expiry;
  b.keyId = std::string(id);
  b.signature = std::move(*sig);
  // The covered text ends where the Z line starts, so P, N and E cannot be altered without
  // breaking the signature.
  b.signedBytes = zStart;
  return b;
}

std::string keyId(std::string_view rawPublicKey) {
  return sha256(rawPublicKey).substr(0, keyIdDigits);
}

std::string base64(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after its output; the resize below
  // drops it. 32 bytes give 44 characters, so 45 are reserved.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text, size_t size) {
  if (text.size() != (size + 2) / 3 * 4) return std::nullopt;
  // EVP_DecodeBlock tolerates some white space around its input, so foreign characters are turned
  // away first.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // Room for the padding as well: 44 characters decode to 33 bytes, of which a 32-byte key keeps
  // the first 32.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < size) return std::nullopt;
  out.resize(size);
  // EVP_DecodeBlock counts padding as zero bytes and lets stray bits through:
  // only the one spelling base64() gives for these bytes is accepted.
  if (base64(out) != text) return std::nullopt;
  return out;
}

std::vector<PublicKey> parsePublicKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  size_t start = 0;
  // `<=` gives a trailing comma one more round, in which the empty item is refused. Without one,
  // start ends at size + 1 and the loop stops.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) {
      // An empty item is fine only when the whole list is blank, and then no key has been added
      // yet. "a,,b" and "a," both throw.
      if (list.find_first_not_of(' ') == std::string_view::npos) return keys;
      throw std::invalid_argument("an empty release key in the list");
    }
    // unbase64 would refuse these too, but this message points at the wrong separator instead of
    // at the key.
    if (item.find_first_of(";| \t") != std::string_view::npos)
      throw std::invalid_argument("release keys are separated by commas, nothing else: " + std::string(item));
    auto raw = unbase64(item, rawKeyBytes);
    if (!raw) throw std::invalid_argument("not a base64 Ed25519 public key: " + std::string(item));
    if (weakKey(*raw))
      throw std::invalid_argument("a weak Ed25519 public key (small order or not canonical): " + std::string(item));
    keys.push_back(PublicKey{*raw, keyId(*raw)});
    start = comma + 1;
  }
  return keys;
}

std::string signedMessage(std::string_view covered) {
  Digest d;
  d.update(covered);
  // The raw 32 bytes, not hex. Signing and verifying both go through here, so they cannot disagree
  // on the form.
  const Sha256Bytes raw = d.bytes();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature) {
  // Lengths are checked before OpenSSL sees them, so that a badly sized key gives false here and
  // not the bad_alloc below.
  if (key.raw.size() != rawKeyBytes || signature.size() != signatureBytes) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key.raw.data()), key.raw.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) throw std::bad_alloc();
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  // signManifest's SHA-256 is part of the message, not an option of the algorithm.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may return 0 or a negative number on failure; only 1 means verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool validChannel(std::string_view channel) {
  const size_t slash = channel.find('/');
  // The slash needs text on both sides, and the whole name may have at most 200 bytes.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == channel.size() || channel.size() > 200) return false;
  for (size_t i = 0; i < channel.size(); ++i) {
    const char c = channel[i];
    // Only the first slash passes: in "a/b/c" the one at index 3 fails, since `slash` is 1.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || (c == '/' && i == slash);
    if (!ok) return false;
  }
  return true;
}

namespace {

// The signature, then the expiry: what every judgement starts with.
std::pair<SignatureBlock, std::string> verifiedBlock(std::string_view text, const std::vector<PublicKey>& keys,
                                                     int64_t now) {
  // The signature is checked before the expiry, so the expiry reported in an error is one that a
  // known key signed. An unknown key id and a wrong signature give the same error, and an empty
  // key list refuses everything.
  auto block = readSignature(text);
  if (!block) throw LauncherError::badSignature();
  const PublicKey* key = nullptr;
  for (const auto& k : keys)
    if (k.id == block->keyId) key = &k;
  std::string digest = signedMessage(text.substr(0, block->signedBytes));
  if (!key || !verifySignature(*key, digest, block->signature)) throw LauncherError::badSignature();
  // The expiry second itself still counts as valid.
  if (now > block->expiry) throw LauncherError::expired(block->expiry);
  // The digest goes back to the caller, which can compare it with a floor without hashing a large
  // text again.
  return {std::move(*block), std::move(digest)};
}

}  // namespace

void verifyRelease(std::string_view text, const std::vector<PublicKey>& keys, int64_t installedSequence,
                   int64_t now) {
  // An installedSequence of 0 sets no limit, as a readable block carries at least 1.
  const auto [block, digest] = verifiedBlock(text, keys, now);
  if (block.sequence < installedSequence) throw LauncherError::rollback(block.sequence);
}

VerifiedRelease verifyRelease(std::string_view text, const std::vector<PublicKey>& keys, std::string_view channel,
                              const ReleaseFloor& floor, int64_t now) {
  // Not const, unlike in the overload above, because the digest is moved into the result.
  auto [block, digest] = verifiedBlock(text, keys, now);
  // Another channel's release signed with the same key is genuine, and not ours.
  if (block.channel != channel) throw LauncherError::foreignChannel(block.channel);
  // With a floor of 7 and its digest known, 6 is refused, 7 passes only with that same digest, and
  // 8 passes. With an empty digest, any text numbered 7 passes. The floor's expiry plays no part.
  if (block.sequence < floor.sequence ||
      (block.sequence == floor.sequence && !floor.digest.empty() && digest != floor.digest))
    throw LauncherError::rollback(block.sequence);
  return VerifiedRelease{block.sequence, block.expiry, std::move(digest)};
}

int64_t sequenceOf(std::string_view text) {
  auto block = readSignature(text);
  return block ? block->sequence : 0;
}

namespace {

// OpenSSL asks this for an encrypted key's pass phrase (and never for a key
// that is not encrypted); without it OpenSSL would prompt on the terminal by
// itself, or fail in silence where there is none.
// The source is asked once; should OpenSSL call again, it gets that answer.
struct PassphraseAsk {
  // Borrowed from fromPem's caller; it is used only while the PEM is being read.
  const SigningKey::Passphrase* source = nullptr;
  // Also tells fromPem afterwards whether the key was encrypted at all.
  bool asked = false;
  std::optional<std::string> phrase;
  ~PassphraseAsk() {
    // Wipes the phrase before the string gives up its memory, also when fromPem throws.
    if (phrase) OPENSSL_cleanse(phrase->data(), phrase->size());
  }
};

int passphraseCallback(char* buf, int size, int, void* data) {
  auto& ask = *static_cast<PassphraseAsk*>(data);
  if (!ask.asked) {
    ask.asked = true;
    // An exception must not unwind through OpenSSL's C frames. A source that throws is treated as
    // having no phrase.
    try {
      if (ask.source && *ask.source) ask.phrase = (*ask.source)();
    } catch (...) {
      ask.phrase.reset();
    }
  }
  if (!ask.phrase) return -1;
  // A phrase longer than OpenSSL's buffer is cut to fit. The max keeps a negative size from
  // turning into a huge size_t.
  const size_t n = std::min(ask.phrase->size(), static_cast<size_t>(std::max(size, 0)));
  std::memcpy(buf, ask.phrase->data(), n);
  return static_cast<int>(n);
}

}  // namespace

SigningKey SigningKey::fromPem(std::string_view pem, const Passphrase& passphrase) {
  // The BIO reads the caller's bytes in place, without a copy, so `pem` must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  PassphraseAsk ask;
  ask.source = &passphrase;
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &ask));
  // A failed read leaves entries in the thread's error queue, where later OpenSSL users could take
  // them for their own. The checks below rely on `k` and `ask` instead.
  ERR_clear_error();
  // The order matters: being asked at all proves the key was encrypted, so only a failure without
  // a question is reported as notPem.
  if (!k && ask.asked && !ask.phrase) throw Error(Error::Kind::noPassphrase, "encrypted, and no pass phrase was given");
  if (!k && ask.asked) throw Error(Error::Kind::wrongPassphrase, "not opened by that pass phrase");
  if (!k) throw Error(Error::Kind::notPem, "not a PEM private key");
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_ED25519) throw Error(Error::Kind::notEd25519, "not an Ed25519 key");
  return SigningKey(share(std::move(k)));
}

SigningKey SigningKey::generate() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) throw Error(Error::Kind::other, "cannot generate an Ed25519 key");
  return SigningKey(share(std::move(k)));
}

std::string SigningKey::pem(std::string_view passphrase) const {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write the key unencrypted.
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkeyOf(key_), cipher, passphrase.data(),
                                            static_cast<int>(passphrase.size()), nullptr, nullptr) != 1)
    throw Error(Error::Kind::other, "cannot write the key");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SigningKey::publicRaw() const {
  std::string raw(rawKeyBytes, '\0');
  // Goes in as the capacity and comes back as the length written.
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkeyOf(key_), reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 ||
      n != rawKeyBytes)
    throw Error(Error::Kind::other, "cannot read the public key");
  return raw;
}

std::string SigningKey::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  std::string sig(signatureBytes, '\0');
  size_t n = sig.size();
  // The same null digest as in verifySignature; the two must match.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkeyOf(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != signatureBytes)
    throw Error(Error::Kind::other, "signing failed");
  return sig;
}

std::string signManifest(std::string_view text, const SigningKey& key, int64_t sequence, int64_t expiry,
                         std::string_view channel) {
  if (sequence < 1) throw std::invalid_argument("a release sequence starts at 1");
  if (!channel.empty() && !validChannel(channel))
    throw std::invalid_argument("a channel is <product>/<channel> of letters, digits, '.', '_' and '-'");
  std::string out;
  // Only a hint; a long P line simply makes the string grow.
  out.reserve(text.size() + 160);
  size_t start = 0;
  while (start < text.size()) {
    // A line ends at a line feed that does not follow a carriage return.
    size_t lf = start;
    // In "a\r\nN 1\nb\n" the first line feed follows a carriage return, so the first line runs on
    // to index 6. The "N 1" inside it is no signature line and stays.
    for (;;) {
      lf = text.find('\n', lf);
      if (lf == std::string_view::npos || lf == 0 || text[lf - 1] != '\r') break;
      ++lf;
    }
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    // Removes such lines wherever they stand, line feed included, so signing twice does not pile
    // up blocks.
    if (!signatureLine(text, start, end)) out.append(text.substr(start, next - start));
    start = next;
  }
  // Must come before the line feed is added: that would form a CR LF, which ends no line, and the
  // first appended line would be swallowed.
  if (!out.empty() && out.back() == '\r') throw std::invalid_argument("the text ends in a carriage return");
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (out.size() >= 2 && out[out.size() - 2] == '\r')
    throw std::invalid_argument("the text's last line ends in CR LF, which ends no line");
  if (!channel.empty()) out += "P " + std::string(channel) + "\n";
  // readSignature expects exactly this order, directly above Z.
  out += "N " + std::to_string(sequence) + "\nE " + std::to_string(expiry) + "\n";
  // `out` now holds just what comes before the Z line, the same bytes that signedBytes marks off
  // on reading.
  const std::string signature = key.sign(signedMessage(out));
  out += std::string(zPrefix) + key.id() + " " + base64(signature) + "\n";
  return out;
}

std::vector<PublicKey> releaseKeys() {
  std::string list;
  {
    // The list is copied under the lock and parsed after it is released.
    std::lock_guard<std::mutex> hold(testKeysLock);
    // An override that is set but empty means no keys at all; only an unset one falls back to the
    // built-in list.
    list = testKeys() ? *testKeys() : std::string(builtInReleaseKeys());
  }
  try {
    return parsePublicKeys(list);
  } catch (const std::invalid_argument&) {
    // This id can never equal one from readSignature, which passes only 16 hex digits, and
    // verifySignature would refuse the empty raw key too. An empty vector would instead look like
    // a build without keys.
    return {PublicKey{"", "unusable key"}};
  }
}

// Affects later releaseKeys calls; vectors already returned keep their keys.
void setReleaseKeysForTests(std::optional<std::string> list) {
  std::lock_guard<std::mutex> hold(testKeysLock);
  testKeys() = std::move(list);
}

}  // namespace zv
