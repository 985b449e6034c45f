// Manifest parsing and writing, in the characters text.h counts.
#include "engine/manifest.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "engine/errors.h"
#include "engine/flat_index.h"
#include "engine/hash.h"
#include "engine/layout.h"
#include "engine/text.h"

namespace zv {

namespace {

bool checkedAdd(int64_t& sum, int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

}  // namespace

bool Manifest::safe(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // A NUL would cut the path short at the operating system ("..\0/x" -> "..").
  if (path.find('\0') != std::string_view::npos) return false;
  // Split at the byte "/", as the file system does: "../\u0301" must not pass
  // as a single piece just because the slash carries a combining mark.
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    // The engine's own state folder is never a game file; case-folded because
    // the default macOS volume does not tell ".zv" from ".ZV".
    if (first && layout::isZvDir(piece)) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The fields of a "C" value in text of ASCII bytes: runs of spaces are one
// separator; false unless there are exactly three.
bool chunkFields(std::string_view v, std::string_view (&out)[3]) {
  size_t n = 0;
  forEachAsciiField(v, [&](std::string_view f) {
    if (n < 3) out[n] = f;
    return ++n <= 3;
  });
  return n == 3;
}

}  // namespace

struct Manifest::Store {
  std::string text;
  std::deque<FileEntry> entries;  // deque: an entry never moves once made
  std::deque<std::string> kept;
};

Manifest::Store& Manifest::store() {
  if (!store_) store_ = std::make_shared<Store>();
  return *store_;
}

std::string_view Manifest::keep(std::string_view t) { return store().kept.emplace_back(t); }

FileEntry& Manifest::add(std::string_view path, int64_t size, std::string_view hash, bool exec) {
  Store& s = store();
  FileEntry& e = s.entries.emplace_back();
  e.path = keep(path);
  e.size = size;
  e.hash = keep(hash);
  e.exec = exec;
  files.push_back(std::shared_ptr<FileEntry>(store_, &e));
  return e;
}

std::shared_ptr<Manifest> Manifest::parse(std::string_view text) { return adopt(std::string(text)); }

// Reads a manifest's text into it line by line: each line split into its key
// and value, then handed to the reader of its key.
struct Manifest::Reader {
  Reader(Manifest& manifest, std::string owned) : m(manifest), store(manifest.store()) {
    store.text = std::move(owned);
    m.text = store.text;
    // In text of ASCII bytes only, every byte is a character of its own (CR
    // LF aside, which no field splitting meets), so lines are read at their
    // bytes.
    plain = asciiOnly(m.text);
    // Room for every file at once: growing as they come would move the list
    // and the index again and again, and need both twice on the way.
    const std::string_view text = m.text;
    size_t fileLines = text.starts_with("F ") ? 1 : 0;
    for (size_t at = text.find("\nF "); at != std::string_view::npos; at = text.find("\nF ", at + 3)) ++fileLines;
    // No file line is shorter than "F  0  a" and its line feed, whatever the
    // count says: a text of nothing but CR LF "F " would reserve far more.
    fileLines = std::min(fileLines, text.size() / 8);
    paths.reserve(fileLines);
    m.files.reserve(fileLines);
  }

  void line(std::string_view line) {
    const bool bytes = plain || asciiOnly(line);
    std::string_view key, value;
    if (!split(line, bytes, key, value)) return;
    switch (key[0]) {
      case 'V': m.version = std::string(value); break;
      case 'T': m.title = std::string(value); break;
      case 'R': m.run = std::string(value); break;
      case 'K':
        if (!parseInt64(value, m.chunk)) m.chunk = 0;
        break;
      case 'S': totals(value); break;
      case 'F': file(value, bytes); break;
      case 'C': chunk(value, bytes); break;
      default: break;
    }
  }

  // A key of one character, a space, and the value; false for other lines.
  static bool split(std::string_view line, bool bytes, std::string_view& key, std::string_view& value) {
    if (bytes) {
      if (line.size() < 2 || line[1] != ' ') return false;
      key = line.substr(0, 1);
      value = line.substr(2);
      return true;
    }
    size_t keyEnd = nextCharacter(line, 0);
    if (keyEnd >= line.size()) return false;  // fewer than two characters
    size_t spaceEnd = nextCharacter(line, keyEnd);
    if (!isSpaceChar(line, keyEnd, spaceEnd)) return false;
    key = line.substr(0, keyEnd);
    value = line.substr(spaceEnd);
    return key.size() == 1;  // a key with combining marks is another key
  }

  void totals(std::string_view value) {
    auto fields = splitAtSpaceRuns(value);
    if (fields.size() < 2) return;
    if (!parseInt64(fields[0], m.size)) m.size = 0;
    if (!parseInt64(fields[1], m.packed)) m.packed = 0;
  }

  void file(std::string_view value, bool bytes) {
    std::string_view f[4];
    if (!splitInFour(value, bytes, f)) throw LauncherError::badManifest();
    int64_t size = 0;
    if (!parseInt64(f[1], size)) throw LauncherError::badManifest();
    if (!safe(f[3])) throw LauncherError::badManifest();
    // The file's hash is what a state record vouches for once it is
    // installed: one that no digest can equal (an empty field) would be
    // trusted by the quick check and replaced by every deep one.
    if (!validHash(f[2])) throw LauncherError::badManifest();
    FileEntry& e = store.entries.emplace_back();
    e.path = f[3];
    e.size = size;
    e.hash = f[2];
    e.exec = f[0] == "1";
    // Two entries for one path would each be installed over the other, run
    // after run; the consumers rely on one entry per file.
    const auto n = static_cast<uint32_t>(store.entries.size() - 1);
    if (paths.insert(n, [this](uint32_t k) { return store.entries[k].path; }) != n)
      throw LauncherError::badManifest();
    m.files.push_back(std::shared_ptr<FileEntry>(m.store_, &e));
    current = &e;
  }

  void chunk(std::string_view value, bool bytes) {
    std::string_view f[3];
    if (bytes) {
      if (!chunkFields(value, f)) throw LauncherError::badManifest();
    } else {
      auto fields = splitAtSpaceRuns(value);
      if (fields.size() != 3) throw LauncherError::badManifest();
      for (int k = 0; k < 3; ++k) f[k] = fields[k];
    }
    int64_t stored = 0;
    if (!parseInt64(f[1], stored)) throw LauncherError::badManifest();
    if (!current) throw LauncherError::badManifest();
    current->chunks.push_back(ChunkRef{f[0], stored, codecOfFlag(f[2])});
  }

  Manifest& m;
  Store& store;
  bool plain = false;
  FileEntry* current = nullptr;
  FlatIndex paths;
};

namespace {

// A manifest without an S line: its size and the bytes of its distinct
// objects, summed from its records.
void deriveTotals(Manifest& m) {
  int64_t packed = 0, size = 0;
  size_t chunks = 0;
  for (const auto& f : m.files) chunks += f->chunks.size();
  std::vector<std::string_view> distinct;
  distinct.reserve(chunks);
  FlatIndex seen;
  seen.reserve(chunks);
  auto hashOf = [&](uint32_t n) { return distinct[n]; };
  for (const auto& f : m.files) {
    if (!checkedAdd(size, f->size)) throw LauncherError::badManifest();
    for (const auto& c : f->chunks) {
      distinct.push_back(c.hash);
      const auto n = static_cast<uint32_t>(distinct.size() - 1);
      if (seen.insert(n, hashOf) != n) {
        distinct.pop_back();
        continue;
      }
      if (!checkedAdd(packed, c.stored)) throw LauncherError::badManifest();
    }
  }
  m.packed = packed;
  m.size = size;
}

}  // namespace

std::shared_ptr<Manifest> Manifest::adopt(std::string owned) {
  auto m = std::make_shared<Manifest>();
  Reader reader(*m, std::move(owned));
  forEachLine(m->text, [&](std::string_view line) { reader.line(line); });
  if (m->chunk < 1 || m->run.empty() || !safe(m->run) || m->files.empty())
    throw LauncherError::badManifest();
  if (m->packed == 0) deriveTotals(*m);
  return m;
}

std::string Manifest::write() const {
  std::string t;
  auto number = [&t](int64_t v) { t += std::to_string(v); };
  t += "V " + version + "\nT " + title + "\nR " + run + "\nK ";
  number(chunk);
  t += "\nS ";
  number(size);
  t += ' ';
  number(packed);
  t += '\n';
  for (const auto& f : files) {
    t += f->exec ? "F 1 " : "F 0 ";
    number(f->size);
    t += ' ';
    t += f->hash;
    t += ' ';
    t += f->path;
    t += '\n';
    for (const auto& c : f->chunks) {
      t += "C ";
      t += c.hash;
      t += ' ';
      number(c.stored);
      t += ' ';
      t += codecRow(c.codec).flag;
      t += '\n';
    }
  }
  return t;
}

}  // namespace zv
