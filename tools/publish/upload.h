// Uploading an output tree to where players download from, through rclone, in
// the only order that keeps the destination serving a complete release at
// every moment: objects it lacks, then the history, then the manifest.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish/publish.h"
#include "tools/publish/releases.h"

namespace zv::publish {

inline constexpr const char* objectHeaders[] = {"Cache-Control: public, max-age=31536000, immutable",
                                                "Content-Type: application/octet-stream"};
inline constexpr const char* manifestHeaders[] = {"Cache-Control: no-cache", "Content-Type: application/octet-stream"};

struct UploadSettings {
  std::string outDir;
  std::string dest;  // any rclone remote path ("remote:bucket/game", "/srv/www")
  bool prune = false;
  // List DEST and report what would be sent (and, with prune, deleted);
  // send and delete nothing.
  bool dryRun = false;
  // Also read every object of OUT (and those of DEST that seem complete) and
  // compare them with the chunk each name promises; a damaged one at DEST is
  // sent again, one in OUT refuses the upload.
  bool check = false;
  // Upload even over a destination serving a newer release, or another text
  // under OUT's release number.
  bool force = false;
  std::string rclone = "rclone";  // looked up in PATH unless it has a "/"
};

struct UploadReport {
  int64_t objects = 0;  // objects sent
  int64_t replaced = 0;  // of those, damaged ones the destination had in the same size (with check)
  int64_t bytes = 0;    // bytes sent, the manifest included
  int64_t history = 0;  // history entries sent
  int64_t deletedHistory = 0;
  int64_t deletedObjects = 0;
  int64_t deletedBytes = 0;
};

// The rclone path of `rel` inside `dest`.
std::string remoteJoin(const std::string& dest, const std::string& rel);

// True when `dest` names a remote rather than a folder on this machine
// (rclone's reading: "name:path", ":backend:path").
bool isRemote(const std::string& dest);

// The releases a destination keeps, as list shows them for an output folder:
// what players are served there. Its channel folder (manifest, sequence,
// history) is copied into a temporary folder; its objects are listed. Throws
// PublishError, also when nothing was ever uploaded there.
std::vector<Release> listDestination(const std::string& dest, const std::string& rclone = "rclone");

// Holds the publisher's lock for the whole upload, so no publish or prune
// changes OUT meanwhile. `stop` ends it early; the destination then serves
// what it served before (or, once the manifest is up, the new release).
// Throws PublishError.
UploadReport uploadTree(const UploadSettings& settings, const ProgressFn& progress = {},
                        const std::atomic<bool>* stop = nullptr);

}  // namespace zv::publish
