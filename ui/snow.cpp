#include "ui/snow.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zv::ui {

Snow::Snow(QWidget* parent, Clock clock, uint32_t seed)
    : QWidget(parent), clock_(clock ? std::move(clock) : Clock(referenceNow)), rng_(seed ? seed : std::random_device{}()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  last = clock_();
  drawTime_ = last;
  flakes.reserve(count);
  for (int i = 0; i < count; ++i) flakes.push_back(make(true));
  // Whole milliseconds above 1/30 s, on a precise timer, so the frame rate
  // stays at or below 30 per second.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(int(std::ceil(minInterval * 1000.0)));
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

double Snow::uniform(double lo, double hi) {
  // Closed interval: the upper end is reachable.
  std::uniform_real_distribution<double> d(lo, std::nextafter(hi, std::numeric_limits<double>::max()));
  return std::min(d(rng_), hi);
}

Flake Snow::make(bool anywhere) {
  Flake f;
  const double d = uniform(0, 1);
  f.x = uniform(-40, 1000);
  f.y = anywhere ? uniform(0, 560) : -10;
  f.drift = uniform(-12, 12);
  f.phase = uniform(0, 2 * std::numbers::pi);
  f.r = 0.6 + 2.6 * d * d;
  f.speed = 20 + 70 * d;
  f.alpha = 0.25 + 0.6 * d;
  return f;
}

void Snow::step(double now) {
  double dt = now - last;
  last = now;
  if (flakes.empty()) return;
  dt = std::min(dt, maxStep);
  for (Flake& f : flakes) {
    f.y += f.speed * dt;
    f.x += f.drift * dt;
    if (f.y > bottomOut || f.x < leftOut || f.x > rightOut) f = make(false);
  }
}

bool Snow::tick() {
  const double now = clock_();
  // A timer that fires a little early must not push the rate over 30 a second.
  if (now - lastTick_ < minInterval) return false;
  lastTick_ = now;
  if (now != last) step(now);
  drawTime_ = now;
  update();
  return true;
}

void Snow::paintFlakes(QPainter& p, const std::vector<Flake>& flakes, double t, const QRectF& visible) {
  const double sway = 0.9 * t;
  p.setPen(Qt::NoPen);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c(255, 255, 255);
  for (const Flake& f : flakes) {
    const double cx = f.x + std::sin(f.phase + sway) * 6.0 * f.speed / 60.0;
    QRectF box(cx - f.r, f.y - f.r, 2 * f.r, 2 * f.r);
    if (!visible.intersects(box.adjusted(-1, -1, 1, 1))) continue;
    c.setAlphaF(float(f.alpha));
    p.setBrush(c);
    p.drawEllipse(box);
  }
}

void Snow::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  paintFlakes(p, flakes, drawTime_, QRectF(e->rect()));
}

void Snow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  timer_.start();
}

void Snow::hideEvent(QHideEvent* e) {
  timer_.stop();
  QWidget::hideEvent(e);
}

}  // namespace zv::ui
