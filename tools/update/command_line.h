// zelvanor-update's own command line, in the usual form of command-line tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

namespace zv {

struct UpdateCommand {
  enum class Action { run, help, version, usage };
  Action action = Action::run;
  std::string problem;  // usage: what was wrong, one line without the program's name
  Options options;      // server, root, autoplay and the game's arguments
  bool verify = false;  // a deep run: every installed file hashed again
  int64_t limitRate = 0;  // bytes per second for all downloads together; 0: none

  // args[0] is the program's path. The environment gives ZV_SERVER and
  // ZV_LIMIT_RATE (both overridden by their options), the home folder and
  // the working directory.
  static UpdateCommand parse(const std::vector<std::string>& args, const Environment& env);
};

// What --help prints, and --version ("zelvanor-update <version>").
std::string updateHelp();
std::string updateVersion();

}  // namespace zv
