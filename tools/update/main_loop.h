// The terminal front end's main thread: a queue of steps and a few timers,
// run by main() itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "app/main_thread.h"

namespace zv {

class MainLoop : public MainThread {
 public:
  void post(std::function<void()> step) override;
  void postAfter(double seconds, std::function<void()> step) override;
  void quit() override;

  // Runs steps in posting order (a timer's step once it is due) until quit()
  // or until `afterStep`, called after every step, returns false.
  void run(const std::function<bool()>& afterStep);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  bool quit_ = false;
};

}  // namespace zv
