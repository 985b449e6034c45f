// Shared by the window tests: one QApplication on the offscreen platform, a
// model with a hand-driven main thread, and pixel helpers.
#pragma once

#include <QApplication>
#include <QColor>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImage>
#include <QSignalSpy>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/model.h"
#include "tests/support/manual_main_thread.h"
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
  // Steps still queued or delayed may own the model: they go first, so the
  // model ends with the rig.
  ~ModelRig() { main->clear(); }
  ModelRig(const ModelRig&) = delete;
  ModelRig& operator=(const ModelRig&) = delete;

  // Lets the views' queued reactions to model changes run.
  static void settle() { QCoreApplication::processEvents(); }
};

inline bool amberish(QRgb c) { return qRed(c) > 225 && qGreen(c) > 140 && qGreen(c) < 225 && qBlue(c) < 150; }

// A PNG of the whole window, as --shot writes it.
inline bool isWindowPng(const QString& path) {
  QImage img;
  return img.load(path, "PNG") && img.width() == 960 && img.height() == 560;
}

// Waits, without polling on a timer, for `path` to become the snapshot.
inline bool waitForSnapshot(const QString& path, std::chrono::seconds limit) {
  QFileSystemWatcher watcher({QFileInfo(path).absolutePath()});
  QSignalSpy spy(&watcher, &QFileSystemWatcher::directoryChanged);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!isWindowPng(path)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    spy.wait(int(left.count()));
  }
  return true;
}

}  // namespace zv::test
