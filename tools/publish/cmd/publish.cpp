// zelvanor-publish [options] BUILD_DIR OUT_DIR: publishes a build folder; and
// --print-public-key, which shows a signing key's public half.
#include <cstdio>
#include <ctime>

#include "tools/publish/cmd/commands.h"
#include "tools/publish/cmd/progress_view.h"
#include "tools/publish/signing.h"

namespace zv::publish {

namespace {

// Two entries, because usageText gives each its own "or:" line; the line break inside the first is
// joined with a space there.
constexpr std::string_view forms[] = {
    "--version V --title T --run PATH [--chunk BYTES] [--jobs N]\n"
    "[--sign-key KEY.pem [--expires DAYS] [--channel P/C]] [--dry-run] BUILD_DIR OUT_DIR",
    "--print-public-key KEY.pem",
};

constexpr std::string_view help =
    "Publishing cuts every file of BUILD_DIR into chunks, stores each distinct chunk once under\n"
    "OUT_DIR/objects/ (gzip-compressed when that saves at least 5 %) and then writes\n"
    "OUT_DIR/channels/mac/manifest.txt. Objects already present are kept. Every publish takes the\n"
    "next release sequence number (OUT_DIR/channels/mac/sequence) and keeps its manifest as\n"
    "OUT_DIR/channels/mac/history/<sequence>-<version>.txt.\n"
    "\n"
    "  --version V     build identifier\n"
    "  --title T       name shown in the launcher window\n"
    "  --run PATH      the game application, a file or folder inside the build\n"
    "  --chunk BYTES   chunk size (default 4194304)\n"
    "  --jobs N        threads hashing and compressing (default: one per core)\n"
    "  --sign-key KEY  sign the manifest with this Ed25519 private key (PEM, as\n"
    "                  openssl genpkey -algorithm ed25519 writes it; mode 600)\n"
    "  --expires DAYS  the signed manifest is trusted for DAYS days (default 30)\n"
    "  --dry-run       hash and compress, then say what would be added; write nothing\n"
    "  --channel P/C   the product and channel the signed manifest names (default\n"
    "                  the launcher build's ZV_RELEASE_CHANNEL)\n"
    "\n"
    "--print-public-key prints the key's public half as the launcher build takes it\n"
    "(cmake -DZV_RELEASE_KEYS=<that text>) and exits.\n";

// The flag tells splitArgs whether to take a value. A row needs a matching branch in
// readPublishArgs: without one the option would be accepted and then dropped without a message.
constexpr OptionSpec options[] = {
    {"--version", true}, {"--title", true},    {"--run", true},     {"--chunk", true},
    {"--jobs", true},    {"--sign-key", true}, {"--expires", true}, {"--channel", true}, {"--print-public-key", true},
    {"--dry-run", false},
};

// Warnings go to stderr, so stdout carries the results alone. The totals describe the whole
// release, while the "new objects" line covers just what this run adds to the tree.
void printReport(const Report& r) {
  for (const auto& w : r.warnings) std::fprintf(stderr, "zelvanor-publish: warning: %s\n", w.c_str());
  std::printf("zelvanor-publish: %lld files, %lld bytes (%s), %lld distinct objects, %lld bytes stored (%s)\n",
              static_cast<long long>(r.files), static_cast<long long>(r.size),
              amount(static_cast<double>(r.size)).c_str(), static_cast<long long>(r.objects),
              static_cast<long long>(r.packed), amount(static_cast<double>(r.packed)).c_str());
  std::printf("zelvanor-publish: new objects: %lld, %s %lld bytes (%s)\n", static_cast<long long>(r.newObjects),
              r.dryRun ? "would add" : "adding", static_cast<long long>(r.newBytes),
              amount(static_cast<double>(r.newBytes)).c_str());
  // Tested before it is dereferenced: without a comparison the line is left out.
  if (r.changes) {
    std::printf("zelvanor-publish: against %s: %s\n", printable(r.previousVersion).c_str(),
                summaryLine(*r.changes).c_str());
  }
  // A dry run ends here, before the lines that name a written manifest and its signature.
  if (r.dryRun) {
    std::printf("zelvanor-publish: dry run: nothing written; this would be release %lld\n",
                static_cast<long long>(r.sequence));
    return;
  }
  std::printf("zelvanor-publish: manifest %s, release %lld\n", r.manifestPath.c_str(),
              static_cast<long long>(r.sequence));
  // An empty keyId leaves out the signature line. The expiry is shown in UTC so that it reads the
  // same in every time zone; the text takes 23 characters, which fits the buffer.
  if (!r.keyId.empty()) {
    const std::time_t expiry = static_cast<std::time_t>(r.expiry);
    std::tm utc{};
    ::gmtime_r(&expiry, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::printf("zelvanor-publish: signed with key %s, trusted until %s\n", r.keyId.c_str(), when);
  }
}

// Either prints a public key and returns, or publishes with a progress view. Failures leave as
// exceptions, which runCommandLine turns into the exit status.
int run(const ParsedArgs& args, const std::atomic<bool>* stop) {
  const PublishArgs a = readPublishArgs(args);
  if (!a.printKey.empty()) {
    // A key that cannot be loaded is reported as a wrong argument: the change of type makes the
    // exit status 2, where a plain PublishError would give 1.
    try {
      std::printf("%s\n", loadSigningKey(a.printKey).publicBase64().c_str());
    } catch (const PublishError& e) {
      throw UsageError(e.what());
    }
    return 0;
  }
  ProgressView view;
  try {
    // The callback holds view by reference, so view is declared outside the try block, where the
    // handler can reach it too.
    const Report r = publishBuild(a.settings, [&](int64_t done, int64_t total) { view.update(done, total); }, stop);
    view.finish();
    printReport(r);
  } catch (...) {
    // Ends a half-drawn bar before runCommandLine prints the error, which would otherwise land on
    // the same line. The bare throw keeps the exception's type, and the exit status depends on
    // that type.
    view.finish();
    throw;
  }
  return 0;
}

}  // namespace

// Returns the value unchanged once it passes; promote reads its --channel through here too, so
// both commands accept the same names.
std::string channelValue(const std::string& value) {
  if (!validChannel(value))
    throw UsageError("--channel needs <product>/<channel> of letters, digits, '.', '_' and '-': " + printable(value));
  return value;
}

// Shared with promote. Both ends of the range are allowed: 1 and maxExpiresDays pass, 0 does not.
int64_t expiresDaysValue(const std::string& value) {
  int64_t n = 0;
  if (!countIn(value, 1, maxExpiresDays, n)) {
    throw UsageError("--expires needs a number of days from 1 to " + std::to_string(maxExpiresDays) + ": " +
                     printable(value));
  }
  return n;
}

// Works in two steps: the loop checks each value by itself, in command-line order, then the rules
// that need the whole line follow. The order of those later checks decides which message a user
// with several mistakes sees first.
PublishArgs readPublishArgs(const ParsedArgs& args) {
  PublishArgs a;
  Settings& s = a.settings;
  // These record that an option was given, whatever its value: "--title=" sets haveTitle with an
  // empty title.
  bool haveVersion = false, haveTitle = false, haveRun = false, haveExpires = false, haveChannel = false;
  for (const auto& [name, value] : args.options) {
    int64_t n = 0;
    if (name == "--version") {
      s.version = value;
      haveVersion = true;
    } else if (name == "--title") {
      s.title = value;
      haveTitle = true;
    } else if (name == "--run") {
      s.run = value;
      haveRun = true;
    } else if (name == "--print-public-key") {
      // Whatever follows it is not read: it prints and exits.
      a.printKey = value;
      // Returning here skips the checks for required options, so a key can be printed without
      // --version or folders. Options placed before it have been checked already: "--expires 0"
      // ahead of it still fails.
      return a;
    } else if (name == "--sign-key") {
      if (value.empty()) throw UsageError("--sign-key needs a key file");
      s.signKey = value;
    } else if (name == "--expires") {
      s.expiresDays = expiresDaysValue(value);
      haveExpires = true;
    } else if (name == "--channel") {
      s.channel = channelValue(value);
      haveChannel = true;
    } else if (name == "--chunk") {
      // The full range is allowed at first so that two mistakes get two messages: "abc" is not a
      // whole number, while 0 and -5 are numbers below 1 byte.
      if (!countIn(value, INT64_MIN, INT64_MAX, n)) {
        throw UsageError("--chunk needs a whole number of bytes: " + printable(value));
      }
      if (n < 1) throw UsageError("--chunk must be at least 1 byte");
      s.chunk = n;
    } else if (name == "--dry-run") {
      s.dryRun = true;
    } else if (name == "--jobs") {
      // The limit of 1024 also makes the cast to int lossless.
      if (!countIn(value, 1, 1024, n)) throw UsageError("--jobs needs a number from 1 to 1024: " + printable(value));
      s.jobs = static_cast<int>(n);
    }
  }
  // These two wait for the end of the loop because --sign-key may come after the options that
  // depend on it.
  if (haveExpires && s.signKey.empty()) throw UsageError("--expires goes with --sign-key");
  if (haveChannel && s.signKey.empty()) throw UsageError("--channel goes with --sign-key");
  if (!haveVersion) throw UsageError("--version is required (see --help)");
  if (!haveTitle) throw UsageError("--title is required (see --help)");
  if (!haveRun) throw UsageError("--run is required (see --help)");
  const auto& p = positionals(args, 2, "expected BUILD_DIR and OUT_DIR");
  s.buildDir = p[0];
  s.outDir = p[1];
  return a;
}

// The empty name marks the form used when no subcommand is named: subcommandFor falls back to it,
// and splitFor then reads from the first word on.
const Subcommand& publishSubcommand() {
  static const Subcommand command{"", forms, help, options, run};
  return command;
}

}  // namespace zv::publish
