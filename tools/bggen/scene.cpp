/*
 * Paints the night scene in layers from back to front, and builds the icon as pixels and as SVG
 * from one set of constants and arm lines. paintScene owns the image and a single Rng, which it
 * passes by reference to the layers that scatter things. The order of the layers therefore decides
 * both what covers what and which random numbers each gets: one more draw in an early layer
 * changes the later random ones. Firs are made in two steps, geometry in firShape and colour in
 * paintFir, for the distant forest and the foreground alike.
 */
#include "scene.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <vector>

namespace bggen {

namespace {

constexpr double pi = 3.14159265358979323846;

// A mountain ridge: a few long sines plus a jagged random walk, as y per x.
std::vector<double> ridge(Rng& rng, int samples, double base, double amp, double rough) {
  // One more point than samples, so that both ends of the ridge, t = 0 and t = 1, are included.
  std::vector<double> y(size_t(samples) + 1);
  const double p1 = rng.range(0, 2 * pi), p2 = rng.range(0, 2 * pi), p3 = rng.range(0, 2 * pi);
  double walk = 0;
  for (int i = 0; i <= samples; ++i) {
    const double t = double(i) / samples;
    walk += rng.range(-rough, rough);
    // The decay pulls the walk back towards zero, so it can't drift off: its size stays below
    // rough * 0.92 / 0.08, or 11.5 times rough.
    walk *= 0.92;
    // y grows downwards, so the waves are subtracted to raise the ridge. Their weights add up to
    // 1, which keeps this part within amp of base.
    y[size_t(i)] = base - amp * (0.55 * std::sin(t * 5.1 + p1) + 0.3 * std::sin(t * 11.7 + p2) +
                                 0.15 * std::sin(t * 23.3 + p3)) +
                   walk;
  }
  return y;
}

// Spreads the points evenly over the width and closes the shape along the bottom edge, so filling
// it covers everything below the ridge. y needs at least two points, because n is a divisor.
QPainterPath ridgePath(const std::vector<double>& y, double w, double h) {
  QPainterPath path;
  const int n = int(y.size()) - 1;
  path.moveTo(0, h);
  for (int i = 0; i <= n; ++i) path.lineTo(w * i / n, y[size_t(i)]);
  path.lineTo(w, h);
  path.closeSubpath();
  return path;
}

void mountains(QPainter& p, Rng& rng, double w, double h, double base, double amp, QColor lit, QColor body,
               double rough) {
  auto y = ridge(rng, 240, base, amp, rough);
  // The smallest y is the highest peak. Starting the gradient there puts the lit colour on the
  // summit this ridge really reached, whatever the random walk did.
  double top = h;
  for (double v : y) top = std::min(top, v);
  QLinearGradient g(0, top, 0, base + amp * 0.8);
  g.setColorAt(0, lit);
  g.setColorAt(0.45, body.lighter(115));
  g.setColorAt(1, body);
  p.fillPath(ridgePath(y, w, h), g);
}

// x is the left wall and groundY the foot of the house; s scales every length. Each part is
// painted over the one before, so the glow has to come first and the windows last.
void cabin(QPainter& p, double x, double groundY, double s, bool twoWindows) {
  const QColor wall(18, 16, 28), roofSnow(176, 188, 220);
  const double w = 90 * s, hgt = 46 * s;
  QRectF body(x, groundY - hgt, w, hgt);
  // Warm light spilling around the windows.
  QRadialGradient glow(body.center(), 150 * s);
  glow.setColorAt(0, QColor(255, 170, 80, 70));
  glow.setColorAt(1, QColor(255, 170, 80, 0));
  // The square reaches exactly as far as the glow's radius, where its alpha is 0, so its sides
  // don't show.
  p.fillRect(QRectF(body.center().x() - 150 * s, body.center().y() - 150 * s, 300 * s, 300 * s), glow);
  p.fillRect(body, wall);
  QPainterPath roof;
  roof.moveTo(x - 10 * s, groundY - hgt);
  roof.lineTo(x + w / 2, groundY - hgt - 34 * s);
  roof.lineTo(x + w + 10 * s, groundY - hgt);
  roof.closeSubpath();
  p.fillPath(roof, wall);
  // A bent band along both slopes: its outer edge peaks 2 * s above the roof's ridge and its inner
  // edge 6 * s below it, so the dark gable stays visible underneath.
  QPainterPath snow;
  snow.moveTo(x - 12 * s, groundY - hgt + 2 * s);
  snow.lineTo(x + w / 2, groundY - hgt - 36 * s);
  snow.lineTo(x + w + 12 * s, groundY - hgt + 2 * s);
  snow.lineTo(x + w + 4 * s, groundY - hgt + 4 * s);
  snow.lineTo(x + w / 2, groundY - hgt - 28 * s);
  snow.lineTo(x - 4 * s, groundY - hgt + 4 * s);
  snow.closeSubpath();
  p.fillPath(snow, roofSnow);
  p.fillRect(QRectF(x + w * 0.68, groundY - hgt - 30 * s, 9 * s, 20 * s), wall);  // chimney
  auto window = [&](double wx) {
    QRectF r(wx, groundY - hgt * 0.68, 14 * s, 16 * s);
    p.fillRect(r, QColor(255, 196, 110));
    p.fillRect(QRectF(r.center().x() - 0.8 * s, r.top(), 1.6 * s, r.height()), QColor(120, 70, 30));
  };
  window(x + w * 0.2);
  if (twoWindows) window(x + w * 0.62);
}

}  // namespace

// Works out the outlines without painting. For a height of 100 the tiers start 0, 19, 38 and 57
// below the apex and are 36 tall each, so neighbours overlap by 17 and the lowest ends at 93,
// which leaves 7 for the foot of the trunk.
Fir firShape(double x, double groundY, double height) {
  Fir fir;
  const int tiers = 4;
  const double width = height * 0.46;
  fir.rimWidth = height * 0.012;
  for (int i = 0; i < tiers; ++i) {
    const double top = groundY - height + i * height * 0.19;
    const double bottom = top + height * 0.36;
    // Lower tiers are wider: the factor runs 0.565, 0.71, 0.855, 1, which for a height of 100
    // gives half widths of about 13, 16.3, 19.7 and 23.
    const double half = width / 2 * (0.42 + 0.58 * (i + 1) / tiers);
    const double rise = bottom - top;
    // Sides that sag a little between the tip and the apex, and an underside
    // of drooping tufts that arches up towards the trunk.
    Fir::Tier tier;
    // The edge stays an open curve. The outline starts as a copy of it, so the rim stroked later
    // follows the tier's right side exactly.
    tier.edge = QPainterPath(QPointF(x, top));
    tier.edge.quadTo(QPointF(x + half * 0.42, top + rise * 0.70), QPointF(x + half, bottom));
    QPainterPath outline = tier.edge;
    const int tufts = 5;
    for (int j = 1; j <= 2 * tufts; ++j) {
      const double u = double(j) / (2 * tufts);  // 0 at the right tip, 1 at the left
      const double across = 1 - 2 * u;
      // Zero at both tips and a tenth of the tier's rise at the trunk, where across is 0.
      const double arch = rise * 0.10 * (1 - across * across);
      // Even points are lifted a little and odd ones are not, which gives the underside its
      // zigzag.
      const double tuft = j % 2 ? 0 : rise * 0.035;
      outline.lineTo(x + half * across, bottom - arch - tuft);
    }
    outline.quadTo(QPointF(x - half * 0.42, top + rise * 0.70), QPointF(x, top));
    outline.closeSubpath();
    tier.outline = outline;
    fir.tiers.push_back(tier);
  }
  // The trunk widens into the snow and starts under the lowest tier, so only
  // a short, tapering foot shows.
  const Fir::Tier& low = fir.tiers.back();
  // For a height of 100 the trunk starts at 87, while the underside of the lowest tier arches up
  // to 89.4 at the middle. The trunk's top is thus tucked behind the tier and no gap opens.
  const double hidden = low.outline.boundingRect().bottom() - height * 0.06;
  const double foot = height * 0.034, neck = height * 0.012;
  fir.trunk << QPointF(x - neck, hidden) << QPointF(x + neck, hidden) << QPointF(x + foot, groundY)
            << QPointF(x - foot, groundY);
  return fir;
}

void paintFir(QPainter& p, const Fir& fir, const QColor& body, const QColor& snow) {
  // The moonlit rims first, then the whole tree over them as one shape: a rim
  // shows only outside the tree, never as a strip across a tier above or
  // below its own.
  QPainterPathStroker band;
  // A stroke is centred on its line, so it takes twice the rim's width to stand out by rimWidth;
  // the tree then covers the inner half.
  band.setWidth(2 * fir.rimWidth);
  band.setCapStyle(Qt::FlatCap);
  QPainterPath tree;
  tree.addPolygon(fir.trunk);
  for (const Fir::Tier& t : fir.tiers) {
    p.fillPath(band.createStroke(t.edge), snow);
    tree.addPath(t.outline);
  }
  // Tiers overlap each other and the trunk, and the default odd-even rule would leave holes there.
  // Winding fill works because all the outlines run the same way round; one drawn in reverse would
  // cancel out where it overlaps a tier.
  tree.setFillRule(Qt::WindingFill);
  p.fillPath(tree, body);
}

namespace {

// Sky, deep blue over a paler horizon.
void paintSky(QPainter& p, double w, double h) {
  QLinearGradient sky(0, 0, 0, h * 0.7);
  sky.setColorAt(0, QColor(7, 9, 26));
  sky.setColorAt(0.55, QColor(22, 30, 64));
  sky.setColorAt(1, QColor(58, 70, 112));
  p.fillRect(QRectF(0, 0, w, h), sky);
}

// Aurora curtains: thin vertical strokes fading downwards along slow waves.
void paintAurora(QPainter& p, double w, double h, double s) {
  for (double x = 0; x < w; x += 2 * s) {
    const double t = x / w;
    // Zero up to t = 0.25, strongest at t = 0.65 and nearly gone at the right edge. Negative sines
    // are cut off before squaring, which would otherwise light up the left side as well.
    const double strength = std::pow(std::max(0.0, std::sin(pi * (t - 0.25) / 0.8)), 2.0);
    if (strength <= 0.01) continue;
    const double y0 = h * (0.10 + 0.05 * std::sin(t * 7.3) + 0.025 * std::sin(t * 19.1 + 1.3));
    const double len = h * (0.16 + 0.06 * std::sin(t * 13.7 + 0.4));
    QLinearGradient g(0, y0, 0, y0 + len);
    g.setColorAt(0, QColor(90, 255, 200, 0));
    g.setColorAt(0.25, QColor(90, 240, 190, int(34 * strength)));
    g.setColorAt(1, QColor(60, 160, 200, 0));
    // The extra half pixel makes neighbouring strokes overlap, so no thin gaps show between them.
    p.fillRect(QRectF(x, y0, 2 * s + 0.5, len), g);
  }
}

// Stars, thinning towards the horizon.
void paintStars(QPainter& p, Rng& rng, double w, double h, double s) {
  for (int i = 0; i < 650; ++i) {
    // The power crowds the stars towards the top: a draw of 0.5 lands at about 0.20 of the height
    // rather than 0.31. None lies below 0.62.
    const double x = rng.range(0, w), y = h * std::pow(rng.unit(), 1.6) * 0.62;
    // Cubing the draw keeps most stars small and lets a few grow large.
    const double r = (0.5 + 1.3 * std::pow(rng.unit(), 3.0)) * s * 1.6;
    const int a = int(255 * (0.25 + 0.7 * rng.unit()) * (1.0 - y / (h * 0.7)));
    // The pen stays off after this layer. paintMoon and paintSparkles draw their ellipses without
    // setting one, so they depend on it.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 236, 255, std::clamp(a, 0, 255)));
    p.drawEllipse(QPointF(x, y), r, r);
  }
}

// The moon and its halo.
void paintMoon(QPainter& p, double w, double h) {
  const QPointF moon(w * 0.80, h * 0.17);
  QRadialGradient halo(moon, w * 0.26);
  halo.setColorAt(0, QColor(200, 215, 255, 70));
  halo.setColorAt(0.25, QColor(160, 180, 240, 28));
  halo.setColorAt(1, QColor(160, 180, 240, 0));
  p.fillRect(QRectF(0, 0, w, h), halo);
  const double mr = w * 0.032;
  QRadialGradient disc(moon - QPointF(mr * 0.3, mr * 0.3), mr * 1.3);
  disc.setColorAt(0, QColor(252, 250, 238));
  disc.setColorAt(1, QColor(214, 214, 204));
  p.setBrush(disc);
  p.drawEllipse(moon, mr, mr);
  p.setBrush(QColor(180, 182, 176, 90));
  p.drawEllipse(moon + QPointF(mr * 0.25, -mr * 0.2), mr * 0.28, mr * 0.22);
  p.drawEllipse(moon + QPointF(-mr * 0.3, mr * 0.3), mr * 0.2, mr * 0.16);
}

// A band of low mist over the valley, and the distant forest along its floor.
void paintValley(QPainter& p, Rng& rng, double w, double h, double s) {
  // The mist is clear at both ends of the band it fills, so the rectangle has no visible border.
  QLinearGradient mist(0, h * 0.56, 0, h * 0.70);
  mist.setColorAt(0, QColor(150, 165, 210, 0));
  mist.setColorAt(0.6, QColor(150, 165, 210, 40));
  mist.setColorAt(1, QColor(150, 165, 210, 0));
  p.fillRect(QRectF(0, h * 0.56, w, h * 0.14), mist);
  for (int i = 0; i < 260; ++i) {
    // Trees may stand slightly outside the picture, so the forest runs on past both sides instead
    // of stopping at them.
    const double x = rng.range(-20 * s, w + 20 * s);
    const double ground = h * (0.675 + 0.012 * std::sin(x / w * 9.0));
    paintFir(p, firShape(x, ground, h * rng.range(0.035, 0.08)), QColor(12, 16, 34), QColor(70, 84, 124));
  }
}

// The snowfield, moonlit from the right.
void paintSnowfield(QPainter& p, double w, double h) {
  QPainterPath field;
  field.moveTo(0, h);
  for (int i = 0; i <= 200; ++i) {
    const double x = w * i / 200.0;
    field.lineTo(x, h * (0.70 - 0.03 * std::sin(x / w * 3.4 + 0.6) - 0.015 * std::sin(x / w * 8.1)));
  }
  field.lineTo(w, h);
  field.closeSubpath();
  QLinearGradient snow(0, h * 0.66, w, h);
  snow.setColorAt(0, QColor(66, 78, 118));
  snow.setColorAt(0.55, QColor(104, 118, 160));
  snow.setColorAt(1, QColor(74, 86, 128));
  p.fillPath(field, snow);
  // A second pass over the same field, clear at the top and darker towards the bottom, leads the
  // eye from the village into the dark foreground.
  QLinearGradient shade(0, h * 0.7, 0, h);
  shade.setColorAt(0, QColor(10, 12, 30, 0));
  shade.setColorAt(1, QColor(10, 12, 30, 120));
  p.fillPath(field, shade);
}

// Sparkles on the snow.
void paintSparkles(QPainter& p, Rng& rng, double w, double h, double s) {
  for (int i = 0; i < 420; ++i) {
    const double x = rng.range(0, w), y = rng.range(h * 0.74, h);
    p.setBrush(QColor(220, 230, 255, int(40 + 120 * rng.unit())));
    p.drawEllipse(QPointF(x, y), 0.9 * s, 0.9 * s);
  }
}

// Tall pines framing the scene in the foreground.
void paintFrame(QPainter& p, double w, double h) {
  // Each row holds x as a share of the width, then ground line and tree height as shares of the
  // height. The row 0.945, 1.02, 0.62 has its foot below the picture and its tip at 0.40 of the
  // height.
  const double frame[][3] = {{0.885, 0.98, 0.50}, {0.945, 1.02, 0.62}, {0.99, 0.97, 0.44},
                             {0.835, 0.95, 0.30}, {0.40, 0.93, 0.22},  {0.46, 0.95, 0.17},
                             {0.03, 1.0, 0.55},   {0.10, 0.99, 0.40}};
  for (const auto& f : frame)
    paintFir(p, firShape(w * f[0], h * f[1], h * f[2]), QColor(6, 8, 18), QColor(58, 70, 106));
}

}  // namespace

QImage paintScene(int width, int height, uint64_t seed) {
  // s is 1 at a width of 1920. It follows the width alone, while most vertical positions follow h.
  const double w = width, h = height, s = width / 1920.0;
  Rng rng(seed);
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  // A new QImage has undefined pixels. The sky is opaque and fills the whole image, so it has to
  // be the first layer.
  paintSky(p, w, h);
  paintAurora(p, w, h, s);
  paintStars(p, rng, w, h, s);
  paintMoon(p, w, h);
  // Three ranges of mountains, nearer ones darker.
  mountains(p, rng, w, h, h * 0.50, h * 0.13, QColor(150, 166, 210), QColor(40, 50, 92), 7.0 * s);
  mountains(p, rng, w, h, h * 0.58, h * 0.09, QColor(104, 120, 168), QColor(26, 32, 62), 9.0 * s);
  paintValley(p, rng, w, h, s);
  paintSnowfield(p, w, h);
  // The village on the far side of the field, windows lit.
  cabin(p, w * 0.56, h * 0.712, s * 0.9, true);
  cabin(p, w * 0.625, h * 0.705, s * 0.7, false);
  cabin(p, w * 0.69, h * 0.716, s * 1.0, true);
  cabin(p, w * 0.30, h * 0.730, s * 0.8, true);
  paintSparkles(p, rng, w, h, s);
  paintFrame(p, w, h);
  // The painter must let go of the image before it is returned.
  p.end();
  return img;
}

namespace {

// The icon in a 256-unit square: a rounded night-blue tile and a six-armed
// amber snowflake with a light centre. Both the raster and the vector forms
// are drawn from these.
const QRectF iconTile(8, 8, 240, 240);
const double iconCorner = 52, iconStroke = 14, iconCentre = 14;
const QColor iconTop(28, 34, 70), iconBottom(10, 9, 18), iconArm(255, 179, 78), iconHeart(255, 214, 140);

// Gives 30 lines: for each of six arms a shaft of 86 units and two pairs of side twigs. The first
// arm points straight up, from (128, 128) to (128, 42), which leaves room for the rounded stroke
// inside the tile.
std::vector<QLineF> iconArms() {
  std::vector<QLineF> lines;
  const QPointF c = iconTile.center();
  for (int i = 0; i < 6; ++i) {
    const double a = i * pi / 3 - pi / 2;
    const QPointF dir(std::cos(a), std::sin(a));
    lines.emplace_back(c, c + dir * 86);
    for (double along : {0.45, 0.72}) {
      const QPointF at = c + dir * 86 * along;
      // The inner twigs are 26 units long and the outer ones 19.5, so the arm narrows outwards.
      const double len = 26 * (along < 0.5 ? 1.0 : 0.75);
      for (double side : {-1.0, 1.0}) {
        const double b = a + side * pi / 4;
        lines.emplace_back(at, at + QPointF(std::cos(b), std::sin(b)) * len);
      }
    }
  }
  return lines;
}

}  // namespace

QImage paintIcon(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // Clears the undefined pixels of the new image, so the corners outside the rounded tile are
  // transparent.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // From here on everything is in the 256-unit square. At size 16 the scale is 0.0625, and the
  // 14-unit stroke comes out 0.875 pixels wide.
  p.scale(size / 256.0, size / 256.0);
  QLinearGradient bg(0, iconTile.top(), 0, iconTile.bottom());
  bg.setColorAt(0, iconTop);
  bg.setColorAt(1, iconBottom);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(iconTile, iconCorner, iconCorner);
  p.setPen(QPen(iconArm, iconStroke, Qt::SolidLine, Qt::RoundCap));
  for (const QLineF& l : iconArms()) p.drawLine(l);
  p.setPen(Qt::NoPen);
  p.setBrush(iconHeart);
  p.drawEllipse(iconTile.center(), iconCentre, iconCentre);
  p.end();
  return img;
}

QString iconSvg() {
  // Three fixed decimals, with a point whatever the locale, as SVG expects. The first arm becomes
  // "M128.000 128.000L128.000 42.000".
  auto n = [](double v) { return QString::number(v, 'f', 3); };
  auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
  QString path;
  for (const QLineF& l : iconArms())
    path += QStringLiteral("M%1 %2L%3 %4").arg(n(l.x1()), n(l.y1()), n(l.x2()), n(l.y2()));
  const QPointF c = iconTile.center();
  // One arg() call takes at most nine strings, hence two. The first fills %1 to %9 and leaves the
  // higher numbers alone; the second fills %10 to %15 in order. A new placeholder means
  // renumbering with that split in mind.
  return QStringLiteral(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
             "  <defs>\n"
             "    <linearGradient id=\"tile\" gradientUnits=\"userSpaceOnUse\" x1=\"0\" y1=\"%1\" x2=\"0\" y2=\"%2\">\n"
             "      <stop offset=\"0\" stop-color=\"%3\"/>\n"
             "      <stop offset=\"1\" stop-color=\"%4\"/>\n"
             "    </linearGradient>\n"
             "  </defs>\n"
             "  <rect x=\"%5\" y=\"%1\" width=\"%6\" height=\"%7\" rx=\"%8\" ry=\"%8\" fill=\"url(#tile)\"/>\n"
             "  <path d=\"%9\" fill=\"none\" stroke=\"%10\" stroke-width=\"%11\" stroke-linecap=\"round\"/>\n"
             "  <circle cx=\"%12\" cy=\"%13\" r=\"%14\" fill=\"%15\"/>\n"
             "</svg>\n")
      .arg(n(iconTile.top()), n(iconTile.bottom()), hex(iconTop), hex(iconBottom), n(iconTile.left()),
           n(iconTile.width()), n(iconTile.height()), n(iconCorner), path)
      .arg(hex(iconArm), n(iconStroke), n(c.x()), n(c.y()), n(iconCentre), hex(iconHeart));
}

const std::vector<int>& iconSizes() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<int> sizes{16, 32, 48, 64, 128, 256, 512};
  return sizes;
}

}  // namespace bggen
