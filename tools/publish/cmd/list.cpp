// zelvanor-publish list OUT_DIR: the kept releases, oldest first.
#include <cstdio>
#include <ctime>

#include "tools/publish/cmd/commands.h"
#include "tools/publish/cmd/progress_view.h"

namespace zv::publish {

namespace {

constexpr std::string_view forms[] = {"list OUT_DIR|DEST"};

constexpr std::string_view help =
    "  Prints the kept releases, oldest first: sequence, publish time (UTC), total and stored\n"
    "  size, the objects shared with the current release (marked *), version and title. Of an\n"
    "  rclone destination (remote:path) it lists what that destination keeps and serves.\n";

std::string utcTime(int64_t t) {
  // A time of zero or less counts as unknown and is shown as a dash.
  if (t <= 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Converts to UTC whatever the machine's time zone: 86400 gives "1970-01-02 00:00:00". That is
  // 19 characters, the width of the column.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void printRelease(const Release& r) {
  const std::string seq = r.sequence > 0 ? std::to_string(r.sequence) : std::string("-");
  // Without a readable manifest there are no sizes, version or title to show, so the row gives the
  // file's name instead. It opens with two spaces, where other rows have the marker and a space,
  // to keep the columns in line.
  if (!r.readable) {
    std::printf("  %-8s  %-19s  (%s does not read as a manifest)\n", seq.c_str(), utcTime(r.published).c_str(),
                printable(r.file).c_str());
    return;
  }
  // Shared objects out of all the release's objects, such as "12/40".
  const std::string shared = std::to_string(r.shared) + "/" + std::to_string(r.objects);
  std::string note;
  if (r.missing > 0) note = "  [" + std::to_string(r.missing) + " objects pruned]";
  // Amounts in the unit publish and prune report them in.
  std::printf("%c %-8s  %-19s  %10s  %10s  %-13s  %s / %s%s\n", r.current ? '*' : ' ', seq.c_str(),
              utcTime(r.published).c_str(), amount(static_cast<double>(r.size)).c_str(),
              amount(static_cast<double>(r.packed)).c_str(), shared.c_str(), printable(r.version).c_str(),
              printable(r.title).c_str(), note.c_str());
}

int run(const ParsedArgs& args, const std::atomic<bool>*) {
  const ListArgs a = readListArgs(args);
  // A destination is listed as players are served from it.
  const auto releases = isRemote(a.outDir) ? listDestination(a.outDir) : listReleases(a.outDir);
  // An empty list is a valid answer, not an error: it gets a message and exit status 0.
  if (releases.empty()) {
    std::printf("no releases in %s\n", printable(a.outDir).c_str());
    return 0;
  }
  // These widths repeat those in printRelease; change them together or the headings drift off
  // their columns.
  std::printf("  %-8s  %-19s  %10s  %10s  %-13s  %s\n", "SEQUENCE", "PUBLISHED (UTC)", "SIZE", "STORED", "SHARED",
              "VERSION / TITLE");
  for (const auto& r : releases) printRelease(r);
  return 0;
}

}  // namespace

ListArgs readListArgs(const ParsedArgs& args) {
  return {positionals(args, 1, "list expects OUT_DIR or DEST")[0]};
}

const Subcommand& listSubcommand() {
  // Built once, on the first call, so the returned reference stays valid after it.
  static const Subcommand command{"list", forms, help, {}, run};
  return command;
}

}  // namespace zv::publish
