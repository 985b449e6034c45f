/*
 * Parses a rate and paces received bytes against it. Calls to take() share one paid-until time: a
 * call moves it forward under the lock by the cost of its bytes, then waits outside the lock for
 * its own due time. Simultaneous transfers thus queue up and together keep to the rate.
 */
#include "engine/rate_limit.h"

#include <algorithm>
#include <limits>

namespace zv {

namespace {
// Time left unused (every worker between objects, a late wake-up) is made up
// for, but only this much of it: more would let a pause turn into a burst.
constexpr auto slack = std::chrono::milliseconds(100);
constexpr int blocksPerSecond = 40;
constexpr long smallestBlock = 1024;  // libcurl's smallest receive buffer
constexpr long largestBlock = 128 * 1024;
}  // namespace

std::optional<int64_t> parseRate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int shift = 0;
  switch (text.back()) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    case 'p': case 'P': shift = 50; break;
    default: break;
  }
  if (shift) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, so that n * 10 + digit cannot overflow.
    if (n > (most - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n > (most >> shift)) return std::nullopt;
  return n << shift;
}

// At least 1, because take() divides by the rate.
RateLimit::RateLimit(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(1, bytesPerSecond)) {}

long RateLimit::blockSize() const {
  // At 1 MiB per second this gives 26214 bytes.
  return static_cast<long>(std::clamp<int64_t>(rate_ / blocksPerSecond, smallestBlock, largestBlock));
}

bool RateLimit::take(int64_t n, const Cancel& cancel) {
  if (n <= 0) return true;
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point at = now();
    // On the first call or after idling, at 1000000 bytes per second, 100000 bytes pass without
    // waiting.
    if (!paidUntil_ || *paidUntil_ < at - slack) paidUntil_ = at - slack;
    const std::chrono::duration<double> cost(static_cast<double>(n) / static_cast<double>(rate_));
    *paidUntil_ += std::chrono::duration_cast<Clock::duration>(cost);
    due = *paidUntil_;
  }
  for (;;) {
    const Clock::time_point at = now();
    if (at >= due) return true;
    // The bytes stay charged even when the wait is cancelled.
    if (cancel.isSet()) return false;
    pause(std::min<Clock::duration>(due - at, maxPause));
  }
}

}  // namespace zv
