// macOS: the system's application opener starts a new instance of the bundle
// and hands it everything after "--args"; it returns once the app is running.
#include "app/game_start.h"
#include "engine/engine.h"

namespace zv {

const char* const gameStartFailedDetail = "macOS не открыл приложение. Попробуйте «Проверить файлы».";

int startGame(const std::string& app, const std::vector<std::string>& gameArgs, std::string* why) {
  const int status = Engine::sh("/usr/bin/open", openerArguments(app, gameArgs));
  if (status != 0 && why) *why = "/usr/bin/open ended with status " + std::to_string(status);
  return status;
}

}  // namespace zv
