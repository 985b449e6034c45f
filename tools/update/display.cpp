#include "tools/update/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

namespace zv {

namespace {

constexpr int barWidth = 24;

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string threeDecimals(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
}

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Cuts UTF-8 text to at most `columns` characters (one column each is close
// enough for the Latin and Cyrillic texts shown here).
std::string fitColumns(const std::string& s, int columns) {
  int seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == columns) return s.substr(0, i);
  }
  return s;
}

std::string bar(double progress, unsigned frame) {
  std::string cells(barWidth, '-');
  if (progress < 0) {
    // An unknown fraction: a marker travelling to and fro.
    int span = barWidth - 3;
    int pos = int(frame % unsigned(2 * span));
    if (pos > span) pos = 2 * span - pos;
    cells.replace(size_t(pos), 3, "<=>");
  } else {
    int full = int(std::lround(std::fmin(progress, 1.0) * barWidth));
    cells.replace(0, size_t(full), std::string(size_t(full), '#'));
  }
  return "[" + cells + "]";
}

}  // namespace

// Control characters inside a text (a file name in an error message, a
// title from the server) become spaces: tabs and line ends would break the
// one-record-per-line form, and an escape sequence would drive the terminal
// it reaches. C1 controls (U+0080 to U+009F) count too.
std::string Display::oneField(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Display::terminalWords(std::string detail) {
  // The window starts the installed game from its button; here nothing
  // starts it (--autoplay starts only a game that is ready).
  detail = replaced(std::move(detail), "— запустится установленная версия", "— можно играть в установленную версию");
  detail = replaced(std::move(detail), "нажмите «Повторить»", "запустите команду снова");
  detail = replaced(std::move(detail), "Нажмите «Повторить»", "Запустите команду снова");
  return replaced(std::move(detail), "«Проверить файлы»", "zelvanor-update --verify");
}

Display::Display(Model& model, bool terminal, std::FILE* out) : model_(model), terminal_(terminal), out_(out) {
  // The observer is told before an assignment, so a record is written once
  // its group of four is complete: when the next group starts, or at flush().
  observer_ = model_.addObserver([this](Model::Field f) {
    if (f != Model::Field::state) return;
    if (pending_) emit();
    pending_ = true;
    note_.clear();
  });
}

Display::~Display() { model_.removeObserver(observer_); }

std::string Display::record(UIState state, const std::string& status, const std::string& detail, double progress) {
  return std::string(stateName(state)) + "\t" + oneField(status) + "\t" + oneField(detail) + "\t" +
         threeDecimals(progress) + "\n";
}

std::string Display::status() const { return terminalWords(model_.status()); }

std::string Display::detail() const { return note_.empty() ? terminalWords(model_.detail()) : note_; }

void Display::note(std::string text) {
  flush();
  note_ = std::move(text);
  emit();
}

void Display::emit() {
  if (terminal_) {
    drawLive();
  } else {
    std::fputs(record(model_.state(), status(), detail(), model_.progress()).c_str(), out_);
    std::fflush(out_);
  }
}

void Display::flush() {
  if (!pending_) return;
  pending_ = false;
  emit();
}

void Display::tick() {
  ++frame_;
  if (terminal_ && model_.progress() < 0) drawLive();
}

void Display::drawLive() {
  std::string line = oneField(status()) + "  " + bar(model_.progress(), frame_);
  if (model_.progress() >= 0) line += " " + std::to_string(int(std::fmin(model_.progress(), 1.0) * 100)) + " %";
  if (const std::string d = detail(); !d.empty()) line += "  " + oneField(d);
  std::fputs(("\r\033[K" + fitColumns(line, terminalColumns() - 1)).c_str(), out_);
  std::fflush(out_);
  liveShown_ = true;
}

void Display::finish() {
  flush();
  if (!terminal_) return;
  std::string text = liveShown_ ? "\r\033[K" : "";
  text += oneField(status()) + "\n";
  if (const std::string d = detail(); !d.empty()) text += oneField(d) + "\n";
  if (!model_.versionText().empty()) text += oneField(model_.versionText()) + "\n";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void Display::abandon() {
  if (terminal_ && liveShown_) std::fputs("\n", out_);
  std::fflush(out_);
}

}  // namespace zv
