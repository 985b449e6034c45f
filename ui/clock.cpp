/*
 * Shifts system_clock's time to 2001; a clock change can move it backwards.
 */
#include "ui/clock.h"

#include <chrono>

namespace zv::ui {

double referenceNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - referenceEpochOffset;
}

}  // namespace zv::ui
