#include "ui/snow.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>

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
  // The whole field is repainted: the flakes cover all of it, and a region
  // of a few hundred small boxes costs more to clip by than to redraw.
  if (now != last) step(now);
  drawTime_ = now;
  update();
  return true;
}

QRectF Snow::drawnBox(const Flake& f, double t) {
  const double cx = f.x + std::sin(f.phase + 0.9 * t) * 6.0 * f.speed / 60.0;
  return QRectF(cx - f.r, f.y - f.r, 2 * f.r, 2 * f.r);
}

namespace {

// Flakes are drawn as small pre-rendered discs: anti-aliased ellipse paths cost
// far more per frame than blitting a few pixels. A disc is kept per radius
// (1/20 point steps) and per quarter-pixel offset, so positions stay sub-pixel.
class DiscCache {
 public:
  const QImage& disc(double dpr, double r, int qx, int qy) {
    if (dpr != dpr_) {
      cache_.clear();
      dpr_ = dpr;
    }
    const int rStep = int(std::lround(r * 20));
    const quint64 key = (quint64(rStep) << 8) | quint64(qx << 4) | quint64(qy);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    const double rpx = rStep / 20.0 * dpr;
    const int side = int(std::ceil(2 * rpx)) + 3;
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(1 + rpx + qx / 4.0, 1 + rpx + qy / 4.0), rpx, rpx);
    }
    img.setDevicePixelRatio(dpr);
    return cache_.emplace(key, std::move(img)).first->second;
  }

 private:
  double dpr_ = 0;
  std::unordered_map<quint64, QImage> cache_;
};

}  // namespace

void Snow::paintFlakes(QPainter& p, const std::vector<Flake>& flakes, double t, const QRectF& visible) {
  static DiscCache discs;  // painting happens on the main thread only
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QTransform base = p.worldTransform();
  const double opacity = p.opacity();
  for (const Flake& f : flakes) {
    const QRectF box = drawnBox(f, t);
    const double cx = box.center().x();
    if (!visible.intersects(box.adjusted(-1, -1, 1, 1))) continue;
    // The disc's top-left in device pixels, split into whole and quarter pixels.
    const double rq = std::lround(f.r * 20) / 20.0;
    const double ox = (cx - rq) * dpr - 1 + base.dx() * dpr, oy = (f.y - rq) * dpr - 1 + base.dy() * dpr;
    const double wx = std::floor(ox), wy = std::floor(oy);
    int qx = int(std::lround((ox - wx) * 4)), qy = int(std::lround((oy - wy) * 4));
    double px = wx, py = wy;
    if (qx == 4) { qx = 0; px += 1; }
    if (qy == 4) { qy = 0; py += 1; }
    p.setOpacity(opacity * f.alpha);
    p.setWorldTransform(QTransform::fromTranslate(0, 0));
    p.drawImage(QPointF(px / dpr, py / dpr), discs.disc(dpr, f.r, qx, qy));
    p.setWorldTransform(base);
  }
  p.setOpacity(opacity);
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
