#include "tools/update/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace zv {

namespace {

constexpr int barWidth = 24;
// A bar narrower than this says little; the line then goes without it.
constexpr int narrowestBar = 10;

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

// Columns of UTF-8 text: one per character, close enough for the Latin and
// Cyrillic texts shown here.
int columnsOf(const std::string& s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Cuts UTF-8 text to at most `columns` characters.
std::string fitColumns(const std::string& s, int columns) {
  int seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == columns) return s.substr(0, i);
  }
  return s;
}

std::string bar(double progress, unsigned frame, int width) {
  std::string cells(size_t(width), '-');
  if (progress < 0) {
    // An unknown fraction: a marker travelling to and fro.
    int span = width - 3;
    int pos = int(frame % unsigned(2 * span));
    if (pos > span) pos = 2 * span - pos;
    cells.replace(size_t(pos), 3, "<=>");
  } else {
    int full = int(std::lround(std::fmin(progress, 1.0) * width));
    cells.replace(0, size_t(full), std::string(size_t(full), '#'));
  }
  return "[" + cells + "]";
}

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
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

std::string Display::summaryRecord(const RunSummary& r) {
  return "summary\t" + oneField(Model::summaryLine(r)) + "\t" + oneField(r.toVersion) + "\t" +
         std::to_string(r.downloaded) + "\n";
}

void Display::emit() {
  if (terminal_) {
    drawLive();
  } else {
    // Just before the ready record, so that the last record stays the state
    // the run ended in.
    if (model_.state() == UIState::ready && model_.lastRun() && !summaryWritten_) {
      std::fputs(summaryRecord(*model_.lastRun()).c_str(), out_);
      summaryWritten_ = true;
    }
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

std::string Display::liveLine(const std::string& status, double progress, const std::string& detail,
                              unsigned frame, int room) {
  // The detail's parts, least useful first: the speed, then the amounts (or
  // whatever else the detail says), then the time left, which stays.
  std::vector<std::string> speed, other, timeLeft;
  const std::string sep = Model::detailSeparator;
  for (size_t from = 0; from <= detail.size() && !detail.empty();) {
    size_t to = detail.find(sep, from);
    if (to == std::string::npos) to = detail.size();
    std::string part = oneField(detail.substr(from, to - from));
    if (part.rfind(Model::timeLeftLabel, 0) == 0)
      timeLeft.push_back(std::move(part));
    else if (endsWith(part, "/с"))
      speed.push_back(std::move(part));
    else if (!part.empty())
      other.push_back(std::move(part));
    from = to + sep.size();
  }
  const std::string percent =
      progress >= 0 ? std::to_string(int(std::fmin(progress, 1.0) * 100)) + " %" : std::string();
  const std::string headline = oneField(status);

  struct Fields {
    bool headline, bar, other, speed;
    int narrowest;  // the fewest cells the bar may have here
  };
  // What goes first as the room shrinks: the speed, the amounts, cells of
  // the bar, the headline, then the bar; the percentage and the time left stay.
  const Fields choices[] = {{true, true, true, true, barWidth},
                            {true, true, true, false, barWidth},
                            {true, true, false, false, narrowestBar},
                            {false, true, false, false, narrowestBar},
                            {false, false, false, false, 0}};
  std::string line;
  for (const Fields& f : choices) {
    std::vector<std::string> parts = other;
    if (!f.other) parts.clear();
    if (f.speed) parts.insert(parts.end(), speed.begin(), speed.end());
    parts.insert(parts.end(), timeLeft.begin(), timeLeft.end());
    std::string tail;
    for (const auto& p : parts) tail += (tail.empty() ? "" : sep) + p;
    // Without the bar the percentage leads the line.
    std::string head = f.headline ? headline + "  " : "";
    std::string after = f.bar ? (percent.empty() ? "" : " " + percent) : percent;
    if (!tail.empty()) after += (after.empty() && !f.bar ? "" : "  ") + tail;
    const int left = room - columnsOf(head) - columnsOf(after) - 2;
    if (f.bar && left < f.narrowest) continue;
    line = head + (f.bar ? bar(progress, frame, std::min(barWidth, left)) : "") + after;
    break;
  }
  return fitColumns(line, room);
}

void Display::drawLive() {
  const std::string line = liveLine(status(), model_.progress(), detail(), frame_, terminalColumns() - 1);
  std::fputs(("\r\033[K" + line).c_str(), out_);
  std::fflush(out_);
  liveShown_ = true;
}

void Display::finish() {
  flush();
  if (!terminal_) return;
  std::string text = liveShown_ ? "\r\033[K" : "";
  text += oneField(status()) + "\n";
  const bool done = model_.state() == UIState::ready || model_.state() == UIState::busy;
  if (done && model_.lastRun()) {
    // The line names the version.
    text += oneField(Model::summaryLine(*model_.lastRun())) + "\n";
  } else {
    if (const std::string d = detail(); !d.empty()) text += oneField(d) + "\n";
    if (!model_.versionText().empty()) text += oneField(model_.versionText()) + "\n";
  }
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void Display::abandon() {
  if (terminal_ && liveShown_) std::fputs("\n", out_);
  std::fflush(out_);
}

}  // namespace zv
