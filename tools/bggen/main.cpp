// zv-bggen --bg OUT.jpg [--icon OUT.png] [--width W --height H] [--quality Q]
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstring>
#include <string>

#include "scene.h"

int main(int argc, char** argv) {
  std::string bg, icon;
  int width = 1920, height = 1120, quality = 80;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](const char* name) -> const char* {
      if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (const char* v = value("--bg")) bg = v;
    else if (const char* v = value("--icon")) icon = v;
    else if (const char* v = value("--width")) width = std::atoi(v);
    else if (const char* v = value("--height")) height = std::atoi(v);
    else if (const char* v = value("--quality")) quality = std::atoi(v);
    else {
      std::fprintf(stderr, "usage: zv-bggen --bg OUT.jpg [--icon OUT.png] [--width W] [--height H] [--quality Q]\n");
      return 2;
    }
  }
  if (bg.empty() && icon.empty()) {
    std::fprintf(stderr, "zv-bggen: nothing to do (give --bg and/or --icon)\n");
    return 2;
  }
  if (width < 16 || height < 16 || quality < 1 || quality > 100) {
    std::fprintf(stderr, "zv-bggen: bad size or quality\n");
    return 2;
  }
  if (!bg.empty()) {
    QImage img = bggen::paintScene(width, height, 0x5EED2001u);
    const QString out = QString::fromStdString(bg);
    const char* format = out.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? "PNG" : "JPEG";
    if (!img.convertToFormat(QImage::Format_RGB32).save(out, format, quality)) {
      std::fprintf(stderr, "zv-bggen: cannot write %s\n", bg.c_str());
      return 1;
    }
  }
  if (!icon.empty()) {
    if (!bggen::paintIcon(256).save(QString::fromStdString(icon), "PNG")) {
      std::fprintf(stderr, "zv-bggen: cannot write %s\n", icon.c_str());
      return 1;
    }
  }
  return 0;
}
