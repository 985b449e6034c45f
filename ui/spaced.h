// A short letter-spaced text in the narrow bold face: the header, the setting
// subtitle and the play button's caption.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

namespace zv::ui {

class Spaced {
 public:
  // `kern`: extra points between adjacent characters (it is also added after
  // the last one, which widens a centred text by `kern`).
  Spaced(QString text, double size, QColor color, double kern);

  const QString& text() const { return text_; }
  double size() const { return size_; }
  const QColor& color() const { return color_; }
  double kern() const { return kern_; }

  QFont font() const;
  // One line: the advance of the text and the face's line height; an empty
  // text takes no room at all.
  QSizeF extent() const;
  void draw(QPainter& p, QPointF topLeft) const;
  void drawCentred(QPainter& p, const QRectF& box) const;

 private:
  QString text_;
  double size_;
  QColor color_;
  double kern_;
};

}  // namespace zv::ui
