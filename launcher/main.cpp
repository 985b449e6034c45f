// zelvanor-launcher: the desktop window over the launcher model.
#include <QApplication>
#include <QBuffer>
#include <QGuiApplication>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "launcher/first_frame.h"
#include "launcher/launcher_window.h"
#include "launcher/qt_messages.h"
#include "launcher/qt_main_thread.h"
#include "app/model.h"
#include "app/options.h"
#include "ui/fonts.h"
#include "ui/launcher_view.h"

namespace {

// Writes a PNG of the window's content, replacing the file; a path that
// cannot be written is skipped without a word.
void writeSnapshot(QWidget& window, const std::string& path) {
  const QPixmap shot = window.grab();  // at the window's device pixel ratio
  if (shot.isNull()) return;
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !shot.save(&buffer, "PNG") || png.isEmpty()) return;
  QSaveFile out(QString::fromStdString(path));
  if (!out.open(QIODevice::WriteOnly)) return;
  if (out.write(png) != png.size()) {
    out.cancelWriting();
    return;
  }
  out.commit();
}

}  // namespace

int main(int argc, char** argv) {
  zv::markMainEntered();
  zv::setProcessArguments(argc, argv);
  // Without a display QApplication would abort with a core dump.
  if (const std::string why = zv::missingDisplay([](const char* name) { return std::getenv(name); }); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // Qt's start-up remarks (no runtime folder, a platform without raise())
  // are no business of the player's terminal: they go to the log.
  zv::routeQtMessages();
  // Qt would take some arguments as its own options (-platform, -display,
  // -stylesheet, ...), and every argument the launcher does not know belongs
  // to the game: Qt sees only the program's name.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  zv::qtStarted();
  QGuiApplication::setDesktopFileName(QStringLiteral("zelvanor-launcher"));
  QApplication::setApplicationDisplayName(QStringLiteral("Короче, мирвенга"));

  auto mainThread = std::make_shared<zv::QtMainThread>();
  std::shared_ptr<zv::Model> model = zv::model(mainThread);  // parses the options, builds the engine
  const zv::Options& opts = zv::options();
  zv::logQtMessagesTo([model](const std::string& line) { model->engine().log(line); });
  zv::ui::setFontLog([model](const std::string& line) { model->engine().log(line); });

  zv::LauncherWindow window(model);
  if (zv::firstFrameTraceWanted()) {
    QObject::connect(window.view(), &zv::ui::LauncherView::firstFramePainted, [] { zv::reportFirstFrame(); });
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::center() rounds an even size's centre down: centred from the sizes instead.
    window.move(area.x() + (area.width() - zv::LauncherWindow::width) / 2,
                area.y() + (area.height() - zv::LauncherWindow::height) / 2);
  }
  window.show();
  window.raise();
  window.activateWindow();
  window.view()->setFocus();

  // A run that ends at once (a retry while the server is still down) would
  // leave the window looking as it did: its checking state stays half a second.
  model->shortestRun = std::chrono::milliseconds(500);
  model->run(false);
  if (opts.shot) {
    const std::string path = *opts.shot;
    // Precise: a coarse timer of this length may fire 5 % early.
    QTimer::singleShot(3000, Qt::PreciseTimer, &window, [&window, path] { writeSnapshot(window, path); });
  }

  // Whatever ends the event loop (closing the window, the quit after a game
  // start), the engine's work is told to stop; it is waited for a little below.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [model] { model->cancel.set(); });
  const int rc = app.exec();
  model->cancel.set();
  // The run's transfers write what they hold before the process ends; a run
  // that takes longer (a retry's pause) is not waited for.
  model->waitForRunsToEnd(std::chrono::seconds(2));
  // An update run may still be unwinding on its own thread; running static
  // destructors under it would race, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(rc);
}
