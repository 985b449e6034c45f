/*
 * Puts the game's arguments last, behind "--args", so the opener hands them on instead of reading
 * them itself.
 */
#include "app/game_start.h"

namespace zv {

std::vector<std::string> openerArguments(const std::string& app, const std::vector<std::string>& gameArgs) {
  std::vector<std::string> args{"-n", app};
  if (!gameArgs.empty()) {
    args.push_back("--args");
    args.insert(args.end(), gameArgs.begin(), gameArgs.end());
  }
  return args;
}

}  // namespace zv
