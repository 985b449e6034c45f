/*
 * Compares an output tree's objects and manifest with one another and with what the destination
 * holds, throwing PublishError when they do not fit. addPromises gathers what the manifests say of
 * each object name, and checkOutObjects holds the listed objects to that map. The digests of its
 * deep run are what damagedThere later compares with the destination's bytes. servedManifest and
 * releaseNumber supply the text and number that guardSequence weighs.
 */
#include "tools/publish/upload_checks.h"

#include <algorithm>

#include "engine/codec.h"
#include "engine/fm.h"
#include "engine/hash.h"
#include "engine/layout.h"
#include "engine/signature.h"

namespace zv::publish {

namespace {

// Whether `bytes`, stored as object `rel`, hold the chunk its name promises:
// the SHA-256 of the plain chunk, unpacked first by the codec the name ends
// with, as players check it.
bool holdsItsChunk(const std::string& rel, const std::string& bytes, int64_t length) {
  const auto object = layout::parseObjectName(rel);
  if (!object) return false;
  try {
    // A negative length means no manifest names the object: the plain size then goes unchecked and
    // the hash alone decides.
    const std::string plain = decodeObject(object->codec, bytes, length >= 0 ? static_cast<size_t>(length) : SIZE_MAX);
    return (length < 0 || static_cast<int64_t>(plain.size()) == length) && sha256(plain) == object->hash;
  } catch (const std::exception&) {
    // Bytes the codec cannot unpack count as a mismatch, so the caller can name the damaged
    // object.
    return false;
  }
}

}  // namespace

void addPromises(const Manifest& m, std::map<std::string, Promise>& into) {
  for (const auto& f : m.files) {
    for (size_t i = 0; i < f->chunks.size(); ++i) {
      const ChunkRef& c = f->chunks[i];
      // The last chunk takes what is left: a file of 10 bytes with chunks of 4 gives lengths 4, 4
      // and 2.
      const int64_t offset = static_cast<int64_t>(i) * m.chunk;
      const Promise p{c.hash, c.stored, std::min(f->size - offset, m.chunk), c.codec};
      // A chunk shared by files or manifests comes by again; the first promise stays, and a repeat
      // must only agree on the stored size.
      auto [it, fresh] = into.emplace(layout::objectName(c.hash, c.codec), p);
      if (!fresh && it->second.stored != p.stored) {
        throw PublishError("the manifests in OUT disagree on the size of " + it->first + " (" +
                           std::to_string(it->second.stored) + " and " + std::to_string(p.stored) +
                           " bytes); nothing was sent");
      }
    }
  }
}

std::map<std::string, std::string> checkOutObjects(const OutTree& out, const std::vector<StoredObject>& objects,
                                                   const std::map<std::string, Promise>& promises, bool deep) {
  std::map<std::string, std::string> digests;
  for (const auto& o : objects) {
    // An object without a promise skips the size test, but a deep run still checks it against its
    // name.
    const auto p = promises.find(o.rel);
    if (p != promises.end() && p->second.stored != o.size) {
      throw PublishError("damaged object in OUT: " + o.rel + " is " + std::to_string(o.size) +
                         " bytes, its manifest says " + std::to_string(p->second.stored) + "; nothing was sent");
    }
    if (!deep) continue;
    const auto bytes = out.read(o.rel, o.size);
    if (!bytes) throw PublishError("cannot read " + printable(out.path(o.rel)));
    if (!holdsItsChunk(o.rel, *bytes, p != promises.end() ? p->second.length : -1)) {
      throw PublishError("damaged object in OUT: " + o.rel + " does not hold the chunk its name promises; nothing was sent");
    }
    // Hashes the stored bytes, not the unpacked ones, because rclone hashes the object as it lies
    // at the destination.
    digests[o.rel] = sha256(*bytes);
  }
  return digests;
}

std::optional<std::string> servedManifest(const Rclone& rclone, const std::string& dest) {
  const std::string remote = remoteJoin(dest, std::string(layout::manifestFile));
  // Asking for one byte beyond the limit tells a manifest of exactly the limit from a longer one
  // without fetching all of it.
  RunResult r = rclone.run({"cat", "--count", std::to_string(maxManifestBytes + 1), "--", remote});
  // Only these two statuses may mean that nothing is served, since nullopt makes guardSequence
  // skip its comparison.
  if (r.status == rcloneDirNotFound || r.status == rcloneFileNotFound) return std::nullopt;
  if (r.status != 0) failed("reading " + printable(remote), r);
  if (static_cast<int64_t>(r.out.size()) > maxManifestBytes) throw PublishError("too large: " + printable(remote));
  return std::move(r.out);
}

int64_t releaseNumber(const std::string& text, const std::map<std::string, int64_t>& entries,
                      const std::function<std::optional<std::string>(const std::string&)>& read) {
  if (const int64_t n = sequenceOf(text); n > 0) return n;
  int64_t best = 0;
  for (const auto& [name, size] : entries) {
    const auto seq = layout::parseHistoryName(name);
    // The cheap tests come first, so only an entry of the same size and a higher number is read.
    // If entries 3 and 7 both hold the text, the result is 7 in whatever order they come.
    if (!seq || *seq <= best || size != static_cast<int64_t>(text.size())) continue;
    if (const auto t = read(name); t && *t == text) best = *seq;
  }
  return best;
}

void guardSequence(const std::optional<std::string>& served, int64_t there, const std::string& ours, int64_t here,
                   const UploadSettings& s) {
  if (!served || s.force || *served == ours || there == 0) return;
  // With 12 there and 11 here this throws; with 11 there and 12 here the upload goes on.
  if (there > here) {
    throw PublishError(printable(s.dest) + " serves release " + std::to_string(there) + ", newer than OUT's " +
                       std::to_string(here) +
                       ": players would refuse OUT's as a rollback; nothing was sent (--force uploads it anyway)");
  }
  // Equal texts have already returned above, so the same number here means two different releases.
  if (there == here) {
    throw PublishError(printable(s.dest) + " serves another release under OUT's number " + std::to_string(here) +
                       "; nothing was sent (publish or promote in OUT for a new number, or --force)");
  }
}

std::vector<std::string> damagedThere(const Rclone& rclone, const OutTree& out, const std::string& remoteObjects,
                                      const std::vector<std::string>& names,
                                      const std::map<std::string, std::string>& digests) {
  if (names.empty()) return {};
  ListFile list(out, "check-objects.txt", names);
  RunResult r = rclone.run({"hashsum", "SHA256", "--download", "--files-from-raw", list.path(), "--", remoteObjects});
  if (r.status != 0) failed("reading back the objects at the destination", r);
  std::map<std::string, std::string> there;
  forEachOutputLine(r.out, [&](const std::string& line) {
    // A line is 64 hex digits, two spaces and the name, which therefore starts at 66.
    if (line.size() > 66 && line.compare(64, 2, "  ") == 0) there[line.substr(66)] = line.substr(0, 64);
  });
  std::vector<std::string> damaged;
  for (const auto& name : names) {
    const auto it = there.find(name);
    // A name rclone did not report counts as damaged. The names are relative to the objects folder
    // while the digests are keyed with it, and at() throws for an object that no deep run hashed.
    if (it == there.end() || it->second != digests.at(joinPath(layout::objectsDir, name))) damaged.push_back(name);
  }
  return damaged;
}

}  // namespace zv::publish
