// zelvanor-publish upload OUT_DIR DEST: the tree sent to where players download.
#include <cstdio>

#include "tools/publish/cmd/commands.h"
#include "tools/publish/cmd/progress_view.h"

namespace zv::publish {

namespace {

constexpr std::string_view forms[] = {"upload [--prune] [--dry-run] [--check] [--force] OUT_DIR DEST"};

constexpr std::string_view help =
    "  Copies the tree to DEST, any rclone remote path (remote:bucket/path, a WebDAV or SFTP\n"
    "  remote, a local folder), through rclone: first the objects DEST lacks, then the history,\n"
    "  then the manifest, so DEST serves a complete release at every moment; run it again after\n"
    "  an interruption. Objects go with Cache-Control: public, max-age=31536000, immutable, the\n"
    "  manifest with Cache-Control: no-cache, both as application/octet-stream, where the\n"
    "  backend takes headers. --prune then deletes at DEST the history entries and objects\n"
    "  OUT_DIR no longer has (after a local prune). rclone reads its remotes from its own\n"
    "  configuration (RCLONE_CONFIG names another file). --dry-run lists DEST and says what\n"
    "  would be sent and deleted, sending and deleting nothing.\n"
    "  Nothing is sent when an object in OUT_DIR has another size than its manifest says, or\n"
    "  when DEST serves a newer release than OUT_DIR's or another one under its number (players\n"
    "  would refuse it, or never take OUT_DIR's); --force uploads it anyway. --check also reads\n"
    "  every object of OUT_DIR, refusing one that does not hold the chunk its name promises, and\n"
    "  those DEST has, sending again each one whose bytes differ.\n";

// None of these takes a value, so splitArgs refuses "--prune=yes", and in "--prune OUT_DIR" the
// folder stays a positional word.
constexpr OptionSpec options[] = {{"--prune", false}, {"--dry-run", false}, {"--check", false}, {"--force", false}};

// dryRun changes the verbs alone; the numbers are printed as uploadTree reports them. pruned says
// that deletion was asked for, so its line appears even when the counts are 0.
void printReport(const UploadReport& r, bool pruned, bool dryRun) {
  std::printf("zelvanor-publish: %s %lld objects and %lld history entries, %lld bytes (%s)\n",
              dryRun ? "would send" : "sent", static_cast<long long>(r.objects), static_cast<long long>(r.history), static_cast<long long>(r.bytes),
              amount(static_cast<double>(r.bytes)).c_str());
  // These objects are part of the count printed above, not an addition to it.
  if (r.replaced > 0) {
    std::printf("zelvanor-publish: of those, %lld replace damaged objects at the destination\n",
                static_cast<long long>(r.replaced));
  }
  if (pruned) {
    std::printf("zelvanor-publish: %s at the destination %lld history entries and %lld objects, %lld bytes\n",
                dryRun ? "would delete" : "deleted", static_cast<long long>(r.deletedHistory), static_cast<long long>(r.deletedObjects),
                static_cast<long long>(r.deletedBytes));
  }
}

// Reads the settings, uploads with a progress view and reports. The report comes after uploadTree
// returns, so an interrupted or refused upload prints no totals.
int run(const ParsedArgs& args, const std::atomic<bool>* stop) {
  const UploadSettings s = readUploadArgs(args);
  ProgressView view;
  try {
    const auto r = uploadTree(s, [&](int64_t done, int64_t total) { view.update(done, total); }, stop);
    // The bar's line has to end before the report starts, since the bar is drawn without a line
    // break.
    view.finish();
    printReport(r, s.prune, s.dryRun);
  } catch (...) {
    // The same is needed on failure, before runCommandLine writes its message; rethrowing
    // unchanged lets it tell a usage error from a failed run.
    view.finish();
    throw;
  }
  return 0;
}

}  // namespace

// Demands exactly two words, in the order OUT_DIR, DEST, before it looks at the options. Names
// alone matter in the loop, as flags carry no value, and repeating one has no further effect.
// Combinations are not judged here: --check with --dry-run sets both.
UploadSettings readUploadArgs(const ParsedArgs& args) {
  const auto& p = positionals(args, 2, "upload expects OUT_DIR and DEST");
  UploadSettings s;
  s.outDir = p[0];
  s.dest = p[1];
  for (const auto& [name, value] : args.options) {
    if (name == "--prune") s.prune = true;
    if (name == "--dry-run") s.dryRun = true;
    if (name == "--check") s.check = true;
    if (name == "--force") s.force = true;
  }
  return s;
}

// One object per process, made at the first call; subcommands() stores its address.
const Subcommand& uploadSubcommand() {
  static const Subcommand command{"upload", forms, help, options, run};
  return command;
}

}  // namespace zv::publish
