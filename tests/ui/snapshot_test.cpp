// The real launcher binary in snapshot mode, on the offscreen platform,
// against a server that does not answer.
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/ui/ui_support.h"

namespace zv {
namespace {

struct Launcher {
  test::TempDir dir;
  QProcess proc;

  void start(const std::string& shot, const QStringList& gameArgs = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("ZV_SERVER");
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(QString::fromUtf8(ZV_BINARY_DIR "/zelvanor-launcher"),
               QStringList{"--server", "http://127.0.0.1:1", "--root", QString::fromStdString(dir / "game"), "--shot",
                           QString::fromStdString(shot)} +
                   gameArgs);
    ASSERT_TRUE(proc.waitForStarted(10000));
  }
  ~Launcher() {
    if (proc.state() != QProcess::NotRunning) {
      proc.kill();
      proc.waitForFinished(10000);
    }
  }
};

bool isWindowPng(const QString& path) {
  QImage img;
  return img.load(path, "PNG") && img.width() == 960 && img.height() == 560;
}

// Waits, without polling on a timer, for `path` to become the snapshot.
bool waitForSnapshot(const QString& path, std::chrono::seconds limit) {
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

TEST(Snapshot, WritesTheWindowThreeSecondsAfterStartReplacingAFile) {
  test::qtApp();
  Launcher l;
  const std::string shot = l.dir / "shot.png";
  test::writeFile(shot, "an older file that is not a picture");
  const auto started = std::chrono::steady_clock::now();
  l.start(shot);
  ASSERT_TRUE(waitForSnapshot(QString::fromStdString(shot), std::chrono::seconds(30)));
  const auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, std::chrono::milliseconds(2900)) << "the snapshot waits 3 s";
  EXPECT_EQ(l.proc.state(), QProcess::Running) << "the launcher carries on after the snapshot";

  QImage img(QString::fromStdString(shot));
  // The failed state (no server): the secondary button and the red status line.
  const QRgb button = img.pixel(684, 470);
  EXPECT_LT(qRed(button), 120);
  int redness = -255;
  for (int x = 50; x < 300; ++x)
    for (int y = 428; y < 450; ++y) redness = std::max(redness, qRed(img.pixel(x, y)) - qGreen(img.pixel(x, y)));
  EXPECT_GT(redness, 60);
}

TEST(Snapshot, AFolderThatDoesNotExistIsSkippedAndTheLauncherCarriesOn) {
  test::qtApp();
  Launcher l;
  const std::string shot = l.dir / "missing/folder/shot.png";
  l.start(shot);
  // Past the 3-second mark the launcher must still be running, having written nothing.
  EXPECT_FALSE(l.proc.waitForFinished(5000));
  EXPECT_EQ(l.proc.state(), QProcess::Running);
  EXPECT_FALSE(test::exists(l.dir / "missing"));
}

TEST(Snapshot, ArgumentsForTheGameAreNotTakenByTheToolkit) {
  // Each of these means something to Qt; to the launcher they are the game's.
  test::qtApp();
  Launcher l;
  const std::string shot = l.dir / "shot.png";
  l.start(shot, {"-platform", "nosuch", "-qwindowgeometry", "10x10+0+0", "-reverse"});
  ASSERT_TRUE(waitForSnapshot(QString::fromStdString(shot), std::chrono::seconds(30)))
      << "exit code " << l.proc.exitCode();
}

}  // namespace
}  // namespace zv
