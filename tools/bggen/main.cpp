// zv-bggen [--bg OUT.jpg] [--icons DIR] [--width W --height H] [--quality Q]
// DIR gets the icon theme's tree: hicolor/<n>x<n>/apps/zelvanor-launcher.png
// for every size and hicolor/scalable/apps/zelvanor-launcher.svg.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstring>
#include <string>

#include "scene.h"

// Returns 2 for a bad command line, 1 when a file can't be written and 0 otherwise. Every setting
// is checked before the first write. The background is saved before the icons, so it stays on disk
// if an icon fails later.
int main(int argc, char** argv) {
  std::string bg, icons;
  int width = 1920, height = 1120, quality = 80;
  for (int i = 1; i < argc; ++i) {
    // On a match this steps i onto the option's value, so the loop goes on after it. A known
    // option that comes last, with no value behind it, yields nullptr for its own name too and
    // ends in the usage message.
    auto value = [&](const char* name) -> const char* {
      if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (const char* v = value("--bg")) bg = v;
    else if (const char* v = value("--icons")) icons = v;
    else if (const char* v = value("--width")) width = std::atoi(v);
    else if (const char* v = value("--height")) height = std::atoi(v);
    else if (const char* v = value("--quality")) quality = std::atoi(v);
    else {
      std::fprintf(stderr, "usage: zv-bggen [--bg OUT.jpg] [--icons DIR] [--width W] [--height H] [--quality Q]\n");
      return 2;
    }
  }
  if (bg.empty() && icons.empty()) {
    std::fprintf(stderr, "zv-bggen: nothing to do (give --bg and/or --icons)\n");
    return 2;
  }
  // atoi turns text without a leading number into 0, so "--width abc" is refused here. The check
  // also applies when only icons are asked for.
  if (width < 16 || height < 16 || quality < 1 || quality > 100) {
    std::fprintf(stderr, "zv-bggen: bad size or quality\n");
    return 2;
  }
  if (!bg.empty()) {
    // The seed is fixed, so two runs at one size paint the same scene.
    QImage img = bggen::paintScene(width, height, 0x5EED2001u);
    const QString out = QString::fromStdString(bg);
    // "night.PNG" is saved as PNG; a name with any other ending, or none, gets JPEG data.
    const char* format = out.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? "PNG" : "JPEG";
    if (!img.convertToFormat(QImage::Format_RGB32).save(out, format, quality)) {
      std::fprintf(stderr, "zv-bggen: cannot write %s\n", bg.c_str());
      return 1;
    }
  }
  if (!icons.empty()) {
    const QString root = QString::fromStdString(icons) + QStringLiteral("/hicolor/");
    auto fail = [&](const QString& path) {
      std::fprintf(stderr, "zv-bggen: cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    };
    for (int size : bggen::iconSizes()) {
      const QString dir = root + QStringLiteral("%1x%1/apps").arg(size);
      const QString path = dir + QStringLiteral("/zelvanor-launcher.png");
      if (!QDir().mkpath(dir) || !bggen::paintIcon(size).save(path, "PNG")) return fail(path);
    }
    const QString dir = root + QStringLiteral("scalable/apps");
    QFile svg(dir + QStringLiteral("/zelvanor-launcher.svg"));
    const QByteArray text = bggen::iconSvg().toUtf8();
    // The folder has to exist before open(), which doesn't create it. A write that takes fewer
    // bytes than the text holds counts as a failure.
    if (!QDir().mkpath(dir) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) || svg.write(text) != text.size())
      return fail(svg.fileName());
  }
  return 0;
}
