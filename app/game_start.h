// Starting the game application as a new, detached process.
#pragma once

#include <string>
#include <vector>

namespace zv {

// Starts the game application at `app` with the game arguments, detached from
// the launcher. Returns 0 once the game's program was really executed,
// non-zero when it could not be started. Never waits for the game.
int startGame(const std::string& app, const std::vector<std::string>& gameArgs);

// The failed start's detail, naming the system that would not open the game.
extern const char* const gameStartFailedDetail;

// The application opener's argument list on macOS: "-n", the application,
// then "--args" and the game arguments only when there are any.
std::vector<std::string> openerArguments(const std::string& app, const std::vector<std::string>& gameArgs);

}  // namespace zv
