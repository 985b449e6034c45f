// The real launcher binary in snapshot mode, on the offscreen platform,
// against a server that does not answer.
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/support/program.h"
#include "tests/ui/ui_support.h"

namespace zv {
namespace {

using test::waitForSnapshot;

struct Launcher {
  test::TempDir dir;
  QProcess proc;

  // `more`: further environment variables; `keepErr`: stderr is read, not forwarded.
  void start(const std::string& shot, const QStringList& gameArgs = {}, const QStringList& more = {},
             bool keepErr = false) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("ZV_SERVER");
    for (const QString& v : more) env.insert(v.section('=', 0, 0), v.section('=', 1));
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(keepErr ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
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
  // The window as it was at that moment: the secondary button, and the
  // failed state's red status line once the run against no server has ended
  // (half a second in, as a rule). The snapshot keeps to its time, not to
  // the run's: on a machine slow enough to hold the run up past it, the
  // window is still checking, its segment sliding along the progress line.
  const QRgb button = img.pixel(684, 470);
  EXPECT_LT(qRed(button), 120);
  int redness = -255;
  for (int x = 50; x < 300; ++x)
    for (int y = 428; y < 450; ++y) redness = std::max(redness, qRed(img.pixel(x, y)) - qGreen(img.pixel(x, y)));
  int sliding = 0;
  for (int x = 50; x < 636; ++x)
    for (int y = 428; y < 520; ++y) sliding += test::amberish(img.pixel(x, y));
  EXPECT_TRUE(redness > 60 || sliding > 0) << "neither failed (redness " << redness << ") nor checking";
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

// Qt's start-up remarks (no runtime folder here, a platform without raise())
// go to the launcher's log, not to the player's terminal.
TEST(Snapshot, QtsStartUpRemarksGoToTheLogNotToStderr) {
  test::qtApp();
  Launcher l;
  const std::string shot = l.dir / "shot.png";
  l.start(shot, {}, {"XDG_RUNTIME_DIR="}, true);
  ASSERT_TRUE(waitForSnapshot(QString::fromStdString(shot), std::chrono::seconds(30)));
  l.proc.kill();
  l.proc.waitForFinished(10000);
  EXPECT_EQ(l.proc.readAllStandardError().toStdString(), "");
  const std::string log = test::readFile(joinPath(l.dir / "game", layout::logFile));
  EXPECT_NE(log.find(" qt: QStandardPaths: XDG_RUNTIME_DIR not set"), std::string::npos) << log;
}

// Without a display the launcher says so in one line, names the terminal
// program that needs none, and exits 1 instead of aborting in Qt.
TEST(LauncherStart, WithoutADisplayItSaysSoAndExits1) {
  test::TempDir dir;
  const std::string launcher = ZV_BINARY_DIR "/zelvanor-launcher";
  const std::string root = dir / "game";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string err;  // the start of the one line
  } cases[] = {
      {"nothing named", {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + dir.path()},
       "zelvanor-launcher: не найден дисплей (не заданы DISPLAY и WAYLAND_DISPLAY) — окну нужен графический сеанс."},
      {"X asked for", {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY=wayland-9"},
       "zelvanor-launcher: не найден дисплей (не задан DISPLAY)"},
      // Named, but nothing answers there: Qt's fatal message is turned into the line.
      {"a display that does not answer", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:4711", "XAUTHORITY=/nonexistent"},
       "zelvanor-launcher: не удалось подключиться к дисплею :4711 — окну нужен работающий графический сеанс."},
  };
  ASSERT_FALSE(test::exists("/tmp/.X11-unix/X4711")) << "an X server listens on :4711 here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramResult r = test::runProgram({launcher, "--server", "http://127.0.0.1:1", "--root", root}, c.env);
    EXPECT_FALSE(r.killed) << "ended by signal " << r.exit - 128;
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("zelvanor-update"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(test::exists(root));
}

// Without the window's faces the texts are drawn in what the system has, and
// the log says so; with no face that has Cyrillic letters the log says the
// texts show as boxes and what to install.
TEST(Snapshot, WithoutTheWindowsFacesTheLogSaysWhatDrawsTheTexts) {
  test::qtApp();
  const struct {
    const char* name;
    const char* fonts;  // inside <fontconfig>
    const char* line;
  } cases[] = {
      {"DejaVu only",
       "<dir>/usr/share/fonts/truetype/dejavu</dir><include ignore_missing=\"yes\">/etc/fonts/conf.d</include>",
       " font: PTSans-Regular is not installed; drawn in DejaVu Sans"},
      {"no face at all", "",
       " font: PTSans-Regular is not installed; no installed face has Cyrillic letters, so the window's texts show "
       "as boxes (install fonts-paratype)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher l;
    const std::string conf = l.dir / "fonts.conf";
    test::writeFile(conf, std::string("<?xml version=\"1.0\"?><fontconfig>") + c.fonts + "<cachedir>" +
                              (l.dir / "fc-cache") + "</cachedir></fontconfig>\n");
    const std::string shot = l.dir / "shot.png";
    l.start(shot, {}, {QString::fromStdString("FONTCONFIG_FILE=" + conf)});
    ASSERT_TRUE(waitForSnapshot(QString::fromStdString(shot), std::chrono::seconds(30)));
    const std::string log = test::readFile(joinPath(l.dir / "game", layout::logFile));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zv
