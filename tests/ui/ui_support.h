// Shared by the window tests: one QApplication on the offscreen platform, a
// model with a hand-driven main thread, and pixel helpers.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/model.h"
#include "tests/support/tempdir.h"

namespace zv::test {

inline QApplication& qtApp() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "zv_ui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // kept for the life of the process
  }();
  return *app;
}

// Steps are kept until the test runs them; posts may come from any thread.
class ManualMainThread : public MainThread {
 public:
  void post(std::function<void()> step) override {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  void postAfter(double seconds, std::function<void()> step) override {
    std::lock_guard lock(m_);
    delayed_.push_back(seconds);
    (void)step;
  }
  void quit() override {
    std::lock_guard lock(m_);
    ++quits_;
  }
  // Waits until at least n steps are queued (bounded); true when they are.
  bool waitForSteps(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return steps_.size() >= n; });
  }
  void runAll() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(m_);
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }
  std::vector<double> delayed() {
    std::lock_guard lock(m_);
    return delayed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  std::vector<double> delayed_;
  int quits_ = 0;
};

struct ModelRig {
  TempDir dir;
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  int starts = 0;
  std::shared_ptr<Model> model;

  ModelRig() {
    model = Model::create(Options("http://127.0.0.1:1", dir / "game"), main,
                          [this](const std::string&, const std::vector<std::string>&) {
                            ++starts;
                            return 0;
                          });
  }
  // Lets the views' queued reactions to model changes run.
  static void settle() { QCoreApplication::processEvents(); }
};

inline bool amberish(QRgb c) { return qRed(c) > 225 && qGreen(c) > 140 && qGreen(c) < 225 && qBlue(c) < 150; }

}  // namespace zv::test
