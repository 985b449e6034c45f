// Faces by PostScript name, looked up among the installed fonts through fontconfig.
#pragma once

#include <QFont>
#include <QString>
#include <functional>
#include <string>

namespace zv::ui {

// The face with that PostScript name at `size` points (one point is one
// device-independent pixel of the window, so the size does not follow the
// screen's DPI). A face that is not installed is replaced by a close one of
// the same kind (a serif for Georgia, DejaVu for PT Sans), else by the
// system's own sans-serif (serif) face that has Cyrillic letters.
QFont face(const QString& postScriptName, double size);

// Told, once per face, when a face the window is drawn in is missing and
// what replaces it, or that no installed face has Cyrillic letters (every
// text then shows as boxes). Set before the first face() call.
void setFontLog(std::function<void(const std::string&)> log);

// Family and style fontconfig reports for a PostScript name; empty when the
// face is not installed. Exposed so tests can tell a real face from a fallback.
struct FaceName {
  QString family;
  QString style;
  bool found() const { return !family.isEmpty(); }
};
FaceName lookupFace(const QString& postScriptName);

}  // namespace zv::ui
