// What an upload checks before it sends anything: that OUT's objects are
// what its manifests say, and that the destination would not be taken back
// to a lower release number or another text under the same one; with
// --check, also the objects the destination holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manifest.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/rclone.h"
#include "tools/publish/upload.h"

namespace zv::publish {

// What the manifests of OUT say of one object.
struct Promise {
  std::string_view hash;  // of the plain chunk
  int64_t stored = 0;
  int64_t length = 0;  // plain bytes
  Codec codec = Codec::plain;
};

// Adds what `m` says of each object it names (its hashes stay in `m`);
// throws PublishError where it gives another size than an earlier manifest.
void addPromises(const Manifest& m, std::map<std::string, Promise>& into);

// Refuses an OUT whose objects are not what its manifests say: every one they
// name in its size and, with `deep`, every object in the chunk its name
// promises. Returns, with `deep`, the SHA-256 of each object's bytes as they
// are stored, which a copy at the destination must have too.
std::map<std::string, std::string> checkOutObjects(const OutTree& out, const std::vector<StoredObject>& objects,
                                                   const std::map<std::string, Promise>& promises, bool deep);

// The manifest DEST serves, nullopt when it serves none.
std::optional<std::string> servedManifest(const Rclone& rclone, const std::string& dest);

// The release number of a manifest text: the N it is signed with, else that
// of the newest history entry (`entries`: name and size, `read` its text)
// holding that very text; 0 when none does.
int64_t releaseNumber(const std::string& text, const std::map<std::string, int64_t>& entries,
                      const std::function<std::optional<std::string>(const std::string&)>& read);

// Players keep the highest release number they were served and refuse a lower
// one, or (with release keys) the same number for another text: an upload
// that would serve either is refused unless forced. A served release whose
// number cannot be told (no history beside it) is not compared.
void guardSequence(const std::optional<std::string>& served, int64_t there, const std::string& ours, int64_t here,
                   const UploadSettings& s);

// Of the objects DEST has at full size (`names`), those whose bytes differ
// from OUT's (`digests`): a write that went wrong in place. Hashed by rclone,
// which reads them back where the backend keeps no SHA-256.
std::vector<std::string> damagedThere(const Rclone& rclone, const OutTree& out, const std::string& remoteObjects,
                                      const std::vector<std::string>& names,
                                      const std::map<std::string, std::string>& digests);

}  // namespace zv::publish
