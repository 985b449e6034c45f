// The thin progress bar of the status block: a known fraction as a glowing
// fill, a sliding segment while checking without one, or the bare track.
#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "app/model.h"
#include "ui/clock.h"
#include "ui/model_watch.h"

namespace zv::ui {

class ProgressLine : public QWidget {
  Q_OBJECT
 public:
  static constexpr double lineHeight = 3;
  static constexpr double segmentWidth = 160;
  static constexpr double period = 1.6;  // seconds per pass of the segment
  static constexpr double glowRadius = 4;
  // The widget reaches this far past its slot on every side, so the fill's
  // glow is not cut at the slot's edges.
  static constexpr int margin = 8;

  enum class Mode { determinate, indeterminate, none };
  static Mode modeFor(UIState state, double progress);
  // Width of the determinate fill in a track of width w.
  static double fillWidth(double w, double progress);
  // Left edge of the sliding segment, relative to the track's left end, at
  // clock time t (seconds since 2001-01-01 UTC).
  static double segmentLeft(double w, double t);

  explicit ProgressLine(std::shared_ptr<Model> model, QWidget* parent = nullptr, Clock clock = referenceNow);

  // Places the line in its slot (parent coordinates); the widget is the slot
  // grown by `margin`.
  void setSlot(const QRectF& slot);
  QRectF slot() const;   // parent coordinates
  QRectF track() const;  // widget coordinates: W x 3, centred in the slot's height
  Mode mode() const { return mode_; }
  bool animating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void sync();
  void updateTimer();
  const QPixmap& fillPixmap(double dpr);

  ModelWatch watch_;
  Clock clock_;
  QTimer timer_;
  QRectF slot_;
  Mode mode_ = Mode::none;
  double progress_ = -1;
  QPixmap fill_;
  double fillKey_ = -2, fillDpr_ = 0, fillW_ = -1;
};

}  // namespace zv::ui
