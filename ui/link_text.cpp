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
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f = textFont();
  p.setFont(f);
  p.setPen(colour());
  p.drawText(QPointF(0, QFontMetricsF(f).ascent()), text_);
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
