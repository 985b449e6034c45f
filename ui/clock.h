// The animation clock: seconds since 2001-01-01 00:00:00 UTC, so an animation's
// phase depends only on the time of day, not on when it began.
#pragma once

#include <functional>

namespace zv::ui {

using Clock = std::function<double()>;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double referenceEpochOffset = 978307200.0;

double referenceNow();  // the real wall clock, on that scale

}  // namespace zv::ui
