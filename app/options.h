// The launcher's settings: its command line and ZV_SERVER, nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// Build-time settings (build_config.h: ZV_DEFAULT_SERVER, ZV_WEBSITE_HOST, ZV_WEBSITE_URL).
extern const char* const defaultServer;
extern const char* const websiteHost;
extern const char* const websiteUrl;

// What parsing needs from the process, injectable for tests.
struct Environment {
  // Value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Home folder of a user; "" means the current user. nullopt if unknown.
  std::function<std::optional<std::string>(const std::string&)> home;
  // Working directory, for relative --root values.
  std::function<std::string()> cwd;

  static Environment process();  // the real process
};

struct Options {
  std::string server = defaultServer;
  std::string root;  // default: the user's home + "/Applications/Zelvanor"
  bool autoplay = false;
  std::optional<std::string> shot;
  std::vector<std::string> gameArgs;

  // All five fields in table order, each defaulting as in the table (so this
  // is also the default constructor). No argument of the process is read.
  Options(std::string server = defaultServer, std::string root = processDefaultRoot(), bool autoplay = false,
          std::optional<std::string> shot = std::nullopt, std::vector<std::string> gameArgs = {});
  // The current user's home + "/Applications/Zelvanor".
  static std::string processDefaultRoot();
  // A --root value as a game folder: a leading tilde expanded, a relative
  // path taken from the working directory.
  static std::string gameFolder(const std::string& value, const Environment& env);

  // args[0] is the program's path and is skipped.
  static Options parse(const std::vector<std::string>& args, const Environment& env);
  // The real process: the arguments handed over by setProcessArguments.
  static Options parse();
};

// main() hands the arguments over before anything else runs.
void setProcessArguments(int argc, char** argv);

// The shared instance, parsed once on first use (thread-safe).
const Options& options();

}  // namespace zv
