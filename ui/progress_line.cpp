/*
 * Paints the progress track and, over it, either a glowing fill or a sliding segment. Model
 * changes arrive through the watch in sync(), which picks the mode, stores the progress and starts
 * or stops the timer. The timer only requests repaints; the segment's position comes from the
 * clock at paint time, so late or dropped ticks do not slow it down. The fill is cached, as its
 * glow needs a blur.
 */
#include "ui/progress_line.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "ui/palette.h"
#include "ui/shadow.h"

namespace zv::ui {

ProgressLine::Mode ProgressLine::modeFor(UIState state, double progress) {
  // A known fraction wins over the state, so checking or hashing with progress 0 or more shows a
  // fill, not the segment.
  if (progress >= 0) return Mode::determinate;
  if (state == UIState::checking || state == UIState::hashing) return Mode::indeterminate;
  return Mode::none;
}

double ProgressLine::fillWidth(double w, double progress) { return std::clamp(progress, 0.0, 1.0) * w; }

double ProgressLine::segmentLeft(double w, double t) {
  double f = std::fmod(t, period) / period;
  // fmod keeps the sign of t, so a negative clock time is wrapped back into 0..1.
  if (f < 0) f += 1;
  // The segment starts just outside the left end and leaves fully at the right. For w = 586 it
  // goes from -160 through 213 at half a period towards 586.
  return (w + segmentWidth) * f - segmentWidth;
}

ProgressLine::ProgressLine(std::shared_ptr<Model> model, QWidget* parent, Clock clock)
    : QWidget(parent), watch_(std::move(model), this, [this] { sync(); }), clock_(clock ? std::move(clock) : Clock(referenceNow)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  sync();
}

void ProgressLine::setSlot(const QRectF& slot) {
  slot_ = slot;
  setGeometry(slot.toAlignedRect().adjusted(-margin, -margin, margin, margin));
  update();
}

QRectF ProgressLine::slot() const { return slot_; }

QRectF ProgressLine::track() const {
  // The widget sits on whole pixels but the slot may not; subtracting pos() keeps the fraction. A
  // slot left of 50.5 puts the widget at 42 and the track at 8.5.
  const QPointF origin = slot_.topLeft() - QPointF(pos());
  return QRectF(origin.x(), origin.y() + (slot_.height() - lineHeight) / 2, slot_.width(), lineHeight);
}

void ProgressLine::sync() {
  const Model& m = watch_.model();
  Mode mode = modeFor(m.state(), m.progress());
  if (mode != mode_ || m.progress() != progress_) update();
  mode_ = mode;
  progress_ = m.progress();
  updateTimer();
}

void ProgressLine::updateTimer() {
  if (mode_ == Mode::indeterminate && isVisible()) {
    // The segment moves at the display's rate; no timer runs in the other modes.
    double hz = 60;
    // A missing screen or a rate below 1 leaves 60 Hz, an interval of 17 ms.
    if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen(); s && s->refreshRate() >= 1)
      hz = s->refreshRate();
    // At least 1 ms, because a zero interval would fire on every turn of the event loop.
    timer_.setInterval(std::max(1, int(std::lround(1000.0 / hz))));
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
}

void ProgressLine::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The mode may have turned indeterminate while hidden, when updateTimer() starts nothing.
  updateTimer();
}

void ProgressLine::hideEvent(QHideEvent* e) {
  timer_.stop();
  QWidget::hideEvent(e);
}

const QPixmap& ProgressLine::fillPixmap(double dpr) {
  const QRectF tr = track();
  // The initial key of -2 matches no drawable progress, so the first call renders.
  if (fillKey_ == progress_ && fillDpr_ == dpr && fillW_ == tr.width()) return fill_;
  fillKey_ = progress_;
  fillDpr_ = dpr;
  fillW_ = tr.width();
  QPixmap pm(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  const double w = fillWidth(tr.width(), progress_);
  if (w > 0) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF fill(tr.left(), tr.top(), w, tr.height());
    // Radius 4 gives a reach of 7 points, within the margin of 8.
    drawWithShadow(p, fill, faded(amber(), 0.8), glowRadius, QPointF(0, 0), [fill](QPainter& q) {
      QLinearGradient g(fill.left(), 0, fill.right(), 0);
      g.setColorAt(0, rgb(1.0, 0.84, 0.55));
      g.setColorAt(1, amber());
      q.fillRect(fill, g);
    });
  }
  fill_ = pm;
  return fill_;
}

void ProgressLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF tr = track();
  p.fillRect(tr, QColor(255, 255, 255, 46));  // white at 18 %
  switch (mode_) {
    case Mode::determinate:
      p.drawPixmap(0, 0, fillPixmap(devicePixelRatioF()));
      break;
    case Mode::indeterminate: {
      const double left = tr.left() + segmentLeft(tr.width(), clock_());
      QRectF seg(left, tr.top(), segmentWidth, tr.height());
      QLinearGradient g(seg.left(), 0, seg.right(), 0);
      g.setColorAt(0, faded(amber(), 0));
      g.setColorAt(1, amber());
      // Near both ends of a pass the segment lies partly outside the track.
      p.setClipRect(tr);
      p.fillRect(seg, g);
      break;
    }
    case Mode::none:
      break;
  }
}

}  // namespace zv::ui
