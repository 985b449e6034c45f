// The main thread as the model sees it: a queue of steps run in posting order.
#pragma once

#include <functional>

namespace zv {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queue a step; steps run on the main thread in the order they were posted.
  virtual void post(std::function<void()> step) = 0;
  // Queue a step to run `seconds` from now.
  virtual void postAfter(double seconds, std::function<void()> step) = 0;
  // End the application normally (runs its quit handling).
  virtual void quit() = 0;
};

}  // namespace zv
