// A cap on the bytes per second that all transfers of an install receive
// together, whatever the number of workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/errors.h"

namespace zv {

// A rate as curl's --limit-rate takes it: a whole number of bytes per second,
// optionally followed by one of k, m, g, t, p (either case, 1024-based).
// 0 means no limit. nullopt for anything else, or a value past 2^63 - 1.
std::optional<int64_t> parseRate(std::string_view text);

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(int64_t bytesPerSecond);

  int64_t rate() const { return rate_; }
  // How many bytes a transfer should take in at a time: small enough that
  // the four workers' blocks in flight stay a small part of a second's worth.
  long blockSize() const;

  // Counts n bytes just received and blocks the caller until the pace allows
  // them. False when `cancel` was set before the wait was over.
  bool take(int64_t n, const Cancel& cancel);

  // Injectable for tests: the clock and the pause (called with at most
  // maxPause at a time, so that cancelling is seen soon).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> pause = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  static constexpr auto maxPause = std::chrono::milliseconds(50);

 private:
  const int64_t rate_;
  std::mutex lock_;
  // The moment at which every byte taken so far is paid for.
  std::optional<Clock::time_point> paidUntil_;
};

}  // namespace zv
