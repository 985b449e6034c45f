/*
 * Turns the program's arguments and environment into one UpdateCommand, and builds the help and
 * version texts. parse takes its defaults from Options::parse, reads the arguments from left to
 * right, and then consults the environment for what no option gave. The first mistake ends parsing
 * with a usage result carrying a one-line problem. Help and version also return at once, so
 * nothing after them is examined.
 */
#include "tools/update/command_line.h"

#include <cctype>

#include "build_config.h"
#include "engine/rate_limit.h"

namespace zv {

namespace {

constexpr const char* rateForm = "give bytes per second, as in 1048576, 500K or 20M";
// Starts with a space because it is appended directly to the quoted address.
constexpr const char* schemeProblem = " has no http:// or https:// scheme, as in https://updates.example.org";

// The engine fetches from http and https addresses only and refuses any other
// at the fetch, which a run reports as a server it cannot reach. A server
// typed without its scheme is a mistake on the command line, and is named as
// one before anything starts.
bool httpAddress(const std::string& s) {
  const size_t end = s.find("://");
  if (end == std::string::npos || end + 3 == s.size()) return false;
  std::string scheme = s.substr(0, end);
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme == "http" || scheme == "https";
}

// Starts from a fresh command, so options read before the mistake are dropped.
UpdateCommand usage(std::string problem) {
  UpdateCommand c;
  c.action = UpdateCommand::Action::usage;
  c.problem = std::move(problem);
  return c;
}

// A text from the command line or the environment inside an error line:
// quoted, with its control characters as '?', so the line stays one line.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // Without the cast, bytes of UTF-8 letters would be negative where char is signed, and would
  // turn into '?' as well.
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out + "'";
}

}  // namespace

UpdateCommand UpdateCommand::parse(const std::vector<std::string>& args, const Environment& env) {
  UpdateCommand c;
  // The window's defaults and ZV_SERVER, read the window's way.
  c.options = Options::parse(std::vector<std::string>(args.begin(), args.begin() + (args.empty() ? 0 : 1)), env);
  // Remembered apart from the values, because 0 is a valid rate: "--limit-rate 0" must win over
  // ZV_LIMIT_RATE=500K.
  bool rateGiven = false, serverGiven = false;
  size_t i = args.empty() ? 0 : 1;
  while (i < args.size()) {
    // The index already points past this argument, so at "--" it marks the first game argument,
    // and for an option the separate value.
    const std::string& arg = args[i++];
    if (arg == "--") {
      c.options.gameArgs.assign(args.begin() + static_cast<long>(i), args.end());
      break;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    }
    const bool takesValue = name == "--server" || name == "--root" || name == "--limit-rate";
    // Must come before the flag test below, which knows only the long name.
    if (name == "-h") name = "--help";
    const bool flag = name == "--help" || name == "--version" || name == "--autoplay" || name == "--verify";
    if (!takesValue && !flag) {
      // An empty argument and a lone "-" count as stray words, not as options.
      if (arg.empty() || arg[0] != '-' || arg == "-")
        return usage("unexpected argument " + quoted(arg) + " (arguments for the game go after --)");
      return usage("unknown option " + quoted(name));
    }
    // Also refuses "--verify=", since the '=' alone marks an inline value, even an empty one.
    if (flag && inlineValue) return usage("option " + name + " takes no value");
    if (takesValue && !inlineValue) {
      if (i >= args.size()) return usage("option " + name + " needs a value");
      // Takes the next argument whatever it looks like, so "--root --verify" names a folder called
      // "--verify".
      value = args[i++];
    }
    if (name == "--help") {
      c.action = Action::help;
      return c;
    }
    if (name == "--version") {
      c.action = Action::version;
      return c;
    }
    if (name == "--autoplay") {
      c.options.autoplay = true;
    } else if (name == "--verify") {
      c.verify = true;
    } else if (name == "--server") {
      if (value.empty()) return usage("option --server needs an address");
      if (!httpAddress(value)) return usage("--server " + quoted(value) + schemeProblem);
      // A repeated option overwrites the earlier value, so the last one wins.
      c.options.server = value;
      serverGiven = true;
    } else if (name == "--root") {
      if (value.empty()) return usage("option --root needs a folder");
      c.options.root = Options::gameFolder(value, env);
    } else {
      // Only --limit-rate can arrive here, as unknown names were turned away above.
      const auto rate = parseRate(value);
      if (!rate) return usage("--limit-rate " + quoted(value) + " is not a rate; " + rateForm);
      c.limitRate = *rate;
      rateGiven = true;
    }
  }
  // ZV_SERVER stands in for the option, so it is held to the same form.
  if (!serverGiven && env.getenv) {
    // Looked at only after the loop, so a valid --server hides a malformed ZV_SERVER. An empty
    // variable counts as unset.
    if (auto v = env.getenv("ZV_SERVER"); v && !v->empty() && !httpAddress(*v))
      return usage("ZV_SERVER " + quoted(*v) + schemeProblem);
  }
  // Unlike the server, which Options::parse has already read, the rate is taken from the
  // environment here; without either source it stays 0, no limit.
  if (!rateGiven && env.getenv) {
    if (auto v = env.getenv("ZV_LIMIT_RATE"); v && !v->empty()) {
      const auto rate = parseRate(*v);
      if (!rate) return usage("ZV_LIMIT_RATE " + quoted(*v) + " is not a rate; " + rateForm);
      c.limitRate = *rate;
    }
  }
  // The action is still run here, since the other actions returned earlier.
  return c;
}

std::string updateVersion() { return std::string("zelvanor-update ") + ZV_VERSION + "\n"; }

std::string updateHelp() {
  // The default server is spliced in from the constant, so the help follows it. The option names
  // and the defaults described here are plain text, and must be changed together with parse.
  return "Usage: zelvanor-update [OPTION]... [-- GAME_ARGUMENT...]\n"
         "Install or update the game Zelvanor as the launcher does, without a window.\n"
         "\n"
         "Options:\n"
         "  --server URL        the update server (default: ZV_SERVER, else\n"
         "                      " +
         std::string(defaultServer) +
         ")\n"
         "  --root DIR          the game folder (default: ~/Applications/Zelvanor)\n"
         "  --autoplay          start the game once it is ready\n"
         "  --verify            check every installed file against the build, not only\n"
         "                      those that look changed, and repair what differs\n"
         "  --limit-rate RATE   download at most RATE bytes per second in all; K, M and G\n"
         "                      (1024-based) as in 500K or 20M; 0 means no limit\n"
         "                      (default: ZV_LIMIT_RATE, else none)\n"
         "  -h, --help          print this help and exit\n"
         "  --version           print the program's version and exit\n"
         "\n"
         "Everything after -- is passed to the game unchanged. Options that take a value\n"
         "also take it as --server=URL.\n"
         "\n"
         "On a terminal the progress is one live line; written to a pipe or a file, each\n"
         "change is one record: state, headline, detail and progress, separated by tabs.\n"
         "The run keeps its log in DIR/.zv/launcher.log.\n"
         "\n"
         "Exit status:\n"
         "  0    the game is ready (with --autoplay: it has been started)\n"
         "  1    nothing can be played\n"
         "  2    the installed game can be played, but the server could not be reached or\n"
         "       the update did not complete\n"
         "  64   a usage error: nothing was contacted or changed\n"
         "  130  interrupted (Ctrl-C); the next run resumes the download\n"
         "  143  terminated (SIGTERM); the next run resumes the download\n"
         "\n"
         "Environment:\n"
         "  ZV_SERVER       the update server, when --server is not given\n"
         "  ZV_LIMIT_RATE   the download limit, when --limit-rate is not given\n";
}

}  // namespace zv
