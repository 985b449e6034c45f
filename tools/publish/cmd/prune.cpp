// zelvanor-publish prune OUT_DIR: what no kept release needs goes.
#include <cstdio>

#include "tools/publish/cmd/commands.h"
#include "tools/publish/cmd/progress_view.h"
#include "tools/publish/prune.h"

namespace zv::publish {

namespace {

constexpr std::string_view forms[] = {"prune [--keep N] [--dry-run] OUT_DIR"};

constexpr std::string_view help =
    "  Deletes the history entries older than the N newest (default 3) and every object that\n"
    "  neither the current manifest nor a kept entry names; --dry-run prints what would go.\n"
    "  Holds the publisher's lock; a prune stopped midway leaves every kept release complete.\n";

constexpr OptionSpec options[] = {{"--dry-run", false}, {"--keep", true}};

// Deletes or only lists, by a.dryRun, and prints the same report for both; the verb is the one
// difference in the output. Nothing is printed until pruneTree has returned, so a run that throws
// leaves no report.
int run(const ParsedArgs& args, const std::atomic<bool>* stop) {
  const PruneArgs a = readPruneArgs(args);
  const auto r = pruneTree(a.outDir, a.keep, a.dryRun, stop);
  const char* verb = a.dryRun ? "would delete" : "deleted";
  // printable keeps a name with a line break or control byte in it on its one line.
  for (const auto& h : r.history) std::printf("%s history %s\n", verb, printable(h).c_str());
  std::printf("zelvanor-publish: %s %zu history entries and %lld objects, %lld bytes (%s); kept %zu releases, "
              "%lld objects, %lld bytes\n",
              verb, r.history.size(), static_cast<long long>(r.objects), static_cast<long long>(r.bytes),
              amount(static_cast<double>(r.bytes)).c_str(), r.keptHistory.size(), static_cast<long long>(r.keptObjects),
              static_cast<long long>(r.keptBytes));
  return 0;
}

}  // namespace

// Starts from the default and lets the options override it, so the last of several --keep wins.
PruneArgs readPruneArgs(const ParsedArgs& args) {
  PruneArgs a;
  a.outDir = positionals(args, 1, "prune expects OUT_DIR")[0];
  a.keep = defaultKeep;
  for (const auto& [name, value] : args.options) {
    int64_t n = 0;
    if (name == "--dry-run") {
      a.dryRun = true;
    } else if (name == "--keep") {
      // 0 is refused, so a request always keeps at least one release. The upper bound of 1000000
      // makes the later cast to int lossless.
      if (!countIn(value, 1, 1000000, n)) {
        throw UsageError("--keep needs a number of releases from 1 on: " + printable(value));
      }
      a.keep = static_cast<int>(n);
    }
  }
  return a;
}

// The command refers to the tables above, which live as long as the process does.
const Subcommand& pruneSubcommand() {
  static const Subcommand command{"prune", forms, help, options, run};
  return command;
}

}  // namespace zv::publish
