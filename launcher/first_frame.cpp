#include "launcher/first_frame.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace zv {

namespace {

std::chrono::steady_clock::time_point mainEntered;

// Seconds since boot at which this process started, from /proc/self/stat.
double processStartSinceBoot() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces; fields resume after its closing paren.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 3 is the state; starttime is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return -1;
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

double sinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

bool firstFrameTraceWanted() {
  const char* v = std::getenv("ZV_TRACE_FIRST_FRAME");
  return v && std::strcmp(v, "1") == 0;
}

void markMainEntered() { mainEntered = std::chrono::steady_clock::now(); }

void reportFirstFrame() {
  const double sinceMain =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mainEntered).count();
  const double start = processStartSinceBoot();
  const double sinceStart = start >= 0 ? (sinceBoot() - start) * 1000.0 : -1;
  std::fprintf(stderr, "first-frame-ms %.1f %.1f\n", sinceStart, sinceMain);
  std::fflush(stderr);
}

}  // namespace zv
