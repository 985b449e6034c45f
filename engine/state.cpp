// The per-file records (state.txt) and the installed manifest (installed.txt).
#include "engine/engine.h"
#include "engine/signature.h"
#include "engine/text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zv {

State::State(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {
  const std::string_view all = *text_;
  const bool plain = asciiOnly(all);
  const auto lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
  records_.reserve(lines);
  index_.reserve(lines);
  // A record is the hash, size and time, then the path (the rest of the line).
  forEachLine(all, [&](std::string_view line) {
    std::string_view f[4];
    if (!splitInFour(line, plain || asciiOnly(line), f)) return;
    Seen seen;
    if (!parseInt64(f[1], seen.size) || !parseInt64(f[2], seen.mtime)) return;
    seen.hash = f[0];
    put(f[3], seen, false);
  });
}

State::State(std::initializer_list<std::pair<std::string_view, Seen>> records) {
  for (const auto& [path, seen] : records) set(path, seen);
}

State::State(const State& other) { *this = other; }

State& State::operator=(const State& other) {
  if (this == &other) return *this;
  State fresh;
  other.forEach([&](std::string_view path, const Seen& seen) { fresh.set(path, seen); });
  return *this = std::move(fresh);
}

State::State(State&& other) noexcept { *this = std::move(other); }

State& State::operator=(State&& other) noexcept {
  if (this == &other) return *this;
  text_ = std::move(other.text_);
  blocks_ = std::move(other.blocks_);
  free_ = std::exchange(other.free_, nullptr);
  left_ = std::exchange(other.left_, 0);
  records_ = std::move(other.records_);
  index_ = std::move(other.index_);
  live_ = std::exchange(other.live_, 0);
  ordered_ = std::exchange(other.ordered_, true);
  other.blocks_.clear();
  other.records_.clear();
  other.index_ = FlatIndex();
  return *this;
}

std::string_view State::copy(std::string_view s) {
  if (s.empty()) return {};
  if (left_ < s.size()) {
    const size_t n = std::max<size_t>(s.size(), 64 * 1024);
    blocks_.push_back(std::make_unique<char[]>(n));
    free_ = blocks_.back().get();
    left_ = n;
  }
  std::memcpy(free_, s.data(), s.size());
  const std::string_view kept(free_, s.size());
  free_ += s.size();
  left_ -= s.size();
  return kept;
}

void State::put(std::string_view path, const Seen& seen, bool copying) {
  auto pathOf = [this](uint32_t n) { return records_[n].path; };
  const uint32_t found = index_.find(path, pathOf);
  if (found != FlatIndex::none) {
    Record& r = records_[found];
    std::string_view hash = seen.hash;
    // A copy only of a hash that differs: setting a record again with its
    // own hash (the usual refresh of size and time) adds nothing.
    if (copying) hash = hash == r.seen.hash ? r.seen.hash : copy(hash);
    r.seen = Seen{hash, seen.size, seen.mtime};
    if (!r.live) ++live_;
    r.live = true;
    return;
  }
  Record r{copying ? copy(path) : path, seen, true};
  if (copying) r.seen.hash = copy(seen.hash);
  if (!records_.empty() && !(records_.back().path < r.path)) ordered_ = false;
  records_.push_back(r);
  index_.insert(static_cast<uint32_t>(records_.size() - 1), pathOf);
  ++live_;
}

const Seen* State::find(std::string_view path) const {
  const uint32_t n = index_.find(path, [this](uint32_t k) { return records_[k].path; });
  if (n == FlatIndex::none || !records_[n].live) return nullptr;
  return &records_[n].seen;
}

const Seen& State::at(std::string_view path) const {
  const Seen* seen = find(path);
  if (!seen) throw std::out_of_range("no record of " + std::string(path));
  return *seen;
}

void State::set(std::string_view path, const Seen& seen) { put(path, seen, true); }

void State::erase(std::string_view path) {
  const uint32_t n = index_.find(path, [this](uint32_t k) { return records_[k].path; });
  if (n == FlatIndex::none || !records_[n].live) return;
  records_[n].live = false;
  --live_;
}

void State::forEach(const std::function<void(std::string_view, const Seen&)>& fn) const {
  if (ordered_) {
    for (const Record& r : records_)
      if (r.live) fn(r.path, r.seen);
    return;
  }
  std::vector<uint32_t> order;
  order.reserve(live_);
  for (uint32_t n = 0; n < records_.size(); ++n)
    if (records_[n].live) order.push_back(n);
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return records_[a].path < records_[b].path; });
  for (uint32_t n : order) fn(records_[n].path, records_[n].seen);
}

bool State::operator==(const State& other) const {
  if (live_ != other.live_) return false;
  for (const Record& r : records_) {
    if (!r.live) continue;
    const Seen* o = other.find(r.path);
    if (!o || !(*o == r.seen)) return false;
  }
  return true;
}

State Engine::loadState() {
  std::string text;
  try {
    text = fm->readAll(statePath());
  } catch (...) {
    return State();  // missing or unreadable: every file is simply re-verified
  }
  if (!validUtf8(text)) return State();
  return State(std::move(text));
}

void Engine::saveState(const State& state) {
  makeZvDir();
  std::string text;
  state.forEach([&](std::string_view path, const Seen& seen) {
    // A path ending in CR would pair with the line feed after it into one
    // character: the record would swallow the next one when read back. Such a
    // file simply has no record and is hashed again by the next check.
    if (!path.empty() && path.back() == '\r') return;
    text += seen.hash;
    text += ' ';
    text += std::to_string(seen.size);
    text += ' ';
    text += std::to_string(seen.mtime);
    text += ' ';
    text += path;
    text += '\n';
  });
  const std::string tmp = statePath() + std::string(layout::stateTmpSuffix);
  // Replace whatever has that name instead of writing through it (a link
  // planted there would otherwise receive the records).
  try {
    fm->remove(tmp);
  } catch (...) {
  }
  // The records reach the disk before their name does: renamed first, a
  // power cut can leave a state.txt that is empty or cut short. The caller
  // flushes the folder once its records are all renamed.
  {
    auto f = fm->open(tmp, FileSystem::Open::replace);
    f->write(text.data(), text.size());
    f->dataSync();
    f->close();
  }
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
    if (auto kept = keptIfInstalled(path, *info)) return sequenceOf(kept->text);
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
    if (auto kept = keptIfInstalled(path, *info)) return kept;
    std::string text = fm->readAll(path);
    if (text.size() > static_cast<size_t>(maxManifestBytes) || !validUtf8(text)) return nullptr;
    return parseShared(std::move(text));
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<Manifest> Engine::keptIfInstalled(const std::string& path, const FileInfo& info) {
  std::shared_ptr<Manifest> kept;
  {
    std::lock_guard<std::mutex> hold(manifestLock_);
    kept = manifestKept_.lock();
  }
  if (kept && info.size == static_cast<int64_t>(kept->text.size()) && fm->holds(path, kept->text)) return kept;
  return nullptr;
}

// The file is read every time (compared block by block with the kept text
// before anything is read into memory), but the same text is not parsed
// again while someone still holds its parse: an update run keeps the installed manifest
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
