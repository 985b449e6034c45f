#include "ui/fonts.h"

#include <fontconfig/fontconfig.h>

#include <QHash>
#include <cmath>

namespace zv::ui {

FaceName lookupFace(const QString& postScriptName) {
  static QHash<QString, FaceName> cache;  // main thread only, like all painting
  if (auto it = cache.constFind(postScriptName); it != cache.constEnd()) return *it;

  FaceName out;
  // FcFontList with no configuration uses the current one (loading it once).
  {
    FcPattern* pat = FcPatternCreate();
    QByteArray name = postScriptName.toUtf8();
    FcPatternAddString(pat, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.constData()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_STYLE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    if (set && set->nfont > 0) {
      FcChar8* family = nullptr;
      FcChar8* style = nullptr;
      // A face may list several family names (localised ones too); the first
      // is the one Qt's fontconfig database registers it under.
      if (FcPatternGetString(set->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch)
        out.family = QString::fromUtf8(reinterpret_cast<const char*>(family));
      if (FcPatternGetString(set->fonts[0], FC_STYLE, 0, &style) == FcResultMatch)
        out.style = QString::fromUtf8(reinterpret_cast<const char*>(style));
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
  }
  cache.insert(postScriptName, out);
  return out;
}

namespace {

struct Fallback {
  const char* postScriptName;
  const char* replacement;  // another PostScript name, tried next
  QFont::StyleHint hint;
  bool italic;
  int weight;
  int stretch;
};

// Georgia is not packaged on Linux; PT Serif has the same role and proportions.
const Fallback fallbacks[] = {
    {"Georgia", "PTSerif-Regular", QFont::Serif, false, QFont::Normal, QFont::Unstretched},
    {"Georgia-Italic", "PTSerif-Italic", QFont::Serif, true, QFont::Normal, QFont::Unstretched},
    {"PTSans-NarrowBold", "DejaVuSansCondensed-Bold", QFont::SansSerif, false, QFont::Bold,
     QFont::Condensed},
    {"PTSans-Regular", "DejaVuSans", QFont::SansSerif, false, QFont::Normal, QFont::Unstretched},
};

QFont fromName(const FaceName& n, double size) {
  QFont f(n.family);
  if (!n.style.isEmpty()) f.setStyleName(n.style);
  // Whole sizes are exact pixel sizes; fractional ones keep the same scale.
  int whole = int(std::lround(size));
  if (std::abs(size - whole) < 1e-9 && whole > 0)
    f.setPixelSize(whole);
  else
    f.setPointSizeF(size * 72.0 / 96.0);
  f.setKerning(true);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace

QFont face(const QString& postScriptName, double size) {
  if (FaceName n = lookupFace(postScriptName); n.found()) return fromName(n, size);
  for (const Fallback& fb : fallbacks) {
    if (postScriptName != QLatin1String(fb.postScriptName)) continue;
    if (FaceName n = lookupFace(QString::fromLatin1(fb.replacement)); n.found()) return fromName(n, size);
    FaceName generic{fb.hint == QFont::Serif ? QStringLiteral("serif") : QStringLiteral("sans-serif"), {}};
    QFont f = fromName(generic, size);
    f.setStyleHint(fb.hint);
    f.setItalic(fb.italic);
    f.setWeight(QFont::Weight(fb.weight));
    f.setStretch(fb.stretch);
    return f;
  }
  QFont f = fromName(FaceName{QStringLiteral("sans-serif"), {}}, size);
  f.setStyleHint(QFont::SansSerif);
  return f;
}

}  // namespace zv::ui
