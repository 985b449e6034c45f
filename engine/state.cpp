// The per-file records (state.txt) and the installed manifest (installed.txt).
#include "engine/engine.h"
#include "engine/signature.h"

namespace zv {

State Engine::loadState() {
  State state;
  std::string text;
  try {
    text = fm->readAll(statePath());
  } catch (...) {
    return state;  // missing or unreadable: every file is simply re-verified
  }
  if (!validUtf8(text)) return state;
  for (std::string_view line : splitLines(text)) {
    auto fields = splitAtSpaces(line, 3);
    if (fields.size() != 4) continue;
    Seen seen;
    if (!parseInt64(fields[1], seen.size) || !parseInt64(fields[2], seen.mtime)) continue;
    seen.hash = std::string(fields[0]);
    state.insert_or_assign(std::string(fields[3]), std::move(seen));
  }
  return state;
}

void Engine::saveState(const State& state) {
  makeZvDir();
  std::string text;
  for (const auto& [path, seen] : state) {
    // A path ending in CR would pair with the line feed after it into one
    // character: the record would swallow the next one when read back. Such a
    // file simply has no record and is hashed again by the next check.
    if (!path.empty() && path.back() == '\r') continue;
    text += seen.hash;
    text += ' ';
    text += std::to_string(seen.size);
    text += ' ';
    text += std::to_string(seen.mtime);
    text += ' ';
    text += path;
    text += '\n';
  }
  const std::string tmp = statePath() + ".tmp";
  // Replace whatever has that name instead of writing through it (a link
  // planted there would otherwise receive the records).
  try {
    fm->remove(tmp);
  } catch (...) {
  }
  fm->writeAll(tmp, text);
  // rename(2) replaces state.txt in one step, so the old records stay on disk
  // until the new ones take their place; deleting first would open a window
  // in which a crash loses every record.
  fm->rename(tmp, statePath());
}

std::optional<FileStat> Engine::stat(const std::string& path) {
  try {
    auto info = fm->lstat(path);
    if (!info) return std::nullopt;
    return FileStat{info->size, info->mtimeSec};
  } catch (...) {
    return std::nullopt;
  }
}

int64_t Engine::installedSequence() {
  try {
    const std::string path = installedPath();
    auto info = fm->lstat(path);
    if (!info || info->size > maxManifestBytes) return 0;
    return sequenceOf(fm->readAll(path));
  } catch (...) {
    return 0;
  }
}

std::shared_ptr<Manifest> Engine::installed() {
  try {
    const std::string path = installedPath();
    auto info = fm->lstat(path);
    if (!info || info->size > maxManifestBytes) return nullptr;
    std::string text = fm->readAll(path);
    if (text.size() > static_cast<size_t>(maxManifestBytes) || !validUtf8(text)) return nullptr;
    return parseShared(std::move(text));
  } catch (...) {
    return nullptr;
  }
}

// The file is read every time, but the same text is not parsed again while
// someone still holds its parse: an update run keeps the installed manifest
// it started with, its check reads it again, and when nothing changed the
// server sends that very text; three parses of a huge build would be most of
// the memory the run needs. Manifests are never changed once parsed, so
// sharing one is safe.
std::shared_ptr<Manifest> Engine::parseShared(std::string text) {
  {
    std::lock_guard<std::mutex> hold(manifestLock_);
    if (auto kept = manifestKept_.lock(); kept && kept->text == text) return kept;
  }
  auto m = Manifest::adopt(std::move(text));
  std::lock_guard<std::mutex> hold(manifestLock_);
  manifestKept_ = m;
  return m;
}

}  // namespace zv
