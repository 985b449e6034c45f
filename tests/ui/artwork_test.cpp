// The artwork generator's firs, painted alone on a plain ground and read back
// pixel by pixel.
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QLineF>
#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "scene.h"
#include "tests/support/tempdir.h"

namespace bggen {
namespace {

const QColor body(6, 8, 18), snow(200, 200, 200), ground(120, 120, 120);

struct PaintedFir {
  Fir fir;
  QImage img;
  QPainterPath silhouette;
  PaintedFir(double x, double groundY, double height, QSize size) : fir(firShape(x, groundY, height)) {
    img = QImage(size, QImage::Format_RGB32);
    img.fill(ground);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    paintFir(p, fir, body, snow);
    p.end();
    for (const Fir::Tier& t : fir.tiers) silhouette = silhouette.united(t.outline);
  }
  // A point inside the tree and at least `radius` from its outline.
  bool deepInside(QPointF c, double radius) {
    if (outline.empty())
      for (const QPolygonF& poly : silhouette.toSubpathPolygons())
        for (int i = 0; i + 1 < poly.size(); ++i) outline.push_back(QLineF(poly[i], poly[i + 1]));
    if (!silhouette.contains(c)) return false;
    for (const QLineF& l : outline) {
      const QPointF d = l.p2() - l.p1();
      const double len2 = QPointF::dotProduct(d, d);
      const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(c - l.p1(), d) / len2, 0.0, 1.0) : 0;
      if (QLineF(c, l.p1() + t * d).length() < radius) return false;
    }
    return true;
  }
  std::vector<QLineF> outline;
  // Dark pixels of row y: the trunk's width there.
  int darkRun(int y) const {
    int n = 0;
    for (int x = 0; x < img.width(); ++x) n += qRed(img.pixel(x, y)) < 60;
    return n;
  }
};

// Only the outer side of the tree catches the moonlight: inside the
// silhouette, away from its outline, every pixel is the tree's own colour,
// whatever tier edge runs there.
TEST(Artwork, FirsHaveNoLightSeamsBetweenTheirTiers) {
  struct Case {
    const char* name;
    double height;
  } cases[] = {{"a foreground fir as the window shows it", 694}, {"a small one", 160}, {"a distant one", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintedFir f(c.height * 0.4, c.height * 1.1, c.height, QSize(int(c.height * 0.8), int(c.height * 1.2)));
    const double margin = f.fir.rimWidth + 2.5;
    int inside = 0, light = 0;
    for (int y = 0; y < f.img.height(); ++y)
      for (int x = 0; x < f.img.width(); ++x) {
        if (!f.deepInside(QPointF(x + 0.5, y + 0.5), margin)) continue;
        ++inside;
        light += qRed(f.img.pixel(x, y)) > 40;
      }
    EXPECT_GT(inside, c.height * c.height * 0.02) << "the tree has a body";
    EXPECT_EQ(light, 0) << "light pixels inside the tree, of " << inside;
    // The rim does show along the outside of the right-hand side.
    int rim = 0;
    for (int y = 0; y < f.img.height(); ++y)
      for (int x = 0; x < f.img.width(); ++x) rim += qRed(f.img.pixel(x, y)) > qRed(ground.rgb()) + 20;
    EXPECT_GT(rim, 0);
    if (std::getenv("ZV_DUMP")) f.img.save(QString("/tmp/fir-%1.png").arg(int(c.height)));
  }
}

// Below the lowest tier only the trunk's foot shows, and it tapers: narrower
// where it leaves the tree than where it meets the snow.
TEST(Artwork, FirTrunksTaperOrHideUnderTheLowestTier) {
  const double height = 694, groundY = 700;
  PaintedFir f(300, groundY, height, QSize(600, 720));
  const int lowest = int(std::ceil(f.fir.tiers.back().outline.boundingRect().bottom())) + 2;
  ASSERT_LT(lowest, groundY);
  const int atTree = f.darkRun(lowest), atGround = f.darkRun(int(groundY) - 2);
  if (std::getenv("ZV_DUMP")) f.img.save("/tmp/fir-trunk.png");
  if (atGround == 0) {
    SUCCEED() << "hidden under the tier";
  } else {
    EXPECT_LT(atTree, atGround * 0.75) << "at the tree " << atTree << ", at the ground " << atGround;
  }
  // Nothing at all shows below the ground line.
  EXPECT_EQ(f.darkRun(int(groundY) + 2), 0);
}

// Mean difference per channel (0 to 255) of two pictures of one size.
double meanDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  double sum = 0;
  for (int j = 0; j < x.height(); ++j)
    for (int i = 0; i < x.width(); ++i) {
      const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
             std::abs(qAlpha(p) - qAlpha(q));
    }
  return sum / (4.0 * x.width() * x.height());
}

const QString icons = QStringLiteral(ZV_SOURCE_DIR "/launcher/resources/icons/hicolor/");

// The committed pictures are what the generator paints today: a change to
// the painting that is not regenerated fails here.
TEST(Artwork, CommittedPicturesAreTheGeneratorsOwn) {
  const QImage bg(QStringLiteral(ZV_SOURCE_DIR "/ui/resources/bg.jpg"));
  ASSERT_EQ(bg.size(), QSize(1920, 1120));
  EXPECT_LT(meanDifference(bg, paintScene(1920, 1120, 0x5EED2001u)), 2.0) << "ui/resources/bg.jpg";
  for (int size : iconSizes()) {
    SCOPED_TRACE(size);
    const QImage png(icons + QStringLiteral("%1x%1/apps/zelvanor-launcher.png").arg(size));
    ASSERT_EQ(png.size(), QSize(size, size));
    EXPECT_LT(meanDifference(png, paintIcon(size)), 0.5);
  }
  QFile svg(icons + QStringLiteral("scalable/apps/zelvanor-launcher.svg"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(svg.readAll()), iconSvg());
}

// The scalable icon, drawn by librsvg as a desktop would draw it, is the
// raster icon.
TEST(Artwork, TheScalableIconLooksLikeTheRasterOne) {
  zv::test::TempDir dir;
  const QString out = QString::fromStdString(dir / "svg.png");
  QProcess rsvg;
  rsvg.start(QStringLiteral("rsvg-convert"), {QStringLiteral("-w"), QStringLiteral("256"), QStringLiteral("-h"),
                                              QStringLiteral("256"), QStringLiteral("-o"), out,
                                              icons + QStringLiteral("scalable/apps/zelvanor-launcher.svg")});
  ASSERT_TRUE(rsvg.waitForFinished(30000));
  ASSERT_EQ(rsvg.exitCode(), 0) << rsvg.readAllStandardError().toStdString();
  const QImage drawn(out);
  ASSERT_EQ(drawn.size(), QSize(256, 256));
  const QImage raster = paintIcon(256);
  EXPECT_LT(meanDifference(drawn, raster), 1.0);
  // Not two empty pictures: the centre is the light heart, a corner is clear.
  EXPECT_GT(qRed(drawn.pixel(128, 128)), 240);
  EXPECT_EQ(qAlpha(drawn.pixel(1, 1)), 0);
}

}  // namespace
}  // namespace bggen
