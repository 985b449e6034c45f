/*
 * Draws the launcher's large button and turns clicks on its box into play(). A model change
 * reaches sync() through the watch, lookFor() maps state and progress to a Look, and a repaint is
 * requested only if that Look differs. Painting runs from paintEvent() through rendered() to
 * paintButton(), with the pixmap kept until the look, hover or pixel ratio changes. Pointer input
 * takes its own path: the Pointer sibling sets the hover and pressed flags, and activate() checks
 * the model again before playing.
 */
#include "ui/play_button.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "ui/palette.h"
#include "ui/shadow.h"
#include "ui/spaced.h"

namespace zv::ui {

// Depends on its arguments alone, so sync() and activate() apply the same rule for what is
// clickable. A failed state is live but not primary: it can be clicked, yet keeps the plain look.
PlayButton::Look PlayButton::lookFor(UIState state, double progress) {
  Look l;
  l.live = state == UIState::ready || state == UIState::offline || state == UIState::failed;
  l.primary = l.live && state != UIState::failed;
  switch (state) {
    case UIState::downloading:
      // Rounded down, so 0.999 shows 99 and 100 appears only once progress reaches 1. A negative
      // progress means no known fraction and gets the waiting caption. The last percent sign is
      // literal, since no digit follows it.
      l.label = progress >= 0 ? QStringLiteral("ЗАГРУЗКА %1 %").arg(qint64(std::floor(progress * 100)))
                              : QStringLiteral("ПОДОЖДИТЕ");
      break;
    case UIState::ready:
    case UIState::offline:
      l.label = QStringLiteral("ИГРАТЬ");
      break;
    case UIState::failed:
      l.label = QStringLiteral("ПОВТОРИТЬ");
      break;
    case UIState::busy:
      l.label = QStringLiteral("ЗАПУСК…");
      break;
    default:
      l.label = QStringLiteral("ПОДОЖДИТЕ");
      break;
  }
  return l;
}

QPainterPath PlayButton::outline(const QRectF& b, double radius) {
  // Corner reach 1.28 r with the control points pulled towards the corner so
  // the curve's middle sits where a circular arc of radius r would be.
  const double a = std::min({radius * 1.28, b.width() / 2, b.height() / 2});
  // For radius 10, a is 12.8 and the curve's middle lies a * (1 + 3k) / 8 = 2.93 in from each
  // edge, as on a circle of radius 10.
  const double k = 0.277;
  QPainterPath path;
  path.moveTo(b.left() + a, b.top());
  path.lineTo(b.right() - a, b.top());
  path.cubicTo(b.right() - a * k, b.top(), b.right(), b.top() + a * k, b.right(), b.top() + a);
  path.lineTo(b.right(), b.bottom() - a);
  path.cubicTo(b.right(), b.bottom() - a * k, b.right() - a * k, b.bottom(), b.right() - a, b.bottom());
  path.lineTo(b.left() + a, b.bottom());
  path.cubicTo(b.left() + a * k, b.bottom(), b.left(), b.bottom() - a * k, b.left(), b.bottom() - a);
  path.lineTo(b.left(), b.top() + a);
  path.cubicTo(b.left(), b.top() + a * k, b.left() + a * k, b.top(), b.left() + a, b.top());
  path.closeSubpath();
  return path;
}

// Takes the pointer for the box alone; the button itself, glow and all, is
// transparent to it. Painting nothing, it shows the button beneath.
class PlayButton::Pointer final : public QWidget {
 public:
  Pointer(PlayButton& button, QWidget* parent) : QWidget(parent), button_(button) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Ignoring the event lets other buttons' presses pass on to the parent.
    if (e->button() != Qt::LeftButton) {
      e->ignore();
      return;
    }
    button_.pressed_ = true;
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A click needs both press and release inside the box; dragging off before letting go cancels
    // it.
    const bool click = button_.pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    button_.pressed_ = false;
    if (click) button_.activate();
  }
  void enterEvent(QEnterEvent*) override { button_.setHover(true); }
  void leaveEvent(QEvent*) override { button_.setHover(false); }

 private:
  PlayButton& button_;
};

PlayButton::PlayButton(std::shared_ptr<Model> model, QWidget* parent)
    : QWidget(parent), watch_(std::move(model), this, [this] { sync(); }) {
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  resize(int(boxWidth) + 2 * margin, int(boxHeight) + 2 * margin);
  pointer_ = new Pointer(*this, parent);  // created after the button, so above it
  pointer_->setGeometry(QRectF(margin, margin, boxWidth, boxHeight).toAlignedRect());
  // The watch reports only later changes, so the first look has to be read here.
  sync();
}

PlayButton::~PlayButton() { delete pointer_; }

// Siblings do not follow each other's visibility; without this a hidden button would leave its box
// still taking clicks.
void PlayButton::setVisible(bool visible) {
  QWidget::setVisible(visible);
  pointer_->setVisible(visible);
}

void PlayButton::setBox(const QRectF& b) {
  setGeometry(QRectF(b.left() - margin, b.top() - margin, b.width() + 2 * margin, b.height() + 2 * margin)
                  .toAlignedRect());
  pointer_->setGeometry(b.toAlignedRect());
}

QRectF PlayButton::box() const { return QRectF(margin, margin, boxWidth, boxHeight); }

void PlayButton::sync() {
  const Model& m = watch_.model();
  Look l = lookFor(m.state(), m.progress());
  if (l.label != look_.label || l.live != look_.live || l.primary != look_.primary) update();
  look_ = l;
}

void PlayButton::activate() {
  // Read afresh: a queued sync may not have run yet after the last change.
  const Model& m = watch_.model();
  if (lookFor(m.state(), m.progress()).live) watch_.model().play();
}

void PlayButton::setHover(bool h) {
  if (h == hover_) return;
  hover_ = h;
  update();
}

void PlayButton::hideEvent(QHideEvent* e) {
  // Cleared so the button comes back at rest and a release after it is shown again cannot complete
  // an old press.
  hover_ = false;
  pressed_ = false;
  QWidget::hideEvent(e);
}

void PlayButton::paintButton(QPainter& p) const {
  const QRectF b = box();
  const QPainterPath path = outline(b, cornerRadius);
  if (look_.primary) {
    QLinearGradient g(0, b.top(), 0, b.bottom());
    g.setColorAt(0, hover_ ? rgb(1.0, 0.84, 0.55) : rgb(1.0, 0.77, 0.41));
    g.setColorAt(1, hover_ ? rgb(1.0, 0.67, 0.24) : amber());
    p.fillPath(path, g);
    Spaced(look_.label, 20, rgb(0.11, 0.07, 0.04), 4).drawCentred(p, b);
  } else {
    // Hover brightens the plain look only when a click would do something.
    p.fillPath(path, QColor(255, 255, 255, hover_ && look_.live ? 69 : 41));  // 27 % / 16 %
    Spaced(look_.label, 16, faded(ink(), 0.85), 2).drawCentred(p, b);
    QPen pen(faded(ink(), 0.35), 1.0);
    p.strokePath(path, pen);
  }
}

const QPixmap& PlayButton::rendered(double dpr) {
  // The key must name whatever state paintButton() reads; a new input left out of it would keep
  // showing the old pixmap.
  const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                          .arg(look_.label)
                          .arg(look_.primary)
                          .arg(look_.live)
                          .arg(hover_)
                          .arg(dpr);
  if (key == cacheKey_) return cache_;
  cacheKey_ = key;
  QPixmap pm(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  if (look_.primary) {
    const double radius = hover_ ? 22 : 16;
    // The hover glow of radius 22 has sigma 11 and reaches 34 points, which fits the margin of 36.
    // A larger radius needs a larger margin, or the widget's edge cuts the glow.
    drawWithShadow(p, box(), faded(amber(), hover_ ? 0.6 : 0.4), radius, QPointF(0, 0),
                   [this](QPainter& q) { paintButton(q); });
  } else {
    paintButton(p);  // the secondary look's shadow is clear
  }
  p.end();
  cache_ = pm;
  return cache_;
}

void PlayButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, rendered(p.device()->devicePixelRatioF()));
}

}  // namespace zv::ui
