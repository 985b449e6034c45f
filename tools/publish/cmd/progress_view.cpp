/*
 * Turns byte counts into progress text on stderr, and byte totals into short sizes. Each update
 * derives the average rate and the time left from the moment the view was constructed, then either
 * redraws one line in place on a terminal or prints a plain line when a new tenth is reached. A
 * caller runs finish before writing anything else, on failure as well as on success, so that the
 * next text starts on its own line.
 */
#include "tools/publish/cmd/progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace zv::publish {

namespace {

// Rounds to the nearest second and shows hours only from 3600 s on: 75.4 gives 1:15, 3725 gives
// 1:02:05. A negative time, as when done has passed total, reads 0:00.
std::string duration(double seconds) {
  if (seconds < 0) seconds = 0;
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string amount(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound on u keeps a huge value in TiB instead of running off the table; 1536 becomes 1.5
  // KiB.
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

ProgressView::ProgressView() : tty_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void ProgressView::update(int64_t done, int64_t total) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // A total of 0 counts as complete, which also avoids the division by zero.
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1;
  const std::string left =
      rate > 0 ? duration(static_cast<double>(total - done) / rate) + " left" : std::string("--:-- left");
  if (tty_) {
    constexpr int width = 30;
    const int filled = static_cast<int>(fraction * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    char line[256];
    std::snprintf(line, sizeof line, "[%s] %3d%%  %s / %s  %s/s  %s", bar.c_str(), static_cast<int>(fraction * 100),
                  amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
                  amount(rate).c_str(), left.c_str());
    // A line that wrapped would leave a row behind at every redraw: it is
    // cut short of the terminal's width (the text is ASCII).
    std::string text = line;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col)
      text.resize(ws.ws_col - 1u);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    drawn_ = true;
    return;
  }
  const int tenth = static_cast<int>(fraction * 10);
  // lastTenth_ starts at 0, so the first line comes at 10 %; a step from 0.18 to 0.47 prints 40 %
  // alone.
  if (tenth <= lastTenth_ || done == 0) return;
  lastTenth_ = tenth;
  std::fprintf(stderr, "zelvanor-publish: %d%% %s of %s, %s/s, %s\n", tenth * 10,
               amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
               amount(rate).c_str(), left.c_str());
}

void ProgressView::finish() {
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace zv::publish
