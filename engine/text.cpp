// The text formats count user-perceived characters (grapheme clusters):
// "F\u0301 ..." has the key "F\u0301", not "F", and a space that carries a
// combining mark is not a separator. Bytes that are not valid UTF-8 each
// count as one character of their own.
#include "engine/text.h"

#include <utf8proc.h>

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

// In text of ASCII bytes only every byte is a character of its own, except
// CR LF: nothing there combines with a space or a line feed, so fields and
// lines can be cut at the bytes themselves.
bool asciiOnly(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::vector<std::string_view> splitAtSpaceRuns(std::string_view s) {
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

}  // namespace zv
