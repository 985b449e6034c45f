// macOS: the system's application opener starts a new instance of the bundle
// and hands it everything after "--args"; it returns once the app is running.
#include "app/game_start.h"
#include "engine/engine.h"

namespace zv {

const char* const gameStartFailedDetail = "macOS не открыл приложение. Попробуйте «Проверить файлы».";

int startGame(const std::string& app, const std::vector<std::string>& gameArgs) {
  return Engine::sh("/usr/bin/open", openerArguments(app, gameArgs));
}

}  // namespace zv
