/*
 * Transfers share one window of bytes and busy time, guarded by lock_. No timer runs: beginning,
 * ending, receiving and asking for the verdict each bring the window up to date through judge. A
 * verdict stays until arm or disarm clears it.
 */
#include "engine/pace_watch.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "engine/errors.h"

namespace zv {

void PaceWatch::arm(int64_t bytesPerSecond, double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  armed_ = bytesPerSecond > 0 && seconds > 0;
  rate_ = bytesPerSecond;
  seconds_ = seconds;
  bytes_ = 0;
  busy_ = {};
  last_ = now();
  verdict_ = nullptr;
}

void PaceWatch::disarm() {
  std::lock_guard<std::mutex> hold(lock_);
  armed_ = false;
  verdict_ = nullptr;
}

void PaceWatch::began() {
  std::lock_guard<std::mutex> hold(lock_);
  // Judged before the count changes, so idle time up to the first transfer is not charged.
  judge(now());
  ++inFlight_;
}

void PaceWatch::ended() {
  std::lock_guard<std::mutex> hold(lock_);
  judge(now());
  if (inFlight_ > 0) --inFlight_;
}

void PaceWatch::received(int64_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  bytes_ += n;
  judge(now());
}

std::exception_ptr PaceWatch::verdict() {
  std::lock_guard<std::mutex> hold(lock_);
  judge(now());
  return verdict_;
}

void PaceWatch::pause(double seconds) {
  if (seconds <= 0) return;
  std::unique_lock<std::mutex> hold(lock_);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Nothing in this wait judges the pace; a call on another thread has to give the verdict that
  // cuts it short.
  wake_.wait_until(hold, until, [&] { return verdict_ != nullptr; });
}

std::string PaceWatch::seconds() const {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds_);
  return text;
}

void PaceWatch::judge(Clock::time_point now) {
  if (inFlight_ > 0) busy_ += now - last_;
  last_ = now;
  if (!armed_ || verdict_) return;
  const auto window = std::chrono::duration<double>(seconds_);
  // Bytes are tested before time, so a late but full window passes. At 1000 bytes/s over 30 s,
  // 30000 bytes restart both counts, and any surplus is dropped.
  if (static_cast<double>(bytes_) >= static_cast<double>(rate_) * seconds_) {
    bytes_ = 0;
    busy_ = {};
  } else if (busy_ >= window) {
    verdict_ = std::make_exception_ptr(TransportError(
        TransportError::Reason::timeout, CURLE_OPERATION_TIMEDOUT,
        "all transfers together below " + std::to_string(rate_) + " bytes/s for " + seconds() + " s"));
    wake_.notify_all();
  }
}

}  // namespace zv
