// The pictures of the launcher: a winter night over mountains, forest and a
// village, and the application icon. Same input, same pixels.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <cstdint>
#include <vector>

namespace bggen {

// A small, fixed random source, so the pictures do not depend on the
// standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) / double(1ull << 53); }
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }

 private:
  uint64_t s_;
};

// One fir: tiers from the top down and the trunk's visible foot.
struct Fir {
  struct Tier {
    QPainterPath outline;  // the whole tier, closed
    QPainterPath edge;     // its right side, apex to tip, where moonlight catches the snow
  };
  std::vector<Tier> tiers;
  QPolygonF trunk;
  double rimWidth = 0;  // how far the moonlit rim stands out from a tier's right side
};

// A fir standing at x on the ground line groundY, `height` tall.
Fir firShape(double x, double groundY, double height);
void paintFir(QPainter& p, const Fir& fir, const QColor& body, const QColor& snow);

QImage paintScene(int width, int height, uint64_t seed);
QImage paintIcon(int size);
// The same icon as an SVG document, for the theme's scalable size.
QString iconSvg();
// The pixel sizes the icon theme gets a picture of.
const std::vector<int>& iconSizes();

}  // namespace bggen
