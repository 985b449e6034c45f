/*
 * Works out the number for the next release and records the one taken. nextSequence only reads, so
 * asking twice with nothing stored in between gives the same number twice. A caller therefore
 * passes the number on to saveSequence, which replaces the file that the next call starts from.
 */
#include "tools/publish/sequence.h"

#include <optional>

#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "engine/text.h"
#include "tools/publish/files.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/publish.h"

namespace zv::publish {

namespace {

// The whole of a regular file (links not followed), nothing when it is missing.
std::optional<std::string> readSmall(const std::string& path, int64_t limit) {
  // lstat describes a link itself, so a link fails the type test below instead of being followed.
  const auto info = onTree("inspect", path, [&] { return files().lstat(path); });
  if (!info) return std::nullopt;
  if (info->type != FileInfo::Type::file) throw PublishError("not a regular file: " + printable(path));
  if (info->size > limit) throw PublishError("too large: " + printable(path));
  auto f = onTree("open", path, [&] { return files().open(path, FileSystem::Open::read); });
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t n = onTree("read", path, [&] { return f->read(buf, sizeof buf); });
    if (n == 0) break;
    out.append(buf, n);
    // Counted again while reading, since the file may have grown after lstat; exactly `limit`
    // bytes still pass.
    if (static_cast<int64_t>(out.size()) > limit) throw PublishError("too large: " + printable(path));
  }
  return out;
}

}  // namespace

int64_t nextSequence(const std::string& outDir) {
  int64_t last = 0;
  const std::string seqPath = joinPath(outDir, layout::sequenceFile);
  if (auto text = readSmall(seqPath, 64)) {
    std::string_view digits = *text;
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    // An empty file is an error, while a missing one leaves `last` at 0. The first character must
    // be a digit, so "+5" is refused whatever parseInt64 makes of it.
    if (!parseInt64(digits, last) || last < 0 || digits.empty() || digits[0] < '0' || digits[0] > '9')
      throw PublishError("the release sequence file holds no number: " + printable(seqPath));
  }
  // With 7 saved and 9 in the manifest the result is 10, so a stale sequence file cannot cause a
  // number to be reused.
  if (auto manifest = readSmall(joinPath(outDir, layout::manifestFile), maxManifestBytes))
    last = std::max(last, sequenceOf(*manifest));
  if (last == INT64_MAX) throw PublishError("the release sequence cannot go higher");
  return last + 1;
}

void saveSequence(const std::string& outDir, int64_t sequence) {
  const std::string path = joinPath(outDir, layout::sequenceFile);
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string tmp = dir + "/.sequence.tmp";
  const std::string text = std::to_string(sequence) + "\n";
  onTree("create folder", dir, [&] { files().mkdirs(dir, folderMode); });
  removeFile(tmp);  // whatever an earlier run left there, a link included
  {
    auto f = onTree("create", tmp, [&] { return files().open(tmp, FileSystem::Open::replace, fileMode); });
    onTree("write", tmp, [&] { f->write(text.data(), text.size()); });
    // Flushed before the rename, so a crash cannot leave the final name on a half-written number.
    onTree("flush", tmp, [&] { f->sync(); });
    onTree("write", tmp, [&] { f->close(); });
  }
  onTree("rename", tmp, [&] { files().rename(tmp, path); });
  syncFolder(dir);
}

}  // namespace zv::publish
