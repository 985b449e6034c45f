// The download byte counter: counts every byte, samples the speed and reports
// at most four times a second.
#include <algorithm>

#include "engine/engine.h"

namespace zv {

namespace {
constexpr double reportInterval = 0.25;  // seconds
constexpr double sampleWeight = 0.2;
}  // namespace

void Engine::addDownloaded(int64_t n, int64_t total) {
  int64_t done = 0;
  double rate = 0;
  {
    std::lock_guard<std::mutex> hold(counterLock_);
    downloaded_ += n;
    const Clock::time_point at = now();
    const double dt = std::chrono::duration<double>(at - lastTick_).count();
    // Bytes counted before an early return stay in downloaded_ and enter the next sample.
    if (!(dt >= reportInterval)) return;
    const double sample = static_cast<double>(downloaded_ - lastBytes_) / dt;
    // The first sample is taken whole; after that, a speed of 1000 and a sample of 2000 give 400 +
    // 800 = 1200.
    speed_ = speed_ <= 0 ? sample : sampleWeight * sample + (1 - sampleWeight) * speed_;
    lastBytes_ = downloaded_;
    lastTick_ = at;
    done = downloaded_;
    rate = speed_;
  }
  // Called outside the lock, so the callback can use downloaded() without deadlock.
  onProgress(Progress{Phase::downloading, done, total, rate});
}

void Engine::resetCounter(int64_t downloaded) {
  downloaded_ = downloaded;
  // Bytes already there become the baseline, so they do not show up as speed.
  lastBytes_ = downloaded;
  lastTick_ = now();
  speed_ = 0;
}

// Clamped to 0..stored: having 700 of 500 counts as 500.
int64_t Engine::countedPart(int64_t have, int64_t stored) { return std::max<int64_t>(0, std::min(have, stored)); }

int64_t Engine::downloaded() const {
  std::lock_guard<std::mutex> hold(counterLock_);
  return downloaded_;
}

}  // namespace zv
