/*
 * Holds steps posted from any thread under one mutex and runs them one at a time on the thread
 * that calls run(). Each post wakes that thread. A due timer is taken before the queue, and quit()
 * wins over both, leaving the remaining steps unrun.
 */
#include "tools/update/main_loop.h"

namespace zv {

void MainLoop::post(std::function<void()> step) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(std::move(step));
  wake_.notify_one();
}

void MainLoop::postAfter(double seconds, std::function<void()> step) {
  auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::lock_guard<std::mutex> hold(lock_);
  timers_.emplace(at, std::move(step));
  wake_.notify_one();
}

void MainLoop::quit() {
  std::lock_guard<std::mutex> hold(lock_);
  quit_ = true;
  wake_.notify_one();
}

void MainLoop::run(const std::function<bool()>& afterStep) {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
        if (quit_) return;
        if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
          step = std::move(timers_.begin()->second);
          timers_.erase(timers_.begin());
          break;
        }
        if (!queue_.empty()) {
          step = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (timers_.empty()) {
          wake_.wait(hold);
        } else {
          wake_.wait_until(hold, timers_.begin()->first);
        }
      }
    }
    // The lock is released by now, so the step may itself call post(), postAfter() or quit()
    // without a deadlock.
    step();
    step = nullptr;  // a step may hold the model; let it go before waiting again
    if (!afterStep()) return;
  }
}

}  // namespace zv
