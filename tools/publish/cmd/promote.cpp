// zelvanor-publish promote VERSION OUT_DIR: a kept release made current again.
#include <cstdio>

#include "tools/publish/cmd/commands.h"

namespace zv::publish {

namespace {

constexpr std::string_view forms[] = {"promote [--sign-key KEY.pem [--expires DAYS] [--channel P/C]] VERSION OUT_DIR"};

constexpr std::string_view help =
    "  Makes the newest kept release of VERSION current again, without its build folder, as a\n"
    "  new publish with a new sequence number, signed again with the key when one is given (a\n"
    "  launcher built with release keys refuses a release older than the one it has). Refused\n"
    "  when any of its objects was pruned.\n";

constexpr OptionSpec options[] = {{"--sign-key", true}, {"--expires", true}, {"--channel", true}};

// The stop flag stays unnamed because nothing here passes it on: a promotion runs to its end or
// throws.
int run(const ParsedArgs& args, const std::atomic<bool>*) {
  const PromoteArgs a = readPromoteArgs(args);
  const auto r = promoteRelease(a.outDir, a.version, a.settings);
  // A sequence of 0 means no new release was made, so there is no number to print.
  if (r.sequence == 0) {
    std::printf("zelvanor-publish: %s is the current release already\n", printable(r.version).c_str());
  } else {
    std::printf("zelvanor-publish: %s (from release %lld) is current as release %lld\n", printable(r.version).c_str(),
                static_cast<long long>(r.from), static_cast<long long>(r.sequence));
  }
  return 0;
}

}  // namespace

// The word count is checked before any option value, so a missing OUT_DIR is reported ahead of a
// bad --expires. An option given twice keeps its last value.
PromoteArgs readPromoteArgs(const ParsedArgs& args) {
  const auto& p = positionals(args, 2, "promote expects VERSION and OUT_DIR");
  PromoteArgs a;
  a.version = p[0];
  a.outDir = p[1];
  bool haveExpires = false;
  for (const auto& [name, value] : args.options) {
    if (name == "--sign-key") {
      // "--sign-key=" gets through splitArgs with an empty value. It is refused here because the
      // check after the loop takes an empty signKey to mean that no key was given.
      if (value.empty()) throw UsageError("--sign-key needs a key file");
      a.settings.signKey = value;
    } else if (name == "--expires") {
      a.settings.expiresDays = expiresDaysValue(value);
      haveExpires = true;
    } else if (name == "--channel") {
      a.settings.channel = channelValue(value);
    }
  }
  // Checked after the loop, since --expires may stand before --sign-key on the command line.
  if (haveExpires && a.settings.signKey.empty()) throw UsageError("--expires goes with --sign-key");
  return a;
}

// Built at the first call and kept for the life of the process, so callers may hold the reference.
const Subcommand& promoteSubcommand() {
  static const Subcommand command{"promote", forms, help, options, run};
  return command;
}

}  // namespace zv::publish
