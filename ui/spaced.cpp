/*
 * Measures and paints one line of letter-spaced text, with extent() and draw() both using font()
 * so the measured size matches the painted text.
 */
#include "ui/spaced.h"

#include <QFontMetricsF>
#include <QPainter>

#include "ui/fonts.h"

namespace zv::ui {

Spaced::Spaced(QString text, double size, QColor color, double kern)
    : text_(std::move(text)), size_(size), color_(color), kern_(kern) {}

QFont Spaced::font() const {
  QFont f = face(QStringLiteral("PTSans-NarrowBold"), size_);
  f.setLetterSpacing(QFont::AbsoluteSpacing, kern_);
  return f;
}

QSizeF Spaced::extent() const {
  if (text_.isEmpty()) return {0, 0};
  QFontMetricsF fm(font());
  return {fm.horizontalAdvance(text_), fm.height()};
}

void Spaced::draw(QPainter& p, QPointF topLeft) const {
  if (text_.isEmpty()) return;
  QFont f = font();
  QFontMetricsF fm(f);
  p.save();
  p.setFont(f);
  p.setPen(color_);
  // drawText takes the baseline, so the ascent is added to put the line's top at topLeft.
  p.drawText(QPointF(topLeft.x(), topLeft.y() + fm.ascent()), text_);
  p.restore();
}

void Spaced::drawCentred(QPainter& p, const QRectF& box) const {
  // The width includes the trailing kern: at kern 4 the glyphs sit 2 points left of centre.
  QSizeF e = extent();
  draw(p, QPointF(box.center().x() - e.width() / 2, box.center().y() - e.height() / 2));
}

}  // namespace zv::ui
