// zelvanor-publish: publishes a build folder for the launcher (the command
// line and its subcommands: command_line.h, cmd/).
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "tools/publish/command_line.h"

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;  // a second signal ends the process at once
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  installSignals();
  return zv::publish::runCommandLine(std::vector<std::string>(argv, argv + argc), &stopRequested);
}
