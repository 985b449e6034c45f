/*
 * Builds the shared colours on first use and derives others from unit components, clamping them
 * before they reach QColor.
 */
#include "ui/palette.h"

#include <algorithm>
#include <cmath>

namespace zv::ui {

namespace {
// Clamps, then rounds to nearest: 0.77 gives 196.35, so 196.
int unit8(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }
}  // namespace

const QColor& night() {
  static const QColor c(10, 9, 18);
  return c;
}

const QColor& amber() {
  static const QColor c(255, 179, 78);
  return c;
}

const QColor& ink() {
  static const QColor c(246, 241, 231);
  return c;
}

QColor rgb(double r, double g, double b, double opacity) {
  QColor c(unit8(r), unit8(g), unit8(b));
  c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
  return c;
}

// Scales the existing alpha rather than replacing it: 0.5 faded by 0.5 ends near 0.25.
QColor faded(const QColor& c, double opacity) {
  QColor out = c;
  out.setAlphaF(float(std::clamp(c.alphaF() * opacity, 0.0, 1.0)));
  return out;
}

}  // namespace zv::ui
