/*
 * Measures the first paint: a steady-clock mark taken earlier is subtracted at the report and
 * printed beside the process's age, so the mark must be set first.
 */
#include "launcher/first_frame.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/platform.h"

namespace zv {

namespace {

std::chrono::steady_clock::time_point mainEntered;

}  // namespace

bool firstFrameTraceWanted() {
  const char* v = std::getenv("ZV_TRACE_FIRST_FRAME");
  return v && std::strcmp(v, "1") == 0;
}

void markMainEntered() { mainEntered = std::chrono::steady_clock::now(); }

void reportFirstFrame() {
  const double sinceMain =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mainEntered).count();
  const double age = platform::processAge();
  // A negative age prints as -1.0 instead of being scaled; 0.25 s prints as 250.0.
  const double sinceStart = age >= 0 ? age * 1000.0 : -1;
  std::fprintf(stderr, "first-frame-ms %.1f %.1f\n", sinceStart, sinceMain);
  std::fflush(stderr);
}

}  // namespace zv
