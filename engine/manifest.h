// The build manifest: text format, parser and path-safety rule (the text
// helpers it is read with: text.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec.h"

namespace zv {

// The text fields of the parsed records are views: into the manifest's text
// for a parsed manifest, into copies the manifest keeps for one built by
// hand. The records live in storage that every `files` pointer shares, so an
// entry stays valid as long as anyone holds it. A huge build is mostly these
// records, and a view costs no allocation of its own.
struct ChunkRef {
  std::string_view hash;  // SHA-256 of the plain chunk bytes, lower-case hex
  int64_t stored = 0;          // exact size of the object on the server
  Codec codec = Codec::plain;  // how the object is stored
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
  struct Reader;
  std::shared_ptr<Store> store_;
  Store& store();
};

}  // namespace zv
