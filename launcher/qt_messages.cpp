#include "launcher/qt_messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zv {

namespace {

constexpr const char* withoutDisplay =
    "Без дисплея игру устанавливает и обновляет zelvanor-update (см. zelvanor-update --help).";

std::mutex lock;
std::function<void(const std::string&)> sink;  // guarded by lock
std::vector<std::string> waiting;              // guarded by lock; what came before the log
constexpr size_t mostWaiting = 200;
bool displayRefused = false;                   // guarded by lock: Qt said it could not connect
std::atomic<bool> starting{true};

// One log line: control characters (a message's own line breaks) as spaces.
std::string logLine(QtMsgType type, const char* category, const QString& message) {
  std::string line = "qt: ";
  if (type == QtCriticalMsg || type == QtFatalMsg) line += type == QtFatalMsg ? "fatal: " : "critical: ";
  if (category && std::strcmp(category, "default") != 0) line += std::string(category) + ": ";
  for (char c : message.toStdString()) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  return line;
}

// Qt's fatal message, up to the end of its first sentence.
std::string firstSentence(const QString& message) {
  std::string s = message.toStdString();
  s = s.substr(0, s.find('\n'));
  if (const size_t dot = s.find(". "); dot != std::string::npos) s.erase(dot + 1);
  return s;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string line = logLine(type, context.category, message);
  if (type == QtFatalMsg && starting.load()) {
    // The platform could not be opened: Qt would abort with a core dump.
    bool display;
    {
      std::lock_guard<std::mutex> hold(lock);
      display = displayRefused;
      if (sink) sink(line);
    }
    const char* name = std::getenv("DISPLAY");
    const std::string text =
        display ? "zelvanor-launcher: не удалось подключиться к дисплею " + std::string(name ? name : "") +
                      " — окну нужен работающий графический сеанс. " + withoutDisplay
                : "zelvanor-launcher: окно не открылось: " + firstSentence(message) + " " + withoutDisplay;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    if (message.contains(QLatin1String("could not connect to display"))) displayRefused = true;
    if (sink) {
      sink(line);
    } else if (waiting.size() < mostWaiting) {
      waiting.push_back(line);
    }
  }
  // A fatal message after start-up is a real fault: it stays visible, and Qt aborts.
  if (type == QtFatalMsg) std::fprintf(stderr, "zelvanor-launcher: %s\n", line.c_str());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string missingDisplay(const std::function<const char*(const char*)>& getenv) {
  auto named = [&](const char* variable) {
    const char* v = getenv(variable);
    return v && *v;
  };
  const char* chosen = getenv("QT_QPA_PLATFORM");
  // Unset, Qt takes Wayland in a Wayland session and X otherwise; a list is
  // tried in turn.
  const std::string platforms = chosen && *chosen ? chosen : "wayland;xcb";
  bool x = false, wayland = false;
  for (size_t from = 0; from <= platforms.size();) {
    size_t to = platforms.find(';', from);
    if (to == std::string::npos) to = platforms.size();
    const std::string entry = platforms.substr(from, to - from);
    const std::string name = entry.substr(0, entry.find(':'));  // "xcb:option=..."
    from = to + 1;
    if (name.empty()) continue;
    if (name == "xcb") {
      if (named("DISPLAY")) return "";
      x = true;
    } else if (name.rfind("wayland", 0) == 0) {
      // The Wayland client library falls back to the session's default socket.
      const char* runtime = getenv("XDG_RUNTIME_DIR");
      if (named("WAYLAND_DISPLAY") || (runtime && *runtime && exists(std::string(runtime) + "/wayland-0")))
        return "";
      wayland = true;
    } else {
      return "";  // offscreen, vnc, eglfs, ...: no display of the session needed
    }
  }
  if (!x && !wayland) return "";
  const std::string unset = x && wayland ? "не заданы DISPLAY и WAYLAND_DISPLAY"
                            : x          ? "не задан DISPLAY"
                                         : "не задан WAYLAND_DISPLAY";
  return "zelvanor-launcher: не найден дисплей (" + unset + ") — окну нужен графический сеанс. " + withoutDisplay;
}

void routeQtMessages() { qInstallMessageHandler(handle); }

void logQtMessagesTo(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> hold(lock);
  sink = std::move(log);
  for (const std::string& line : waiting) sink(line);
  waiting.clear();
}

void qtStarted() { starting.store(false); }

}  // namespace zv
