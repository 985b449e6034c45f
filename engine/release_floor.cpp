// What a launcher with release keys holds a fetched manifest to: the highest
// release it has verified, kept in a record of its own (.zv/floor.txt), and
// the installed release (installed.txt) for a folder that has no record yet.
#include <cerrno>

#include "engine/engine.h"
#include "engine/layout.h"
#include "engine/text.h"

namespace zv {

namespace {

// The record is four lines: N, E and D of the release (D the hex SHA-256
// digest its signature covers, of the bytes as served), then S, the hex
// SHA-256 of the three lines above, so that damage is told from a floor.
std::string floorText(int64_t sequence, int64_t expiry, std::string_view digest) {
  std::string text = "N " + std::to_string(sequence) + "\nE " + std::to_string(expiry) + "\nD " + hex(digest) + "\n";
  return text + "S " + sha256(text) + "\n";
}

std::string_view field(std::string_view text, std::string_view key) {
  const size_t at = text.find("\n" + std::string(key) + " ");
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size() + 2, end = text.find('\n', start);
  return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

// The record's floor, or nothing when its text is not one this launcher wrote.
std::optional<ReleaseFloor> parseFloor(std::string_view text) {
  const std::string lead = "\n" + std::string(text);
  ReleaseFloor floor;
  auto digest = unhex(field(lead, "D"));
  if (!parseInt64(field(lead, "N"), floor.sequence) || !parseInt64(field(lead, "E"), floor.expiry) || !digest ||
      digest->size() != Sha256Bytes().size() || floor.sequence < 1)
    return std::nullopt;
  floor.digest = std::move(*digest);
  // Only the very text floorText writes for these values: anything else,
  // however close, is damage.
  if (floorText(floor.sequence, floor.expiry, floor.digest) != text) return std::nullopt;
  return floor;
}

constexpr int64_t maxFloorBytes = 4096;

}  // namespace

ReleaseFloor Engine::installedFloor() {
  try {
    const std::string path = installedPath();
    auto info = fm->lstat(path);
    if (!info || info->size > maxManifestBytes) return {};
    const auto kept = keptIfInstalled(path, *info);
    const std::string read = kept ? std::string() : fm->readAll(path);
    const std::string_view text = kept ? std::string_view(kept->text) : std::string_view(read);
    auto block = readSignature(text);
    if (!block) return {};
    return ReleaseFloor{block->sequence, signedMessage(text.substr(0, block->signedBytes)), block->expiry};
  } catch (...) {
    return {};
  }
}

std::optional<ReleaseFloor> Engine::recordedFloor() {
  const std::string path = floorPath();
  auto info = fm->lstat(path);
  if (!info) return std::nullopt;
  std::optional<ReleaseFloor> floor;
  if (info->type == FileInfo::Type::file && info->size <= maxFloorBytes) {
    // A record that cannot be read now (an I/O error, no access) ends the
    // run here, before anything is requested, and is left as it is: it may
    // well be readable the next time, and what it holds must not be lost.
    floor = parseFloor(fm->readAll(path));
  }
  if (floor) return floor;
  // Damaged: the record is written whole, flushed and renamed into place, so
  // neither a server nor a power cut makes one; only the disk or a hand in
  // the game folder does, and a hand could as well delete it (a reset, as
  // deleting the folder is). Refusing every release for it would keep the
  // player from every update for a fault no release can mend, so it counts
  // as no record: the installed release is the floor, which a rollback still
  // cannot pass, and the next release verified writes a fresh record. It is
  // set aside for whoever looks, and the log says so.
  const std::string aside = path + std::string(layout::damagedSuffix);
  log("floor: " + path + " is damaged; set aside as " + aside + ", the installed release is the floor");
  bestEffort([&] {
    fm->removeAll(aside);
    fm->rename(path, aside);
  });
  return std::nullopt;
}

ReleaseFloor Engine::releaseFloor(const std::optional<ReleaseFloor>& recorded) {
  ReleaseFloor installed = installedFloor();
  // At the same number the record's digest is the exact one: it is of the
  // bytes as served, installed.txt holds their decoding.
  if (recorded && recorded->sequence >= installed.sequence) return *recorded;
  return installed;
}

void Engine::recordFloor(const VerifiedRelease& release, const std::optional<ReleaseFloor>& recorded) {
  if (recorded && recorded->sequence == release.sequence && recorded->digest == release.digest) return;
  // Durable before any object is requested: a power cut after the run went
  // on must not forget a release that was seen. In a fresh folder the state
  // folder's own name is made durable too.
  const bool fresh = !fm->lstat(zvDir());
  makeZvDir();
  fm->writeAtomic(floorPath(), floorText(release.sequence, release.expiry, release.digest));
  fm->syncDir(zvDir());
  if (fresh) fm->syncDir(root_);
}

}  // namespace zv
