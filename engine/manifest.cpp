// Manifest parsing and writing. The format counts user-perceived characters (grapheme
// clusters): "F\u0301 ..." has the key "F\u0301", not "F", and a space that
// carries a combining mark is not a separator. Bytes that are not valid UTF-8
// each count as one character of their own.
#include "engine/manifest.h"

#include <utf8proc.h>

#include <limits>
#include <unordered_set>

#include "engine/errors.h"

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

// In text of ASCII bytes only every byte is a character of its own, except
// CR LF: nothing there combines with a space or a line feed, so fields and
// lines can be cut at the bytes themselves.
bool ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Fields separated by space characters, runs of spaces counting as one.
std::vector<std::string_view> splitDropEmpty(std::string_view s) {
  std::vector<std::string_view> fields;
  if (ascii(s)) {
    size_t start = 0;
    while (start < s.size()) {
      size_t space = s.find(' ', start);
      if (space == std::string_view::npos) space = s.size();
      if (space > start) fields.push_back(s.substr(start, space - start));
      start = space + 1;
    }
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

namespace {

// A line feed byte is always a character of its own (no UTF-8 sequence holds
// one, and nothing combines with it) unless a carriage return comes right
// before it: then the two are one character.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
    if (lf > 0 && text[lf - 1] == '\r') continue;
    if (lf > start) fn(text.substr(start, lf - start));
    start = pos;
  }
  if (text.size() > start) fn(text.substr(start));
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> splitAtSpaces(std::string_view s, size_t maxSplits) {
  std::vector<std::string_view> fields;
  if (ascii(s)) {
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

std::shared_ptr<Manifest> Manifest::parse(std::string_view text) { return adopt(std::string(text)); }

std::shared_ptr<Manifest> Manifest::adopt(std::string owned) {
  auto m = std::make_shared<Manifest>();
  m->text = std::move(owned);
  const std::string_view text = m->text;
  std::shared_ptr<FileEntry> current;
  // Two entries for one path would each be installed over the other, run
  // after run; the consumers rely on one entry per file.
  std::unordered_set<std::string_view> paths;

  forEachLine(text, [&](std::string_view line) {
    size_t keyEnd = nextCharacter(line, 0);
    if (keyEnd >= line.size()) return;  // fewer than two characters
    size_t spaceEnd = nextCharacter(line, keyEnd);
    if (!isSpaceChar(line, keyEnd, spaceEnd)) return;
    std::string_view key = line.substr(0, keyEnd);
    std::string_view value = line.substr(spaceEnd);
    if (key.size() != 1) return;  // a key with combining marks is another key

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
        auto fields = splitAtSpaces(value, 3);
        if (fields.size() < 4) throw LauncherError::badManifest();
        int64_t size = 0;
        if (!parseInt64(fields[1], size)) throw LauncherError::badManifest();
        if (!safe(fields[3])) throw LauncherError::badManifest();
        if (!paths.insert(fields[3]).second) throw LauncherError::badManifest();
        current = std::make_shared<FileEntry>(std::string(fields[3]), size, std::string(fields[2]),
                                              fields[0] == "1");
        m->files.push_back(current);
        break;
      }
      case 'C': {
        auto fields = splitDropEmpty(value);
        if (fields.size() != 3) throw LauncherError::badManifest();
        int64_t stored = 0;
        if (!parseInt64(fields[1], stored)) throw LauncherError::badManifest();
        if (!current) throw LauncherError::badManifest();
        current->chunks.push_back(ChunkRef{std::string(fields[0]), stored, fields[2] == "1"});
        break;
      }
      default: break;
    }
  });

  if (m->chunk < 1 || m->run.empty() || !safe(m->run) || m->files.empty())
    throw LauncherError::badManifest();

  if (m->packed == 0) {
    int64_t packed = 0, size = 0;
    std::unordered_set<std::string_view> seen;
    for (const auto& f : m->files) {
      if (!checkedAdd(size, f->size)) throw LauncherError::badManifest();
      for (const auto& c : f->chunks) {
        if (!seen.insert(c.hash).second) continue;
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
