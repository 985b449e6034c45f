// A main thread that the test drives by hand: posted steps wait in a queue
// until the test runs them, so every interleaving is deterministic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app/main_thread.h"

namespace zv::test {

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
    changed_.notify_all();
  }
  void quit() override { ++quits; }

  // Runs one queued step, waiting for a background thread to post one.
  // False when nothing arrived within `patience` (a hung run, not a timing).
  bool runOne(std::chrono::seconds patience = std::chrono::seconds(60)) { return runOneThen({}, patience); }

  // As runOne, and then `after` while the step still exists: a step may hold
  // the last reference to what it ran on, which goes with the step.
  bool runOneThen(const std::function<void()>& after, std::chrono::seconds patience = std::chrono::seconds(60)) {
    std::function<void()> step;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!changed_.wait_for(hold, patience, [&] { return !queue_.empty(); })) return false;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    step();
    if (after) after();
    return true;
  }

  // Waits until at least n steps are queued; false when they did not come
  // within `patience`.
  bool waitForSteps(size_t n, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, patience, [&] { return queue_.size() >= n; });
  }

  // Waits until at least n delayed steps wait to be taken; false when they
  // did not come within `patience`.
  bool waitForDelayed(size_t n, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, patience, [&] { return delayed_.size() >= n; });
  }

  // Runs the queued steps, and those they queue, until none is left.
  void runAll() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (queue_.empty()) return;
        step = std::move(queue_.front());
        queue_.pop_front();
      }
      step();
    }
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

}  // namespace zv::test
