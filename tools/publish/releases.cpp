// Listing and promoting kept releases.
#include "tools/publish/releases.h"

#include <optional>
#include <set>

#include "engine/errors.h"
#include "engine/fm.h"
#include "engine/hash.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "tools/publish/files.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/publish.h"
#include "tools/publish/sequence.h"
#include "tools/publish/signing.h"

namespace zv::publish {

namespace {

// Drops trailing slashes so paths can be joined with one; "/" itself stays.
std::string trimmed(const std::string& outDir) {
  std::string out = outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Turning a parse failure into null lets one damaged manifest be passed over without ending the
// whole listing or search.
std::shared_ptr<Manifest> parseOrNull(const std::string& text) {
  try {
    return Manifest::parse(text);
  } catch (const LauncherError&) {
    return nullptr;
  }
}

// OutTree's reader without its lock: listing must work beside a publish.
std::optional<std::string> readText(const std::string& path) { return readTreeFile(path, maxManifestBytes); }

// When the file at path was written (seconds since 1970), 0 when unknown.
int64_t writtenAt(const std::string& path) {
  try {
    // This is the file's modification time, so copying the tree without keeping times changes what
    // the list shows.
    const auto info = files().lstat(path);
    return info ? info->mtimeSec : 0;
  } catch (const FileError&) {
    return 0;
  }
}

}  // namespace

std::vector<Release> listReleases(const std::string& outDir, const std::set<std::string>* objectsThere) {
  const std::string out = trimmed(outDir);
  requireFolder(out);
  const auto currentText = readText(joinPath(out, layout::manifestFile));
  // The text and the parsed form are kept apart: the text decides which entry is current, the
  // parsed form which objects are shared.
  std::shared_ptr<Manifest> current = currentText ? parseOrNull(*currentText) : nullptr;
  std::set<std::string> currentObjects;
  if (current) {
    for (auto& rel : objectsOf(*current)) currentObjects.insert(std::move(rel));
  }
  std::set<std::string> present;
  // A caller that already knows which objects exist passes their names, and the local object
  // folder is not walked.
  if (objectsThere) {
    present = *objectsThere;
  } else {
    for (auto& o : listObjects(out)) present.insert(std::move(o.rel));
  }

  auto describe = [&](const Manifest& m, Release& r) {
    r.version = m.version;
    r.title = m.title;
    r.size = m.size;
    r.packed = m.packed;
    // Presence goes by name alone, not size. A release of 10 objects, 7 of them in the current one
    // and 1 absent, gets objects 10, shared 7 and missing 1.
    for (const auto& rel : objectsOf(m)) {
      ++r.objects;
      if (currentObjects.count(rel)) ++r.shared;
      if (!present.count(rel)) ++r.missing;
    }
  };

  std::vector<Release> releases;
  bool currentListed = false;
  for (const auto& e : listHistory(out)) {
    Release r;
    r.sequence = e.sequence;
    r.file = e.name;
    const std::string path = out + "/" + e.rel();
    r.published = writtenAt(path);
    const auto text = readText(path);
    auto m = text ? parseOrNull(*text) : nullptr;
    if (!m) {
      // An unreadable entry stays in the list with its sequence, file name and time, but without
      // version or counts.
      r.readable = false;
    } else {
      describe(*m, r);
      // Compares the whole text, because two releases can carry the same version.
      r.current = currentText && *text == *currentText;
    }
    currentListed = currentListed || r.current;
    releases.push_back(std::move(r));
  }
  // Several entries may hold the current text (promoted back and forth):
  // the newest of them is the one being served.
  bool seen = false;
  // Walks from the newest entry back. If entries 3 and 5 both hold the current text, 5 keeps the
  // mark and 3 loses it.
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    if (it->current && seen) it->current = false;
    seen = seen || it->current;
  }
  // The served manifest may have no entry in the history; it is then put in front, with sequence
  // and file name left at their defaults.
  if (current && !currentListed) {
    Release r;
    describe(*current, r);
    r.current = true;
    r.published = writtenAt(joinPath(out, layout::manifestFile));
    releases.insert(releases.begin(), std::move(r));
  }
  return releases;
}

PromoteResult promoteRelease(const std::string& outDir, const std::string& version, const PromoteSettings& settings) {
  // A key that will not do is refused before anything is looked at.
  std::optional<SigningKey> key;
  if (!settings.signKey.empty()) key = loadSigningKey(settings.signKey);
  // Lives until the function returns, so its lock covers the search, the object check and the
  // commit.
  OutTree out(outDir, OutTree::Missing::refuse);
  const auto entries = listHistory(outDir);
  std::optional<HistoryEntry> found;
  std::string text;
  std::shared_ptr<Manifest> m;
  // Newest first, so when a version was kept more than once the latest readable entry wins.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto t = out.read(it->rel(), maxManifestBytes);
    auto parsed = t ? parseOrNull(*t) : nullptr;
    if (parsed && parsed->version == version) {
      found = *it;
      text = std::move(*t);
      m = std::move(parsed);
      break;
    }
  }
  if (!found) throw PublishError("no kept release has the version " + printable(version) + " (see list)");

  // Every object must be there as the manifest records it before players are
  // pointed at it; a pruned release cannot come back this way.
  int64_t missing = 0;
  std::string example;
  for (const auto& f : m->files) {
    for (const auto& c : f->chunks) {
      // Checked before the hash becomes part of a path below.
      if (!validHash(c.hash)) throw PublishError("the kept release names an object that is not a SHA-256: " + printable(c.hash));
      const std::string rel = layout::objectName(c.hash, c.codec);
      // Compares the stored size only; the content is not hashed again.
      if (out.sizeOf(rel) != c.stored) {
        ++missing;
        if (example.empty()) example = rel;
      } else {
        out.vouchFor(rel);
      }
    }
  }
  if (missing > 0) {
    throw PublishError("release " + printable(version) + " cannot be made current: " + std::to_string(missing) +
                       " of its objects are missing or damaged (" + example + "); publish its build again");
  }

  PromoteResult result;
  result.from = found->sequence;
  result.version = m->version;
  // Already being served: returns before a sequence number is taken or anything is committed.
  // Coming before the key check, this also lets a signed release that is current pass without a
  // key.
  if (out.read(layout::manifestFile, maxManifestBytes) == text) return result;
  if (!key && readSignature(text)) {
    throw PublishError("release " + printable(version) +
                       " was signed: promote it with --sign-key, so that launchers take it as the newest release");
  }
  // The promoted release gets a new number instead of its old one, which stays in result.from. It
  // is drawn before signing because the signature takes it as input.
  result.sequence = nextSequence(outDir);
  if (key) {
    auto signed_ = signRelease(text, *key, result.sequence, settings.expiresDays, settings.channel);
    // The signed text replaces the kept one, so the commit below writes a manifest that differs
    // from the history entry it came from.
    text = std::move(signed_.text);
    result.keyId = std::move(signed_.keyId);
    result.expiry = signed_.expiry;
  }
  // Must come before the commit, so that the folders holding the objects are on disk before a
  // manifest pointing at them is served.
  out.syncFolders();
  commitRelease(out, outDir, result.sequence, m->version, text);
  return result;
}

}  // namespace zv::publish
