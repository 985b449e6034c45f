// zelvanor-update: installs or updates the game without a window. It drives
// the launcher's model through one update run and exits with the outcome:
// 0 ready (or game started with --autoplay), 1 failed, 2 offline, 64 a usage
// error, 130 interrupted, 143 terminated.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/model.h"
#include "tools/update/command_line.h"
#include "tools/update/display.h"
#include "tools/update/main_loop.h"

using namespace zv;

namespace {

constexpr double tickSeconds = 0.1;
// sysexits' EX_USAGE. Not 2: that has long meant "offline, playable", and a
// script that accepts it must not take a mistyped option for a playable game.
constexpr int usageStatus = 64;
constexpr auto quitWait = std::chrono::seconds(2);

int exitCode(const Model& m) {
  switch (m.state()) {
    case UIState::ready:
    case UIState::busy: return 0;
    case UIState::offline: return 2;
    case UIState::failed: return 1;
    default: return -1;
  }
}

// What a command that runs no update prints, and its exit status; -1 for a
// command that runs one.
int answerWithoutRun(const UpdateCommand& command) {
  switch (command.action) {
    case UpdateCommand::Action::help: std::fputs(updateHelp().c_str(), stdout); return 0;
    case UpdateCommand::Action::version: std::fputs(updateVersion().c_str(), stdout); return 0;
    case UpdateCommand::Action::usage:
      std::fprintf(stderr, "zelvanor-update: %s (see zelvanor-update --help)\n", command.problem.c_str());
      return usageStatus;
    case UpdateCommand::Action::run: break;
  }
  return -1;
}

// SIGINT and SIGTERM are taken by a thread of their own (sigwait), so nothing
// but a plain post happens in reaction to them; the signal's number lands in
// the result. Called before any other thread exists, so all of them have the
// signals blocked.
std::shared_ptr<std::atomic<int>> watchStopSignals(const std::shared_ptr<MainLoop>& loop) {
  // A reader that goes away (`| head -1`) must not kill an install halfway:
  // output then fails quietly and the run ends as it would have.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  auto stoppedBy = std::make_shared<std::atomic<int>>(0);
  std::thread([loop, stoppedBy, stopping] {
    int sig = 0;
    while (sigwait(&stopping, &sig) != 0) {
    }
    stoppedBy->store(sig);
    loop->post([] {});
  }).detach();
  return stoppedBy;
}

// Runs the loop until the run has ended; its exit status. A stop signal ends
// the process from here.
int runToEnd(MainLoop& loop, Model& m, Display& display, const std::atomic<int>& stoppedBy) {
  int code = -1;
  loop.run([&] {
    // What was shown before the signal is written out first.
    display.flush();
    if (const int sig = stoppedBy.load()) {
      // Quitting: the run stops at its next check, its transfers writing
      // what they hold, so partial downloads stay for the next run; it is
      // given a little time for that (a retry's pause is not waited out),
      // and no static destructor may race it on the way out.
      m.cancel.set();
      m.waitForRunsToEnd(quitWait);
      display.abandon();
      std::_Exit(128 + sig);
    }
    if (m.working()) return true;
    code = exitCode(m);
    return code < 0;
  });
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const UpdateCommand command =
      UpdateCommand::parse(std::vector<std::string>(argv, argv + argc), Environment::process());
  if (const int answered = answerWithoutRun(command); answered >= 0) return answered;

  auto loop = std::make_shared<MainLoop>();
  const auto stoppedBy = watchStopSignals(loop);

  std::shared_ptr<Model> m = Model::create(command.options, loop);
  m->limitRate(command.limitRate);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Display display(*m, terminal, stdout);
  m->onFolderWait = [&display](bool waiting) { display.note(waiting ? "ждём другой запуск…" : ""); };

  std::function<void()> tick;  // re-posts itself, so it lives as long as main()
  if (terminal) {
    tick = [&] {
      display.tick();
      loop->postAfter(tickSeconds, tick);
    };
    loop->postAfter(tickSeconds, tick);
  }

  m->run(command.verify);
  display.flush();
  const int code = runToEnd(*loop, *m, display, *stoppedBy);
  display.finish();
  std::fflush(stdout);
  if ((m->state() == UIState::failed || m->state() == UIState::offline) && !m->lastError().empty()) {
    const std::string line = "zelvanor-update: " + Display::oneField(m->lastError()) + "; журнал: " +
                             Display::oneField(m->engine().local(layout::logFile)) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // The run's thread is detached and may still be unwinding (its last
  // reference to the model, the libraries' per-thread state). Ending here,
  // without static destructors, keeps exit from racing it.
  std::_Exit(code < 0 ? 1 : code);
}
