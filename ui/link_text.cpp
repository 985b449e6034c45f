#include "ui/link_text.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "ui/fonts.h"
#include "ui/palette.h"

namespace zv::ui {

LinkText::LinkText(QString text, std::function<void()> action, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), action_(std::move(action)) {
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_Hover, false);
  setFocusPolicy(Qt::NoFocus);
  resize(sizeHint());
}

QColor LinkText::colour() const { return hover_ ? amber() : faded(ink(), 0.70); }

QFont LinkText::textFont() const {
  QFont f = face(QStringLiteral("PTSans-Regular"), fontSize);
  f.setUnderline(hover_);
  return f;
}

QSize LinkText::sizeHint() const {
  QFontMetricsF fm(face(QStringLiteral("PTSans-Regular"), fontSize));
  return QSize(int(std::ceil(fm.horizontalAdvance(text_))), int(std::ceil(fm.height())));
}

void LinkText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The snow repaints everything under it 30 times a second; shaping the
  // text again each time costs more than the rest of the label, so the drawn
  // text is kept until its look changes.
  const double dpr = devicePixelRatioF();
  if (drawn_.isNull() || drawnHover_ != hover_ || drawnDpr_ != dpr || drawn_.deviceIndependentSize() != QSizeF(size())) {
    QPixmap pm(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter q(&pm);
    q.setRenderHint(QPainter::TextAntialiasing);
    const QFont f = textFont();
    q.setFont(f);
    q.setPen(colour());
    q.drawText(QPointF(0, QFontMetricsF(f).ascent()), text_);
    q.end();
    drawn_ = std::move(pm);
    drawnHover_ = hover_;
    drawnDpr_ = dpr;
  }
  p.drawPixmap(0, 0, drawn_);
}

void LinkText::setHover(bool h) {
  if (h == hover_) return;
  hover_ = h;
  update();
}

void LinkText::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void LinkText::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (click && action_) action_();
}

void LinkText::enterEvent(QEnterEvent*) { setHover(true); }

void LinkText::leaveEvent(QEvent*) { setHover(false); }

void LinkText::hideEvent(QHideEvent* e) {
  // Hidden under the pointer, it gets no leave event; it must come back at rest.
  hover_ = false;
  pressed_ = false;
  QWidget::hideEvent(e);
}

}  // namespace zv::ui
