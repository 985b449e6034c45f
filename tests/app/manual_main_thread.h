// A main thread that the test drives by hand: posted steps wait in a queue
// until the test runs them, so every interleaving is deterministic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app/main_thread.h"

namespace zv {

class ManualMainThread : public MainThread {
 public:
  void post(std::function<void()> step) override {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(step));
    ++posted_;
    changed_.notify_all();
  }
  void postAfter(double seconds, std::function<void()> step) override {
    std::lock_guard<std::mutex> hold(lock_);
    delayed_.emplace_back(seconds, std::move(step));
  }
  void quit() override { ++quits; }

  // Runs one queued step, waiting for a background thread to post one.
  // False when nothing arrived within `patience` (a hung run, not a timing).
  bool runOne(std::chrono::seconds patience = std::chrono::seconds(60)) {
    std::function<void()> step;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!changed_.wait_for(hold, patience, [&] { return !queue_.empty(); })) return false;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    step();
    return true;
  }

  // Runs steps until `done` holds after one of them.
  template <class Pred>
  bool runUntil(Pred done) {
    while (!done()) {
      if (!runOne()) return false;
    }
    return true;
  }

  size_t pending() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
  }
  size_t posted() {
    std::lock_guard<std::mutex> hold(lock_);
    return posted_;
  }
  std::vector<std::pair<double, std::function<void()>>> takeDelayed() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(delayed_, {});
  }
  // Drops what is queued (outside the lock: a dropped step may own the model).
  void clear() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::pair<double, std::function<void()>>> droppedLater;
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(queue_);
    droppedLater.swap(delayed_);
  }

  int quits = 0;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<double, std::function<void()>>> delayed_;
  size_t posted_ = 0;
};

// How many threads the process has right now.
inline size_t threadCount() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The thread count before a test starts threads of its own. A thread is
// started and joined first: a sanitizer may add a helper thread of its own
// with the process's first new thread, and that one stays.
inline size_t baselineThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

// The update run and the apply workers are detached threads: nothing can join
// them, and a test process that exits while one is still unwinding (freeing
// its per-thread library state) makes the leak checker report that state. The
// kernel's task list is the only place their end shows, so a test that ran an
// update looks there before it ends, until at most `baseline` threads remain.
inline bool waitForThreadsToEnd(size_t baseline, std::chrono::seconds patience = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (threadCount() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zv
