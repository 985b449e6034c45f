#include "ui/fonts.h"

#include <fontconfig/fontconfig.h>

#include <QHash>
#include <QSet>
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
  bool expected;  // the replacement is the face meant on this system: no log line
};

// Georgia is not packaged on Linux; PT Serif has the same role and proportions.
const Fallback fallbacks[] = {
    {"Georgia", "PTSerif-Regular", QFont::Serif, false, QFont::Normal, QFont::Unstretched, true},
    {"Georgia-Italic", "PTSerif-Italic", QFont::Serif, true, QFont::Normal, QFont::Unstretched, true},
    {"PTSans-NarrowBold", "DejaVuSansCondensed-Bold", QFont::SansSerif, false, QFont::Bold,
     QFont::Condensed, false},
    {"PTSans-Regular", "DejaVuSans", QFont::SansSerif, false, QFont::Normal, QFont::Unstretched, false},
};
const Fallback plainSans = {"", "", QFont::SansSerif, false, QFont::Normal, QFont::Unstretched, false};

std::function<void(const std::string&)>& fontLog() {
  static std::function<void(const std::string&)> log;  // main thread only
  return log;
}

// Once per face, on the main thread like all painting.
void tell(const QString& postScriptName, const std::string& what) {
  static QSet<QString> told;
  if (!fontLog() || told.contains(postScriptName)) return;
  told.insert(postScriptName);
  fontLog()("font: " + postScriptName.toStdString() + " is not installed; " + what);
}

// The face fontconfig itself picks for "sans-serif" or "serif" in Russian, if
// it has Cyrillic letters: a system without the window's faces still shows
// its texts, in whatever the system reads Russian in.
FaceName systemFace(const Fallback& fb) {
  static QHash<int, FaceName> cache;
  const int key = (fb.hint == QFont::Serif) * 4 + fb.italic * 2 + (fb.weight >= QFont::Bold);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  FaceName out;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(fb.hint == QFont::Serif ? "serif" : "sans-serif"));
  FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>("ru"));
  FcPatternAddInteger(pat, FC_SLANT, fb.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddInteger(pat, FC_WEIGHT, fb.weight >= QFont::Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(nullptr, pat, &result)) {
    FcCharSet* chars = nullptr;
    FcChar8* family = nullptr;
    FcChar8* style = nullptr;
    // Ж and ж: a face with them has the Russian alphabet.
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch && FcCharSetHasChar(chars, 0x0416) &&
        FcCharSetHasChar(chars, 0x0436) && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
      out.family = QString::fromUtf8(reinterpret_cast<const char*>(family));
      if (FcPatternGetString(match, FC_STYLE, 0, &style) == FcResultMatch)
        out.style = QString::fromUtf8(reinterpret_cast<const char*>(style));
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  cache.insert(key, out);
  return out;
}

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

std::string named(const FaceName& n) { return (n.family + (n.style.isEmpty() ? "" : " " + n.style)).toStdString(); }

}  // namespace

void setFontLog(std::function<void(const std::string&)> log) { fontLog() = std::move(log); }

QFont face(const QString& postScriptName, double size) {
  if (FaceName n = lookupFace(postScriptName); n.found()) return fromName(n, size);
  const Fallback* fb = &plainSans;
  for (const Fallback& entry : fallbacks)
    if (postScriptName == QLatin1String(entry.postScriptName)) fb = &entry;
  if (*fb->replacement) {
    if (FaceName n = lookupFace(QString::fromLatin1(fb->replacement)); n.found()) {
      if (!fb->expected) tell(postScriptName, "drawn in " + named(n));
      return fromName(n, size);
    }
  }
  const FaceName system = systemFace(*fb);
  QFont f;
  if (system.found()) {
    tell(postScriptName, "drawn in the system's " + named(system));
    f = fromName(system, size);
  } else {
    tell(postScriptName, "no installed face has Cyrillic letters, so the window's texts show as boxes "
                         "(install fonts-paratype)");
    f = fromName(FaceName{fb->hint == QFont::Serif ? QStringLiteral("serif") : QStringLiteral("sans-serif"), {}}, size);
  }
  // The system's face stands in for a style it may lack: ask Qt for it too.
  f.setStyleHint(fb->hint);
  f.setItalic(fb->italic);
  f.setWeight(QFont::Weight(fb->weight));
  f.setStretch(fb->stretch);
  return f;
}

}  // namespace zv::ui
