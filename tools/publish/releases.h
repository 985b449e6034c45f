// Operations on the releases an output tree keeps: listing them and making a
// kept one current again (deleting what no kept release needs: prune.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/publish/signing.h"

namespace zv::publish {

struct Release {
  int64_t sequence = 0;  // 0: the current manifest has no history entry
  std::string file;      // history file name, empty for such a manifest
  std::string version, title;
  int64_t published = 0;  // seconds since 1970 (the history file's time)
  int64_t size = 0;       // bytes of all files
  int64_t packed = 0;     // bytes of its distinct objects as stored
  int64_t objects = 0;    // its distinct objects
  int64_t shared = 0;     // of those, named by the current manifest too
  int64_t missing = 0;    // of those, not in the tree (pruned)
  bool current = false;   // its text is the current manifest
  bool readable = true;   // false: the entry does not parse as a manifest
};

// Every kept release, oldest first; a current manifest without a history
// entry comes first. `present`, when given, is the set of objects (objects/...)
// the tree has, instead of those under outDir (a destination's, whose channel
// folder was copied to outDir). Throws PublishError.
std::vector<Release> listReleases(const std::string& outDir, const std::set<std::string>* present = nullptr);

struct PromoteResult {
  int64_t sequence = 0;  // the new release's; 0 when it was current already
  int64_t from = 0;      // the history entry it was taken from
  std::string version;
  std::string keyId;   // of the signing key; empty when not signed
  int64_t expiry = 0;  // of the signature, seconds since 1970 UTC
};

struct PromoteSettings {
  // An Ed25519 private key: the release is signed again for its new sequence
  // number. Empty: it goes out as it was kept, which a signed one cannot.
  std::string signKey;
  int64_t expiresDays = defaultExpiresDays;
  std::string channel = std::string(releaseChannel());  // named by the signed manifest
};

// Makes the newest kept release of `version` current again as a new release
// (new sequence number, new history entry), under the publisher's lock.
// Refuses when any object it names is missing or has another size.
PromoteResult promoteRelease(const std::string& outDir, const std::string& version,
                             const PromoteSettings& settings = {});

}  // namespace zv::publish
