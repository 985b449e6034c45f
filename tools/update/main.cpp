// zelvanor-update: installs or updates the game without a window. It takes the
// launcher's own command line, drives the same model through one update run
// and exits with the outcome: 0 ready (or game started with --autoplay),
// 1 failed, 2 offline, 130 interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/model.h"
#include "tools/update/display.h"
#include "tools/update/main_loop.h"

using namespace zv;

namespace {

constexpr double tickSeconds = 0.1;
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

}  // namespace

int main(int argc, char** argv) {
  setProcessArguments(argc, argv);
  // A reader that goes away (`| head -1`) must not kill an install halfway:
  // output then fails quietly and the run ends as it would have.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGINT is taken by a thread of its own (sigwait), so nothing but a plain
  // post happens in reaction to it. Blocked before any other thread exists.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto loop = std::make_shared<MainLoop>();
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  std::thread([loop, interrupted, interrupt] {
    int sig = 0;
    while (sigwait(&interrupt, &sig) != 0) {
    }
    interrupted->store(true);
    loop->post([] {});
  }).detach();

  std::shared_ptr<Model> m = model(loop);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Display display(*m, terminal, stdout);

  std::function<void()> tick;  // re-posts itself, so it lives as long as main()
  if (terminal) {
    tick = [&] {
      display.tick();
      loop->postAfter(tickSeconds, tick);
    };
    loop->postAfter(tickSeconds, tick);
  }

  m->run(false);
  display.flush();

  int code = -1;
  loop->run([&] {
    // What was shown before the signal is written out first.
    display.flush();
    if (interrupted->load()) {
      // Quitting: the run stops at its next check, its transfers writing
      // what they hold; it is given a little time for that (a retry's pause
      // is not waited out), and no static destructor may race it on the way
      // out.
      m->cancel.set();
      m->waitForRunsToEnd(quitWait);
      display.abandon();
      std::_Exit(130);
    }
    if (m->working()) return true;
    code = exitCode(*m);
    return code < 0;
  });
  display.finish();
  std::fflush(stdout);
  // The run's thread is detached and may still be unwinding (its last
  // reference to the model, the libraries' per-thread state). Ending here,
  // without static destructors, keeps exit from racing it.
  std::_Exit(code < 0 ? 1 : code);
}
