// zelvanor-publish diff A B: what an update from release A to release B changes.
#include <sys/stat.h>

#include <cstdio>

#include "engine/errors.h"
#include "engine/fm.h"
#include "engine/layout.h"
#include "tools/publish/cmd/commands.h"
#include "tools/publish/diff.h"
#include "tools/publish/out_tree.h"

namespace zv::publish {

namespace {

constexpr std::string_view forms[] = {"diff A B"};

constexpr std::string_view help =
    "  Lists the files an update from release A to release B adds (+), changes (~) and removes\n"
    "  (-), then how many objects it downloads and their bytes. A and B are manifest files (a\n"
    "  kept one: OUT_DIR/channels/mac/history/<sequence>-<version>.txt) or output folders (their\n"
    "  current manifest).\n";

// Takes a manifest file or an output folder. When stat fails, the path is treated as a file, and
// the read below then reports it missing. Both failures come out as PublishError with the path
// that was really tried, which for a folder includes the manifest's own name.
std::shared_ptr<Manifest> manifestAt(const std::string& where) {
  std::string file = where;
  struct stat st {};
  if (::stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file = joinPath(where, layout::manifestFile);
  const auto text = readTreeFile(file, maxManifestBytes);
  if (!text) throw PublishError("no manifest at " + printable(file));
  // A parse error alone wouldn't say which of the two releases is broken, so it is replaced by one
  // that names the file.
  try {
    return Manifest::parse(*text);
  } catch (const LauncherError&) {
    throw PublishError(printable(file) + " does not read as a manifest");
  }
}

int run(const ParsedArgs& args, const std::atomic<bool>*) {
  const DiffArgs a = readDiffArgs(args);
  // Both manifests are loaded before the first line is printed, so an unreadable B leaves no
  // half-finished list behind.
  const auto older = manifestAt(a.older);
  const auto newer = manifestAt(a.newer);
  const ReleaseDiff d = diffReleases(*older, *newer);
  for (const auto& p : d.added) std::printf("+ %s\n", printable(p).c_str());
  for (const auto& p : d.changed) std::printf("~ %s\n", printable(p).c_str());
  for (const auto& p : d.removed) std::printf("- %s\n", printable(p).c_str());
  std::printf("zelvanor-publish: %s to %s: %s\n", printable(older->version).c_str(), printable(newer->version).c_str(),
              summaryLine(d).c_str());
  return 0;
}

}  // namespace

DiffArgs readDiffArgs(const ParsedArgs& args) {
  // The indexing below relies on positionals() to refuse a command line without exactly two
  // releases.
  const auto& p = positionals(args, 2, "diff expects two releases, A and B");
  return {p[0], p[1]};
}

const Subcommand& diffSubcommand() {
  static const Subcommand command{"diff", forms, help, {}, run};
  return command;
}

}  // namespace zv::publish
