// Reading the project's text formats (manifest, state, records): integers,
// lines and space-separated fields, counted in user-perceived characters
// (grapheme clusters) where the text is not plain ASCII; and the saturating
// sum its sizes are added up with.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Integer syntax of the manifest and state files: optional + or -, one or more
// ASCII digits, nothing else, within the signed 64-bit range.
bool parseInt64(std::string_view s, int64_t& out);

// Splits text into lines at line feeds, where a line feed right after a
// carriage return does not end a line; empty lines are dropped.
std::vector<std::string_view> splitLines(std::string_view text);

// Calls fn with each line splitLines would give, without making the list.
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

// Splits s at single space characters, at most maxSplits times, keeping empty
// fields; the last field is the rest of s. A space carrying a combining mark
// is not a separator.
std::vector<std::string_view> splitAtSpaces(std::string_view s, size_t maxSplits);
// splitAtSpaces(s, 3) into four fields without a vector (for the lines of
// huge files); false when s has fewer than four. `ascii`: s is known to hold
// ASCII bytes only, so it is cut at its bytes.
bool splitInFour(std::string_view s, bool ascii, std::string_view (&out)[4]);
// Whether every byte of s is ASCII.
bool asciiOnly(std::string_view s);

// End of the user-perceived character (grapheme cluster) that begins at pos
// (pos < s.size()); a byte that is not valid UTF-8 is a character of its own.
size_t nextCharacter(std::string_view s, size_t pos);

// Is this valid UTF-8?
bool validUtf8(std::string_view s);

// Whether the character [pos, end) of s is a plain space (a space carrying a
// combining mark is a character of its own, not a separator).
inline bool isSpaceChar(std::string_view s, size_t pos, size_t end) { return end == pos + 1 && s[pos] == ' '; }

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
std::vector<std::string_view> splitAtSpaceRuns(std::string_view s);

// a + b, or the nearest end of the 64-bit range where the sum leaves it
// (sizes from a server may add up past it).
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace zv
