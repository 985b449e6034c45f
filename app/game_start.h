// Starting the game application as a new, detached process.
#pragma once

#include <string>
#include <vector>

namespace zv {

// Starts the game application at `app` with the game arguments, detached from
// the launcher. Returns 0 once the game's program was really executed,
// non-zero when it could not be started, and then, given `why`, says there
// what was wrong, in the log's words (not executable, a folder without its
// start file, the exec's error). Never waits for the game.
int startGame(const std::string& app, const std::vector<std::string>& gameArgs, std::string* why = nullptr);

// A game start's outcome: 0 once the game was started; otherwise non-zero,
// with why it failed where that is known.
struct StartOutcome {
  StartOutcome(int status = 0, std::string why = {}) : status(status), why(std::move(why)) {}
  int status;
  std::string why;
};

// The failed start's detail, naming the system that would not open the game.
extern const char* const gameStartFailedDetail;

// The application opener's argument list on macOS: "-n", the application,
// then "--args" and the game arguments only when there are any.
std::vector<std::string> openerArguments(const std::string& app, const std::vector<std::string>& gameArgs);

}  // namespace zv
