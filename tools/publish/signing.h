// The publisher's side of signed releases: the private key from its file, and
// the signing itself with its self-check, which publish and promote (a kept
// release signed again under a new sequence and expiry) share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/signature.h"

namespace zv::publish {

inline constexpr int64_t defaultExpiresDays = 30;
inline constexpr int64_t maxExpiresDays = 36500;

// An Ed25519 private key in PEM. Refused, as ssh refuses such keys, when the
// file is not a regular file or group or others have any access to it; also
// when it holds no Ed25519 private key. An encrypted key's pass phrase comes
// from `passphrase`, by default from the terminal (typed unseen), and the
// message says which went wrong: no terminal to ask, or a pass phrase that
// does not open it. Throws PublishError.
SigningKey loadSigningKey(const std::string& path, const SigningKey::Passphrase& passphrase = {});

// The pass phrase for the key at `shown`, asked on the controlling terminal
// with echo off; nullopt when the process has no terminal.
std::optional<std::string> askPassphraseOnTerminal(const std::string& shown);

// The expiry `days` from `now` (both in whole seconds since 1970 UTC).
int64_t expiryAfter(int64_t now, int64_t days);

struct SignedRelease {
  std::string text;    // the manifest with its signature lines
  std::string keyId;   // of the signing key
  int64_t expiry = 0;  // of the signature, seconds since 1970 UTC
};

// `text` signed for release `sequence`, trusted for `expiresDays` from now,
// and checked as a launcher built with this key checks it, before anyone can
// fetch it. Throws PublishError when it does not verify.
SignedRelease signRelease(const std::string& text, const SigningKey& key, int64_t sequence, int64_t expiresDays,
                          const std::string& channel);

}  // namespace zv::publish
