// The model's main-thread queue on top of Qt's event loop.
#pragma once

#include "app/main_thread.h"

namespace zv {

class QtMainThread : public MainThread {
 public:
  // Safe from any thread: queued on the GUI thread in posting order.
  void post(std::function<void()> step) override;
  void postAfter(double seconds, std::function<void()> step) override;
  void quit() override;
};

}  // namespace zv
