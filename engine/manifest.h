// The build manifest: text format, parser and path-safety rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The text fields of the parsed records are views: into the manifest's text
// for a parsed manifest, into copies the manifest keeps for one built by
// hand. The records live in storage that every `files` pointer shares, so an
// entry stays valid as long as anyone holds it. A huge build is mostly these
// records, and a view costs no allocation of its own.
struct ChunkRef {
  std::string_view hash;  // SHA-256 of the plain chunk bytes, lower-case hex
  int64_t stored = 0;     // exact size of the object on the server
  bool gz = false;        // the object is a gzip member
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string_view path;  // "/"-separated, relative, always safe
  int64_t size = 0;
  std::string_view hash;
  bool exec = false;
  std::vector<ChunkRef> chunks;
};

// Manifests above this size are refused before they are read into memory.
inline constexpr int64_t maxManifestBytes = 256ll << 20;

struct Manifest {
  std::string version;
  std::string title;
  std::string run;
  int64_t chunk = 0;
  int64_t size = 0;
  int64_t packed = 0;
  std::vector<std::shared_ptr<FileEntry>> files;
  std::string_view text;  // the input, byte for byte

  // For a manifest built by hand: a new entry at the end of `files`, with
  // copies of path and hash, and a copy of any other text its records name
  // (a chunk's hash), kept as long as the entries.
  FileEntry& add(std::string_view path, int64_t size, std::string_view hash, bool exec);
  std::string_view keep(std::string_view text);

  // Throws LauncherError::badManifest on any malformed input, nothing else.
  static std::shared_ptr<Manifest> parse(std::string_view text);
  // The same, keeping `text` itself as the manifest's text instead of a copy.
  static std::shared_ptr<Manifest> adopt(std::string text);
  // The manifest as text (`text` is not used): V, T, R, K and S lines, then
  // each file's F line followed by its C lines. Values go out as they stand;
  // parse() reads them back unless they break its grammar (a line feed, a
  // leading combining mark), which the writer of the values has to rule out.
  std::string write() const;
  static bool safe(std::string_view path);

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  Store& store();
};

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

}  // namespace zv
