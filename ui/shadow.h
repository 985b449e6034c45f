// Drop shadows and glows: a shape's alpha blurred with a Gaussian, tinted and
// drawn beneath the shape.
//
// A shadow's "blur radius" is taken as the radius of the visible spread, and
// the Gaussian's standard deviation is half of it (sigma = radius / 2), the
// usual reading of a CSS / Core Animation shadow radius. The kernel runs to
// 3 sigma on each side, so a shadow reaches about 1.5 x radius past the shape.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <functional>

class QPainter;

namespace zv::ui {

// Standard deviation, in points, of the Gaussian used for a blur radius.
inline double shadowSigma(double blurRadius) { return blurRadius / 2.0; }
// How far, in points, a shadow of that radius reaches past its shape.
double shadowReach(double blurRadius);

// Blurs the alpha channel of `img` (premultiplied ARGB) in place with a
// Gaussian of `sigmaPx` device pixels; colour channels are replaced by
// `color`, premultiplied by the blurred alpha times the colour's own alpha.
void tintedBlur(QImage& img, double sigmaPx, const QColor& color);

// Draws `shape` (painting in points, into `bounds`) with a shadow beneath it:
// `color`, `blurRadius` and `offset` in points. The shape is rendered once
// into an offscreen layer at the painter's device pixel ratio.
void drawWithShadow(QPainter& p, const QRectF& bounds, const QColor& color, double blurRadius,
                    QPointF offset, const std::function<void(QPainter&)>& shape);

}  // namespace zv::ui
