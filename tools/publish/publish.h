// The publisher: turns a build folder into a manifest plus a content-addressed
// object store that any static web server can serve.
//
//   OUT/channels/mac/manifest.txt      the current build (replaced last)
//   OUT/channels/mac/sequence          the last release sequence number
//   OUT/channels/mac/history/          every manifest published (history.h)
//   OUT/objects/<2 hex>/<hash>[.gz]    one object per distinct chunk (engine/layout.h)
//
// Everything visible in OUT is complete: objects and the manifest are written
// under OUT/.publish-tmp/, flushed, then renamed into place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/signature.h"
#include <vector>

#include "tools/publish/diff.h"
#include "tools/publish/errors.h"

namespace zv::publish {

inline constexpr int64_t defaultChunk = 4ll << 20;
// Keeps one chunk (plus its compressed copy) per worker within reason; the
// launcher also holds whole chunks in memory while verifying them.
inline constexpr int64_t maxChunk = 1ll << 30;

struct Settings {
  std::string version;
  std::string title;
  std::string run;  // a file or folder of the build, "/"-separated
  int64_t chunk = defaultChunk;
  int jobs = 0;  // 0: one per core
  std::string buildDir;
  std::string outDir;
  // An Ed25519 private key in PEM: the manifest is signed with it, expiring
  // `expiresDays` after the publish. Empty: the manifest is not signed.
  std::string signKey;
  int64_t expiresDays = 30;
  // Hash and compress as a publish does and report what it would add, writing
  // nothing (OUT_DIR need not exist).
  bool dryRun = false;
  // The product and channel the signed manifest names (<product>/<channel>):
  // a launcher with release keys takes only its own.
  std::string channel = std::string(releaseChannel());
};

// A chunk is stored packed when that saves at least 5 %.
inline bool worthPacking(int64_t packedSize, int64_t plainSize) {
  return packedSize * 100 < plainSize * 95;
}

struct Report {
  int64_t files = 0;
  int64_t size = 0;      // bytes of all files
  int64_t objects = 0;   // distinct chunks
  int64_t packed = 0;    // bytes of all distinct objects as stored
  int64_t newObjects = 0;
  int64_t newBytes = 0;  // bytes the new objects add to OUT
  std::string manifestPath;
  int64_t sequence = 0;  // the release sequence number this publish took
  std::string keyId;     // of the signing key; empty when not signed
  int64_t expiry = 0;    // of the signature, seconds since 1970 UTC
  // What was published but will not work everywhere (a --run folder without
  // AppRun, say), one sentence each.
  std::vector<std::string> warnings;
  bool dryRun = false;          // nothing was written; sequence is the one a publish would take
  std::string previousVersion;  // of the manifest OUT served before; empty without one
  std::optional<ReleaseDiff> changes;  // against that manifest
};

// Called on the publishing thread, a few times a second and once at the end.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Publishes one build. `stop`, when given and set, ends the run early with a
// PublishError and leaves the served tree as it was. Throws PublishError.
Report publishBuild(const Settings& settings, const ProgressFn& progress = {},
                    const std::atomic<bool>* stop = nullptr);

}  // namespace zv::publish
