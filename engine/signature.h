// Release signatures. A signed manifest ends in three lines that the manifest
// grammar ignores (their keys mean nothing to it):
//
//   P <product>/<channel>                 what the release is for (optional to read; a
//                                         launcher with keys requires its own)
//   N <sequence>                          1 or more; every publish of the channel raises it
//   E <expiry>                            whole seconds since 1970 UTC; not trusted after it
//   Z ed25519 <key id> <signature>        the last line
//
// each ending in a line feed. The signature is Ed25519 over the SHA-256 digest
// (32 raw bytes) of every byte of the text before the Z line (the N and E lines
// included), written as base64 of its 64 bytes. Signing the digest rather than
// the text keeps the check at SHA-256's speed (the CPU's SHA extensions)
// instead of Ed25519's own SHA-512 pass over a manifest of many megabytes; the key id is the first 16 hex digits of the SHA-256 of the raw
// 32-byte public key. Public keys travel as base64 of those 32 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct SignatureBlock {
  int64_t sequence = 0;
  int64_t expiry = 0;
  std::string keyId;       // 16 lower-case hex digits
  std::string signature;   // 64 raw bytes
  size_t signedBytes = 0;  // the signature covers text[0, signedBytes)
  std::string channel;     // of a P line directly above N; empty without one
};

// "<product>/<channel>", each of letters, digits, ".", "_" and "-".
bool validChannel(std::string_view channel);

// What a launcher has already verified of a channel: the highest release
// sequence and the digest (raw SHA-256) of what that release's signature
// covers, empty when not known; and that release's expiry.
struct ReleaseFloor {
  int64_t sequence = 0;
  std::string digest;
  int64_t expiry = 0;
};

// A release verifyRelease accepted.
struct VerifiedRelease {
  int64_t sequence = 0;
  int64_t expiry = 0;
  std::string digest;  // raw SHA-256 of the covered text
};

// The block at the very end of `text`, or nothing when the text does not end
// in a well-formed one (N, E and Z in that order, nothing after Z's line feed).
std::optional<SignatureBlock> readSignature(std::string_view text);

struct PublicKey {
  std::string raw;  // 32 bytes
  std::string id;   // keyId(raw)
};

// The first 16 hex digits of SHA-256 of a raw public key.
std::string keyId(std::string_view rawPublicKey);

// Standard base64 with padding, through OpenSSL.
std::string base64(std::string_view bytes);
// Only the canonical form (what base64() writes) of exactly `size` bytes.
std::optional<std::string> unbase64(std::string_view text, size_t size);

// Keys in the build setting's form: base64 public keys separated by commas,
// spaces around each ignored; an empty text holds none. Throws
// std::invalid_argument naming the first key that is not one, or is weak (a
// point of small order or a non-canonical value, which would let a signature
// made without the private key pass).
std::vector<PublicKey> parsePublicKeys(std::string_view list);

// What a release signature signs for a covered text: its SHA-256 digest, raw.
std::string signedMessage(std::string_view covered);

// Does `signature` (64 raw bytes) by `key` cover exactly `message`?
bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature);

// The launcher's judgement of a fetched manifest text, before anything of it
// is used: signed by one of `keys` (LauncherError::badSignature otherwise), not
// past its expiry at `now` (expired), not older than the installed release's
// sequence (rollback; the same sequence is accepted).
void verifyRelease(std::string_view text, const std::vector<PublicKey>& keys, int64_t installedSequence,
                   int64_t now);
// The same, and also: of `channel` (foreignChannel for another or none), and
// with the floor's sequence only for the very text it was verified with
// (rollback for another text under that number).
VerifiedRelease verifyRelease(std::string_view text, const std::vector<PublicKey>& keys, std::string_view channel,
                              const ReleaseFloor& floor, int64_t now);

// The sequence a stored manifest text carries, 0 when it carries none. Not a
// check: whoever wrote the text is trusted.
int64_t sequenceOf(std::string_view text);

// An Ed25519 private key: the publisher's, and the tests'.
class SigningKey {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind {
      notPem,             // no PEM private key at all
      notEd25519,         // a private key of another kind
      noPassphrase,       // encrypted, and no pass phrase could be had
      wrongPassphrase,    // encrypted, and the pass phrase given does not open it
      other,
    };
    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };
  // Asked for the pass phrase of an encrypted key, at most once, only when
  // the key is encrypted; nullopt when none can be had.
  using Passphrase = std::function<std::optional<std::string>()>;
  // A PEM private key as `openssl genpkey -algorithm ed25519` writes it,
  // encrypted (with -aes256, say) or not.
  static SigningKey fromPem(std::string_view pem, const Passphrase& passphrase = {});
  static SigningKey generate();

  // PKCS#8, the form fromPem reads; encrypted with AES-256 under a
  // non-empty pass phrase.
  std::string pem(std::string_view passphrase = {}) const;
  std::string publicRaw() const;  // 32 bytes
  std::string publicBase64() const { return base64(publicRaw()); }
  std::string id() const { return keyId(publicRaw()); }
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  explicit SigningKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// `text` (a manifest; signed or not) with any N, E and Z lines left out, then
// N, E and the Z line by `key` appended. Throws std::invalid_argument for a
// sequence below 1 or a text whose last line end would swallow the next line.
// With a channel (validChannel, else std::invalid_argument), a P line of it
// goes directly above N, and any P line of the text is left out too.
std::string signManifest(std::string_view text, const SigningKey& key, int64_t sequence, int64_t expiry,
                         std::string_view channel = {});

// The keys built into this program (the ZV_RELEASE_KEYS build setting); with
// none, manifests are not checked at all. A malformed built-in list yields a
// key that matches nothing, so every manifest is refused rather than trusted.
std::vector<PublicKey> releaseKeys();

// Replaces the built-in keys for this process (nothing: the built-in ones
// again). For unit tests only; the launcher never calls it, so no option,
// variable or file at run time can change what it trusts.
void setReleaseKeysForTests(std::optional<std::string> list);

// The build setting's text, defined by its own one-file library so that a
// second program in the same build can carry other keys.
std::string_view builtInReleaseKeys();

// The channel this program's releases must name (the ZV_RELEASE_CHANNEL build
// setting), and the publisher's default for --channel.
std::string_view releaseChannel();

}  // namespace zv
