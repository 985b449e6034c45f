// The least rate at which all object transfers of an apply together must
// receive while any of them is under way. One slow transfer is retried like
// any failed one; an apply this slow as a whole means the server (or the line
// to it) is too slow to update from, and going through every object's
// attempts and pauses would only keep the player from the installed game.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace zv {

class PaceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // From now on the transfers together must receive `bytesPerSecond` over
  // every `seconds` of time during which at least one of them is under way
  // (time with none is not counted). Either 0: no such bound. Clears an
  // earlier verdict.
  void arm(int64_t bytesPerSecond, double seconds);
  void disarm();

  // A transfer begins (is queued or runs) and ends.
  void began();
  void ended();
  void received(int64_t n);

  // The error that ends the apply (a TransportError, timeout) once it has
  // been judged too slow, and from then on; null until then, and unarmed.
  std::exception_ptr verdict();

  // Waits `seconds`, or less when the verdict comes first.
  void pause(double seconds);

  // Injectable for tests: the clock the pace is judged by.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  // Under lock_: counts the time since the last look, restarts the window
  // once it has had its bytes, and gives the verdict once it has not.
  void judge(Clock::time_point now);
  std::string seconds() const;

  std::mutex lock_;
  std::condition_variable wake_;
  bool armed_ = false;
  int64_t rate_ = 0;
  double seconds_ = 0;
  int inFlight_ = 0;
  int64_t bytes_ = 0;          // received in the current window
  Clock::duration busy_{};     // of the current window, with a transfer under way
  Clock::time_point last_{};   // of the last look
  std::exception_ptr verdict_;
};

}  // namespace zv
