#include "launcher/qt_main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <cmath>

namespace zv {

void QtMainThread::post(std::function<void()> step) {
  // Events to one receiver are delivered in the order they were posted.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

void QtMainThread::postAfter(double seconds, std::function<void()> step) {
  const int ms = int(std::lround(std::max(0.0, seconds) * 1000.0));
  // The timer must be started by the GUI thread, whoever asks for it.
  post([ms, step = std::move(step)]() mutable {
    QTimer::singleShot(ms, QCoreApplication::instance(), std::move(step));
  });
}

void QtMainThread::quit() {
  post([] { QCoreApplication::quit(); });
}

}  // namespace zv
