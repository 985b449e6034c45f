/*
 * Makes shadows and glows by drawing a shape offscreen, blurring its alpha and tinting the result.
 * drawWithShadow() sizes the layer with shadowReach(), passes it to tintedBlur(), then draws the
 * shape itself on top. The Gaussian is split into a row pass and a column pass, so the cost per
 * pixel grows with the kernel's length, not its square.
 */
#include "ui/shadow.h"

#include <QPainter>
#include <QPaintDevice>
#include <algorithm>
#include <cmath>
#include <vector>

namespace zv::ui {

// The extra point leaves room for rounding and antialiased edges: radius 16 has sigma 8 and
// reaches 25.
double shadowReach(double blurRadius) { return std::ceil(3.0 * shadowSigma(blurRadius)) + 1.0; }

namespace {

std::vector<float> kernel(double sigma) {
  int r = std::max(1, int(std::ceil(3.0 * sigma)));
  std::vector<float> k(size_t(2 * r + 1));
  double sum = 0;
  for (int i = -r; i <= r; ++i) {
    double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
    k[size_t(i + r)] = float(v);
    sum += v;
  }
  // Weights sum to 1, so areas deep inside a solid shape keep their full alpha.
  for (float& v : k) v = float(v / sum);
  return k;
}

// One pass of a separable convolution over `n` lines of `len` samples;
// samples outside the image count as transparent.
void convolve(const std::vector<float>& in, std::vector<float>& out, int len, int n, size_t stride,
              size_t step, const std::vector<float>& k) {
  int r = int(k.size() / 2);
  for (int line = 0; line < n; ++line) {
    const size_t base = size_t(line) * stride;
    for (int i = 0; i < len; ++i) {
      float acc = 0;
      // Clips the kernel to the line without rescaling it, so alpha fades towards the image
      // border.
      int lo = std::max(-r, -i), hi = std::min(r, len - 1 - i);
      for (int j = lo; j <= hi; ++j) acc += k[size_t(j + r)] * in[base + size_t(i + j) * step];
      out[base + size_t(i) * step] = acc;
    }
  }
}

}  // namespace

void tintedBlur(QImage& img, double sigmaPx, const QColor& color) {
  if (img.isNull()) return;
  if (img.format() != QImage::Format_ARGB32_Premultiplied)
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = img.width(), h = img.height();
  std::vector<float> a(size_t(w) * size_t(h)), b(a.size());
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) a[size_t(y) * size_t(w) + size_t(x)] = float(qAlpha(line[x])) / 255.f;
  }
  // A tiny sigma would barely change the image, and zero would divide by zero in kernel().
  if (sigmaPx > 0.05) {
    auto k = kernel(sigmaPx);
    // The second pass writes back into a, so the tint loop reads a whether or not the blur ran.
    convolve(a, b, w, h, size_t(w), 1, k);  // rows
    convolve(b, a, h, w, 1, size_t(w), k);  // columns
  }
  const float ca = color.alphaF();
  const float cr = color.redF(), cg = color.greenF(), cb = color.blueF();
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      float al = std::clamp(a[size_t(y) * size_t(w) + size_t(x)] * ca, 0.f, 1.f);
      // The format is premultiplied, so each channel carries the alpha: a full channel at alpha
      // 0.5 is stored as 128.
      line[x] = qRgba(int(std::lround(cr * al * 255.f)), int(std::lround(cg * al * 255.f)),
                      int(std::lround(cb * al * 255.f)), int(std::lround(al * 255.f)));
    }
  }
}

void drawWithShadow(QPainter& p, const QRectF& bounds, const QColor& color, double blurRadius,
                    QPointF offset, const std::function<void(QPainter&)>& shape) {
  // The shape runs twice when the colour is visible, first into the layer and then on the painter,
  // so it must draw the same thing each time.
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  if (color.alpha() > 0) {
    const double reach = shadowReach(blurRadius);
    QRectF area = bounds.adjusted(-reach, -reach, reach, reach);
    QImage layer(QSize(int(std::ceil(area.width() * dpr)), int(std::ceil(area.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
      QPainter lp(&layer);
      lp.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
      // Moves the grown area's corner to the layer's origin, so the shape can keep its own
      // coordinates.
      lp.translate(-area.topLeft());
      shape(lp);
    }
    // The layer is in device pixels: radius 4 at ratio 2 blurs with sigma 4, not 2.
    tintedBlur(layer, shadowSigma(blurRadius) * dpr, color);
    p.drawImage(area.topLeft() + offset, layer);
  }
  shape(p);
}

}  // namespace zv::ui
