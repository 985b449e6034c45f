// The window's three named colours and the small colour helpers every piece uses.
#pragma once

#include <QColor>

namespace zv::ui {

// sRGB, fully opaque; created once and shared read-only.
const QColor& night();  // #0A0912, background and the darkening shades
const QColor& amber();  // #FFB34E, the accent
const QColor& ink();    // #F6F1E7, all light text

// A colour from unit sRGB components (0..1), rounded to 8 bits per channel.
QColor rgb(double r, double g, double b, double opacity = 1.0);
// `c` with its alpha multiplied by `opacity` ("ink at 65 %").
QColor faded(const QColor& c, double opacity);

}  // namespace zv::ui
