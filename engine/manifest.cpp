// Manifest parsing and writing. The format counts user-perceived characters (grapheme
// clusters): "F\u0301 ..." has the key "F\u0301", not "F", and a space that
// carries a combining mark is not a separator. Bytes that are not valid UTF-8
// each count as one character of their own.
#include "engine/manifest.h"

#include <utf8proc.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "engine/errors.h"
#include "engine/flat_index.h"
#include "engine/hash.h"

namespace zv {

namespace {

// Decodes the code point at pos; an invalid sequence yields -1 and one byte.
inline int32_t decode(std::string_view s, size_t pos, size_t& len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0 || cp < 0) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(n);
  return cp;
}

}  // namespace

size_t nextCharacter(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    if (pos + 1 >= s.size()) return pos + 1;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (b0 == '\r' && b1 == '\n') return pos + 2;
    // Two ASCII code points always have a boundary between them, except CR LF.
    if (b1 < 0x80) return pos + 1;
  }
  size_t len = 0;
  int32_t c1 = decode(s, pos, len);
  size_t end = pos + len;
  if (c1 < 0) return end;
  // The start of a character is a boundary, so segmentation may start afresh.
  utf8proc_int32_t state = 0;
  while (end < s.size()) {
    int32_t c2 = decode(s, end, len);
    if (c2 < 0 || utf8proc_grapheme_break_stateful(c1, c2, &state)) break;
    end += len;
    c1 = c2;
  }
  return end;
}

namespace {

inline bool isSpaceChar(std::string_view s, size_t pos, size_t end) {
  return end == pos + 1 && s[pos] == ' ';
}

}  // namespace

// In text of ASCII bytes only every byte is a character of its own, except
// CR LF: nothing there combines with a space or a line feed, so fields and
// lines can be cut at the bytes themselves.
bool asciiOnly(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

namespace {

// Calls fn with each field of ASCII text, runs of spaces counting as one
// separator, until fn returns false.
template <class Fn>
void forEachAsciiField(std::string_view s, Fn&& fn) {
  size_t start = 0;
  while (start < s.size()) {
    size_t space = s.find(' ', start);
    if (space == std::string_view::npos) space = s.size();
    if (space > start && !fn(s.substr(start, space - start))) return;
    start = space + 1;
  }
}

// Fields separated by space characters, runs of spaces counting as one.
std::vector<std::string_view> splitDropEmpty(std::string_view s) {
  std::vector<std::string_view> fields;
  if (asciiOnly(s)) {
    forEachAsciiField(s, [&](std::string_view f) {
      fields.push_back(f);
      return true;
    });
    return fields;
  }
  size_t start = 0, pos = 0;
  while (pos < s.size()) {
    size_t end = nextCharacter(s, pos);
    if (isSpaceChar(s, pos, end)) {
      if (pos > start) fields.push_back(s.substr(start, pos - start));
      start = end;
    }
    pos = end;
  }
  if (s.size() > start) fields.push_back(s.substr(start));
  return fields;
}

bool checkedAdd(int64_t& sum, int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

}  // namespace

bool parseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return false;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> splitAtSpaces(std::string_view s, size_t maxSplits) {
  std::vector<std::string_view> fields;
  if (asciiOnly(s)) {
    size_t start = 0;
    while (fields.size() < maxSplits) {
      size_t space = s.find(' ', start);
      if (space == std::string_view::npos) break;
      fields.push_back(s.substr(start, space - start));
      start = space + 1;
    }
    fields.push_back(s.substr(start));
    return fields;
  }
  size_t start = 0, pos = 0;
  while (pos < s.size() && fields.size() < maxSplits) {
    size_t end = nextCharacter(s, pos);
    if (isSpaceChar(s, pos, end)) {
      fields.push_back(s.substr(start, pos - start));
      start = end;
    }
    pos = end;
  }
  fields.push_back(s.substr(start));
  return fields;
}

bool validUtf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t len = 0;
    if (decode(s, pos, len) < 0) return false;
    pos += len;
  }
  return true;
}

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
    if (first && piece.size() == 3 && piece[0] == '.' && (piece[1] | 0x20) == 'z' &&
        (piece[2] | 0x20) == 'v')
      return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool splitInFour(std::string_view s, bool plain, std::string_view (&out)[4]) {
  if (!plain) {
    auto fields = splitAtSpaces(s, 3);
    if (fields.size() < 4) return false;
    for (int k = 0; k < 4; ++k) out[k] = fields[k];
    return true;
  }
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t space = s.find(' ', start);
    if (space == std::string_view::npos) return false;
    out[k] = s.substr(start, space - start);
    start = space + 1;
  }
  out[3] = s.substr(start);
  return true;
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

std::shared_ptr<Manifest> Manifest::adopt(std::string owned) {
  auto m = std::make_shared<Manifest>();
  Store& store = m->store();
  store.text = std::move(owned);
  m->text = store.text;
  const std::string_view text = m->text;
  // In text of ASCII bytes only, every byte is a character of its own (CR LF
  // aside, which no field splitting meets), so lines are read at their bytes.
  const bool plain = asciiOnly(text);
  FileEntry* current = nullptr;
  // Two entries for one path would each be installed over the other, run
  // after run; the consumers rely on one entry per file.
  FlatIndex paths;
  auto pathOf = [&](uint32_t n) { return store.entries[n].path; };
  // Room for every file at once: growing as they come would move the list
  // and the index again and again, and need both twice on the way.
  size_t fileLines = text.starts_with("F ") ? 1 : 0;
  for (size_t at = text.find("\nF "); at != std::string_view::npos; at = text.find("\nF ", at + 3)) ++fileLines;
  // No file line is shorter than "F  0  a" and its line feed, whatever the
  // count says: a text of nothing but CR LF "F " would reserve far more.
  fileLines = std::min(fileLines, text.size() / 8);
  paths.reserve(fileLines);
  m->files.reserve(fileLines);

  forEachLine(text, [&](std::string_view line) {
    const bool bytes = plain || asciiOnly(line);
    std::string_view key, value;
    if (bytes) {
      if (line.size() < 2 || line[1] != ' ') return;
      key = line.substr(0, 1);
      value = line.substr(2);
    } else {
      size_t keyEnd = nextCharacter(line, 0);
      if (keyEnd >= line.size()) return;  // fewer than two characters
      size_t spaceEnd = nextCharacter(line, keyEnd);
      if (!isSpaceChar(line, keyEnd, spaceEnd)) return;
      key = line.substr(0, keyEnd);
      value = line.substr(spaceEnd);
      if (key.size() != 1) return;  // a key with combining marks is another key
    }

    switch (key[0]) {
      case 'V': m->version = std::string(value); break;
      case 'T': m->title = std::string(value); break;
      case 'R': m->run = std::string(value); break;
      case 'K':
        if (!parseInt64(value, m->chunk)) m->chunk = 0;
        break;
      case 'S': {
        auto fields = splitDropEmpty(value);
        if (fields.size() < 2) break;
        if (!parseInt64(fields[0], m->size)) m->size = 0;
        if (!parseInt64(fields[1], m->packed)) m->packed = 0;
        break;
      }
      case 'F': {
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
        const auto n = static_cast<uint32_t>(store.entries.size() - 1);
        if (paths.insert(n, pathOf) != n) throw LauncherError::badManifest();
        m->files.push_back(std::shared_ptr<FileEntry>(m->store_, &e));
        current = &e;
        break;
      }
      case 'C': {
        std::string_view f[3];
        if (bytes) {
          if (!chunkFields(value, f)) throw LauncherError::badManifest();
        } else {
          auto fields = splitDropEmpty(value);
          if (fields.size() != 3) throw LauncherError::badManifest();
          for (int k = 0; k < 3; ++k) f[k] = fields[k];
        }
        int64_t stored = 0;
        if (!parseInt64(f[1], stored)) throw LauncherError::badManifest();
        if (!current) throw LauncherError::badManifest();
        current->chunks.push_back(ChunkRef{f[0], stored, f[2] == "1"});
        break;
      }
      default: break;
    }
  });

  if (m->chunk < 1 || m->run.empty() || !safe(m->run) || m->files.empty())
    throw LauncherError::badManifest();

  if (m->packed == 0) {
    int64_t packed = 0, size = 0;
    size_t chunks = 0;
    for (const auto& f : m->files) chunks += f->chunks.size();
    std::vector<std::string_view> distinct;
    distinct.reserve(chunks);
    FlatIndex seen;
    seen.reserve(chunks);
    auto hashOf = [&](uint32_t n) { return distinct[n]; };
    for (const auto& f : m->files) {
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
    m->packed = packed;
    m->size = size;
  }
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
      t += c.gz ? " 1\n" : " 0\n";
    }
  }
  return t;
}

}  // namespace zv
