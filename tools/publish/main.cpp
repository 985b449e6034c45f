// zelvanor-publish: publishes a build folder for the launcher.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/manifest.h"
#include "tools/publish/publish.h"
#include "tools/publish/releases.h"
#include "tools/publish/signing.h"
#include "tools/publish/upload.h"

namespace {

using zv::publish::PublishError;

// Wrong arguments: exit status 2, like an unknown option.
class UsageError : public PublishError {
 public:
  using PublishError::PublishError;
};

constexpr const char* usage =
    "usage: zelvanor-publish --version V --title T --run PATH [--chunk BYTES] [--jobs N]\n"
    "                        [--sign-key KEY.pem [--expires DAYS]] BUILD_DIR OUT_DIR\n"
    "       zelvanor-publish --print-public-key KEY.pem\n"
    "       zelvanor-publish list OUT_DIR\n"
    "       zelvanor-publish promote [--sign-key KEY.pem [--expires DAYS]] VERSION OUT_DIR\n"
    "       zelvanor-publish prune [--keep N] [--dry-run] OUT_DIR\n"
    "       zelvanor-publish upload [--prune] OUT_DIR DEST\n"
    "\n"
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
    "\n"
    "--print-public-key prints the key's public half as the launcher build takes it\n"
    "(cmake -DZV_RELEASE_KEYS=<that text>) and exits.\n"
    "\n"
    "list OUT_DIR\n"
    "  Prints the kept releases, oldest first: sequence, publish time (UTC), total and stored\n"
    "  bytes, the objects shared with the current release (marked *), version and title.\n"
    "\n"
    "promote [--sign-key KEY.pem [--expires DAYS]] VERSION OUT_DIR\n"
    "  Makes the newest kept release of VERSION current again, without its build folder, as a\n"
    "  new publish with a new sequence number, signed again with the key when one is given (a\n"
    "  launcher built with release keys refuses a release older than the one it has). Refused\n"
    "  when any of its objects was pruned.\n"
    "\n"
    "prune [--keep N] [--dry-run] OUT_DIR\n"
    "  Deletes the history entries older than the N newest (default 3) and every object that\n"
    "  neither the current manifest nor a kept entry names; --dry-run prints what would go.\n"
    "  Holds the publisher's lock; a prune stopped midway leaves every kept release complete.\n"
    "\n"
    "upload [--prune] OUT_DIR DEST\n"
    "  Copies the tree to DEST, any rclone remote path (remote:bucket/path, a WebDAV or SFTP\n"
    "  remote, a local folder), through rclone: first the objects DEST lacks, then the history,\n"
    "  then the manifest, so DEST serves a complete release at every moment; run it again after\n"
    "  an interruption. Objects go with Cache-Control: public, max-age=31536000, immutable, the\n"
    "  manifest with Cache-Control: no-cache, both as application/octet-stream, where the\n"
    "  backend takes headers. --prune then deletes at DEST the history entries and objects\n"
    "  OUT_DIR no longer has (after a local prune). rclone reads its remotes from its own\n"
    "  configuration (RCLONE_CONFIG names another file).\n";

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

std::string amount(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

std::string duration(double seconds) {
  if (seconds < 0) seconds = 0;
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// A redrawn bar on a terminal; on anything else a plain line per tenth, so
// logs stay short.
class ProgressView {
 public:
  ProgressView() : tty_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

  void update(int64_t done, int64_t total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1;
    const std::string left =
        rate > 0 ? duration(static_cast<double>(total - done) / rate) + " left" : std::string("--:-- left");
    if (tty_) {
      constexpr int width = 30;
      const int filled = static_cast<int>(fraction * width);
      std::string bar(static_cast<size_t>(filled), '#');
      bar.resize(width, '.');
      char line[256];
      std::snprintf(line, sizeof line, "[%s] %3d%%  %s / %s  %s/s  %s", bar.c_str(), static_cast<int>(fraction * 100),
                    amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
                    amount(rate).c_str(), left.c_str());
      // A line that wrapped would leave a row behind at every redraw: it is
      // cut short of the terminal's width (the text is ASCII).
      std::string text = line;
      winsize ws{};
      if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col)
        text.resize(ws.ws_col - 1u);
      std::fprintf(stderr, "\r\033[K%s", text.c_str());
      drawn_ = true;
      return;
    }
    const int tenth = static_cast<int>(fraction * 10);
    if (tenth <= lastTenth_ || done == 0) return;
    lastTenth_ = tenth;
    std::fprintf(stderr, "zelvanor-publish: %d%% %s of %s, %s/s, %s\n", tenth * 10,
                 amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
                 amount(rate).c_str(), left.c_str());
  }

  void finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool tty_;
  std::chrono::steady_clock::time_point start_;
  int lastTenth_ = 0;
  bool drawn_ = false;
};

bool parseCount(const std::string& text, int64_t& out) { return zv::parseInt64(text, out); }

// Options and positional arguments of a subcommand; "--" ends the options.
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
};

Args splitArgs(int argc, char** argv, int from, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued, bool& help) {
  Args a;
  bool options = true;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options || arg.empty() || arg[0] != '-' || arg == "-") {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
      return a;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    const bool isFlag = std::find(flags.begin(), flags.end(), name) != flags.end();
    const bool isValued = std::find(valued.begin(), valued.end(), name) != valued.end();
    if (!isFlag && !isValued) throw PublishError("unknown option " + zv::publish::printable(name) + " (see --help)");
    if (isFlag && inlineValue) throw PublishError(name + " takes no value");
    if (isValued && !inlineValue) {
      if (i + 1 >= argc) throw PublishError(name + " needs a value");
      value = argv[++i];
    }
    a.options.emplace_back(name, value);
  }
  return a;
}

zv::publish::Settings parseArgs(int argc, char** argv, bool& help, std::string& printKey) {
  zv::publish::Settings s;
  const Args a = splitArgs(argc, argv, 1, {},
                           {"--version", "--title", "--run", "--chunk", "--jobs", "--sign-key", "--expires",
                            "--print-public-key"},
                           help);
  if (help) return s;
  bool haveVersion = false, haveTitle = false, haveRun = false, haveExpires = false;
  for (const auto& [name, value] : a.options) {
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
      printKey = value;
      return s;
    } else if (name == "--sign-key") {
      if (value.empty()) throw PublishError("--sign-key needs a key file");
      s.signKey = value;
    } else if (name == "--expires") {
      int64_t n = 0;
      if (!parseCount(value, n) || n < 1 || n > zv::publish::maxExpiresDays) {
        throw PublishError("--expires needs a number of days from 1 to " +
                           std::to_string(zv::publish::maxExpiresDays) + ": " + zv::publish::printable(value));
      }
      s.expiresDays = n;
      haveExpires = true;
    } else if (name == "--chunk") {
      int64_t n = 0;
      if (!parseCount(value, n)) throw PublishError("--chunk needs a whole number of bytes: " + zv::publish::printable(value));
      if (n < 1) throw PublishError("--chunk must be at least 1 byte");
      s.chunk = n;
    } else {
      int64_t n = 0;
      if (!parseCount(value, n) || n < 1 || n > 1024) {
        throw PublishError("--jobs needs a number from 1 to 1024: " + zv::publish::printable(value));
      }
      s.jobs = static_cast<int>(n);
    }
  }
  if (haveExpires && s.signKey.empty()) throw PublishError("--expires goes with --sign-key");
  if (!haveVersion) throw PublishError("--version is required (see --help)");
  if (!haveTitle) throw PublishError("--title is required (see --help)");
  if (!haveRun) throw PublishError("--run is required (see --help)");
  if (a.positional.size() != 2) throw PublishError("expected BUILD_DIR and OUT_DIR (see --help)");
  s.buildDir = a.positional[0];
  s.outDir = a.positional[1];
  return s;
}

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;  // a second signal ends the process at once
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::string utcTime(int64_t t) {
  if (t <= 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int listCommand(const Args& a) {
  if (a.positional.size() != 1) throw UsageError("list expects OUT_DIR (see --help)");
  const auto releases = zv::publish::listReleases(a.positional[0]);
  if (releases.empty()) {
    std::printf("no releases in %s\n", zv::publish::printable(a.positional[0]).c_str());
    return 0;
  }
  std::printf("  %-8s  %-19s  %14s  %14s  %-13s  %s\n", "SEQUENCE", "PUBLISHED (UTC)", "SIZE", "STORED",
              "SHARED", "VERSION / TITLE");
  for (const auto& r : releases) {
    const std::string seq = r.sequence > 0 ? std::to_string(r.sequence) : std::string("-");
    if (!r.readable) {
      std::printf("  %-8s  %-19s  (%s does not read as a manifest)\n", seq.c_str(), utcTime(r.published).c_str(),
                  zv::publish::printable(r.file).c_str());
      continue;
    }
    const std::string shared = std::to_string(r.shared) + "/" + std::to_string(r.objects);
    std::string note;
    if (r.missing > 0) note = "  [" + std::to_string(r.missing) + " objects pruned]";
    std::printf("%c %-8s  %-19s  %14lld  %14lld  %-13s  %s / %s%s\n", r.current ? '*' : ' ', seq.c_str(),
                utcTime(r.published).c_str(), static_cast<long long>(r.size), static_cast<long long>(r.packed),
                shared.c_str(), zv::publish::printable(r.version).c_str(), zv::publish::printable(r.title).c_str(),
                note.c_str());
  }
  return 0;
}

int promoteCommand(const Args& a) {
  if (a.positional.size() != 2) throw UsageError("promote expects VERSION and OUT_DIR (see --help)");
  zv::publish::PromoteSettings s;
  bool haveExpires = false;
  for (const auto& [name, value] : a.options) {
    if (name == "--sign-key") {
      if (value.empty()) throw UsageError("--sign-key needs a key file");
      s.signKey = value;
    } else {
      int64_t n = 0;
      if (!parseCount(value, n) || n < 1 || n > zv::publish::maxExpiresDays) {
        throw UsageError("--expires needs a number of days from 1 to " + std::to_string(zv::publish::maxExpiresDays) +
                         ": " + zv::publish::printable(value));
      }
      s.expiresDays = n;
      haveExpires = true;
    }
  }
  if (haveExpires && s.signKey.empty()) throw UsageError("--expires goes with --sign-key");
  const auto r = zv::publish::promoteRelease(a.positional[1], a.positional[0], s);
  if (r.sequence == 0) {
    std::printf("zelvanor-publish: %s is the current release already\n", zv::publish::printable(r.version).c_str());
  } else {
    std::printf("zelvanor-publish: %s (from release %lld) is current as release %lld\n",
                zv::publish::printable(r.version).c_str(), static_cast<long long>(r.from),
                static_cast<long long>(r.sequence));
  }
  return 0;
}

int pruneCommand(const Args& a) {
  if (a.positional.size() != 1) throw UsageError("prune expects OUT_DIR (see --help)");
  int keep = zv::publish::defaultKeep;
  bool dryRun = false;
  for (const auto& [name, value] : a.options) {
    if (name == "--dry-run") {
      dryRun = true;
    } else {
      int64_t n = 0;
      if (!parseCount(value, n) || n < 1 || n > 1000000) {
        throw UsageError("--keep needs a number of releases from 1 on: " + zv::publish::printable(value));
      }
      keep = static_cast<int>(n);
    }
  }
  const auto r = zv::publish::pruneTree(a.positional[0], keep, dryRun, &stopRequested);
  const char* verb = dryRun ? "would delete" : "deleted";
  for (const auto& h : r.history) std::printf("%s history %s\n", verb, zv::publish::printable(h).c_str());
  std::printf("zelvanor-publish: %s %zu history entries and %lld objects, %lld bytes (%s); kept %zu releases, "
              "%lld objects, %lld bytes\n",
              verb, r.history.size(), static_cast<long long>(r.objects), static_cast<long long>(r.bytes),
              amount(static_cast<double>(r.bytes)).c_str(), r.keptHistory.size(),
              static_cast<long long>(r.keptObjects), static_cast<long long>(r.keptBytes));
  return 0;
}

int uploadCommand(const Args& a) {
  if (a.positional.size() != 2) throw UsageError("upload expects OUT_DIR and DEST (see --help)");
  zv::publish::UploadSettings s;
  s.outDir = a.positional[0];
  s.dest = a.positional[1];
  for (const auto& o : a.options) s.prune = s.prune || o.first == "--prune";
  ProgressView view;
  try {
    const auto r = zv::publish::uploadTree(s, [&](int64_t done, int64_t total) { view.update(done, total); },
                                           &stopRequested);
    view.finish();
    std::printf("zelvanor-publish: sent %lld objects and %lld history entries, %lld bytes (%s)\n",
                static_cast<long long>(r.objects), static_cast<long long>(r.history),
                static_cast<long long>(r.bytes), amount(static_cast<double>(r.bytes)).c_str());
    if (s.prune) {
      std::printf("zelvanor-publish: deleted at the destination %lld history entries and %lld objects, %lld bytes\n",
                  static_cast<long long>(r.deletedHistory), static_cast<long long>(r.deletedObjects),
                  static_cast<long long>(r.deletedBytes));
    }
  } catch (...) {
    view.finish();
    throw;
  }
  return 0;
}

int publishCommand(int argc, char** argv) {
  zv::publish::Settings settings;
  try {
    bool help = false;
    std::string printKey;
    settings = parseArgs(argc, argv, help, printKey);
    if (help) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (!printKey.empty()) {
      std::printf("%s\n", zv::publish::loadSigningKey(printKey).publicBase64().c_str());
      return 0;
    }
  } catch (const PublishError& e) {
    std::fprintf(stderr, "zelvanor-publish: %s\n", e.what());
    return 2;
  }

  ProgressView view;
  try {
    const auto r = zv::publish::publishBuild(
        settings, [&](int64_t done, int64_t total) { view.update(done, total); }, &stopRequested);
    view.finish();
    std::printf("zelvanor-publish: %lld files, %lld bytes (%s), %lld distinct objects, %lld bytes stored (%s)\n",
                static_cast<long long>(r.files), static_cast<long long>(r.size),
                amount(static_cast<double>(r.size)).c_str(), static_cast<long long>(r.objects),
                static_cast<long long>(r.packed), amount(static_cast<double>(r.packed)).c_str());
    std::printf("zelvanor-publish: new objects: %lld, adding %lld bytes (%s)\n",
                static_cast<long long>(r.newObjects), static_cast<long long>(r.newBytes),
                amount(static_cast<double>(r.newBytes)).c_str());
    std::printf("zelvanor-publish: manifest %s, release %lld\n", r.manifestPath.c_str(),
                static_cast<long long>(r.sequence));
    if (!r.keyId.empty()) {
      const std::time_t expiry = static_cast<std::time_t>(r.expiry);
      std::tm utc{};
      ::gmtime_r(&expiry, &utc);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
      std::printf("zelvanor-publish: signed with key %s, trusted until %s\n", r.keyId.c_str(), when);
    }
    return 0;
  } catch (const std::exception& e) {
    view.finish();
    std::fprintf(stderr, "zelvanor-publish: error: %s\n", e.what());
    return stopRequested.load() ? 130 : 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  installSignals();
  const std::string command = argc > 1 ? argv[1] : "";
  using Handler = int (*)(const Args&);
  struct Sub {
    const char* name;
    Handler run;
    std::vector<std::string> flags, valued;
  };
  const Sub subs[] = {
      {"list", listCommand, {}, {}},
      {"promote", promoteCommand, {}, {"--sign-key", "--expires"}},
      {"prune", pruneCommand, {"--dry-run"}, {"--keep"}},
      {"upload", uploadCommand, {"--prune"}, {}},
  };
  for (const auto& sub : subs) {
    if (command != sub.name) continue;
    Args args;
    try {
      bool help = false;
      args = splitArgs(argc, argv, 2, sub.flags, sub.valued, help);
      if (help) {
        std::fputs(usage, stdout);
        return 0;
      }
    } catch (const PublishError& e) {
      std::fprintf(stderr, "zelvanor-publish: %s\n", e.what());
      return 2;
    }
    try {
      return sub.run(args);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "zelvanor-publish: %s\n", e.what());
      return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zelvanor-publish: error: %s\n", e.what());
      return stopRequested.load() ? 130 : 1;
    }
  }
  return publishCommand(argc, argv);
}
