// The one large control: its caption says what the launcher is doing, and it
// is clickable only when there is something to do (play, or retry).
#pragma once

#include <QPainterPath>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>

#include "app/model.h"
#include "ui/model_watch.h"

namespace zv::ui {

class PlayButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr double boxWidth = 236, boxHeight = 60, cornerRadius = 10;
  // The widget reaches past its box by this much on every side, for the glow;
  // only the box itself reacts to the pointer. The glow lets the pointer
  // through to whatever lies under it (a link of a long row, say): the
  // pointer is handled by a stand-in widget that covers just the box.
  static constexpr int margin = 36;

  struct Look {
    bool live = false;     // clickable: ready, offline, failed
    bool primary = false;  // the gold look: ready, offline
    QString label;
  };
  static Look lookFor(UIState state, double progress);

  // A rounded rectangle with continuous corners: each corner's curve starts
  // earlier than a circular arc and eases into the straight edge.
  static QPainterPath outline(const QRectF& box, double radius);

  // The parent holds the pointer's stand-in beside the button, so it is required.
  PlayButton(std::shared_ptr<Model> model, QWidget* parent);
  ~PlayButton() override;
  void setVisible(bool visible) override;

  void setBox(const QRectF& box);  // parent coordinates
  QRectF box() const;              // widget coordinates
  const Look& look() const { return look_; }
  bool hovered() const { return hover_; }
  // A click or the Return key: play() when live, nothing otherwise.
  void activate();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  class Pointer;
  friend class Pointer;
  void sync();
  void setHover(bool h);
  void paintButton(QPainter& p) const;
  const QPixmap& rendered(double dpr);

  ModelWatch watch_;
  Look look_;
  bool hover_ = false;
  bool pressed_ = false;
  Pointer* pointer_ = nullptr;  // a sibling over the box, owned by the parent
  QPixmap cache_;
  QString cacheKey_;
};

}  // namespace zv::ui
