// The publisher's side of signed releases: the private key from its file, and
// the signing itself (zv::signManifest, which promote uses as well to sign a
// kept release again under a new sequence and expiry).
#pragma once

#include <cstdint>
#include <string>

#include "engine/signature.h"

namespace zv::publish {

inline constexpr int64_t defaultExpiresDays = 30;
inline constexpr int64_t maxExpiresDays = 36500;

// An Ed25519 private key in PEM. Refused, as ssh refuses such keys, when the
// file is not a regular file or group or others have any access to it; also
// when it holds no Ed25519 private key. Throws PublishError.
SigningKey loadSigningKey(const std::string& path);

// The expiry `days` from `now` (both in whole seconds since 1970 UTC).
int64_t expiryAfter(int64_t now, int64_t days);

}  // namespace zv::publish
