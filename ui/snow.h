// The falling snow over the artwork: 160 flakes, each falling and drifting at
// its own constant rate and swaying on a slow sine. Takes no mouse input.
#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <random>
#include <vector>

#include "ui/clock.h"

namespace zv::ui {

struct Flake {
  double x = 0;      // centre before the sway, points
  double y = 0;      // centre, points
  double r = 0;      // radius, points
  double speed = 0;  // downwards, points per second; also scales the sway
  double drift = 0;  // sideways, points per second
  double phase = 0;  // of the sway, radians
  double alpha = 0;  // opacity of the white fill
};

class Snow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int count = 160;
  static constexpr double maxStep = 0.1;      // seconds one update may advance
  static constexpr double minInterval = 1.0 / 30.0;  // between ticks
  // Absolute bounds, independent of the view's size.
  static constexpr double bottomOut = 570, leftOut = -50, rightOut = 1010;

  // `clock` gives the current time (seconds since 2001-01-01 UTC); `seed`
  // fixes the random source (tests), 0 picks one from the system.
  explicit Snow(QWidget* parent = nullptr, Clock clock = referenceNow, uint32_t seed = 0);

  // A new random flake: anywhere in the initial band (y in [0, 560]) or just
  // above the top edge (y = -10).
  Flake make(bool anywhere);
  // One update step at time `now`: advances every flake by the time since the
  // previous step (at most 0.1 s) and replaces those that left the field.
  void step(double now);
  // What the frame timer does: step to the clock's time and redraw, unless
  // the previous tick was less than 1/30 s ago. True when it ticked.
  bool tick();

  double drawTime() const { return drawTime_; }
  bool animating() const { return timer_.isActive(); }
  // Draws `flakes` as they look at time `t` (seconds since 2001), skipping
  // those wholly outside `visible`.
  // Where a flake is drawn at time `t`: its disc, swayed sideways.
  static QRectF drawnBox(const Flake& f, double t);
  static void paintFlakes(QPainter& p, const std::vector<Flake>& flakes, double t, const QRectF& visible);

  std::vector<Flake> flakes;
  double last;  // time of the previous update step

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  double uniform(double lo, double hi);

  Clock clock_;
  std::mt19937 rng_;
  QTimer timer_;
  double lastTick_ = -1e300;
  double drawTime_;
};

}  // namespace zv::ui
