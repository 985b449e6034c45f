// The build manifest: text format, parser and path-safety rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct ChunkRef {
  std::string hash;    // SHA-256 of the plain chunk bytes, lower-case hex
  int64_t stored = 0;  // exact size of the object on the server
  bool gz = false;     // the object is a gzip member
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  FileEntry() = default;
  FileEntry(std::string path, int64_t size, std::string hash, bool exec)
      : path(std::move(path)), size(size), hash(std::move(hash)), exec(exec) {}
  std::string path;  // "/"-separated, relative, always safe
  int64_t size = 0;
  std::string hash;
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
  std::string text;  // the input, byte for byte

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
};

// Integer syntax of the manifest and state files: optional + or -, one or more
// ASCII digits, nothing else, within the signed 64-bit range.
bool parseInt64(std::string_view s, int64_t& out);

// Splits text into lines at line feeds, where a line feed right after a
// carriage return does not end a line; empty lines are dropped.
std::vector<std::string_view> splitLines(std::string_view text);

// Splits s at single space characters, at most maxSplits times, keeping empty
// fields; the last field is the rest of s. A space carrying a combining mark
// is not a separator.
std::vector<std::string_view> splitAtSpaces(std::string_view s, size_t maxSplits);

// End of the user-perceived character (grapheme cluster) that begins at pos
// (pos < s.size()); a byte that is not valid UTF-8 is a character of its own.
size_t nextCharacter(std::string_view s, size_t pos);

// Is this valid UTF-8?
bool validUtf8(std::string_view s);

}  // namespace zv
