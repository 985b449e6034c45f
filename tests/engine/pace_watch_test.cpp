// The apply's pace over all its transfers: only time with a transfer under
// way counts, a window that had its bytes starts again, and a verdict cuts
// short a pause between attempts.
#include "engine/pace_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/errors.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

struct Watched {
  PaceWatch watch;
  PaceWatch::Clock::time_point at = PaceWatch::Clock::now();
  Watched() { watch.now = [this] { return at; }; }
  void pass(PaceWatch::Clock::duration d) { at += d; }
  bool slow() { return watch.verdict() != nullptr; }
};

TEST(PaceWatch, OnlyTimeWithATransferUnderWayCounts) {
  Watched w;
  w.watch.arm(1000, 30);
  w.pass(100s);  // nothing under way: workers busy placing, or pausing
  w.watch.began();
  w.pass(29s);
  EXPECT_FALSE(w.slow());
  w.watch.ended();
  w.pass(60s);
  EXPECT_FALSE(w.slow());
  w.watch.began();
  w.pass(2s);
  ASSERT_TRUE(w.slow());
  try {
    std::rethrow_exception(w.watch.verdict());
  } catch (const TransportError& e) {
    EXPECT_EQ(e.reason(), TransportError::Reason::timeout);
  }
  w.watch.ended();
  EXPECT_TRUE(w.slow()) << "a verdict holds until the next apply";
}

TEST(PaceWatch, AWindowThatHadItsBytesStartsAgain) {
  struct Case {
    const char* name;
    int64_t bytes;  // received 20 s into the first window
    bool slow;      // 31 s later
  } cases[] = {
      {"enough for the window", 30000, false},
      {"a byte short", 29999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    w.watch.arm(1000, 30);
    w.watch.began();
    w.pass(20s);
    w.watch.received(c.bytes);
    w.pass(11s);
    EXPECT_EQ(w.slow(), c.slow);
    w.pass(20s);
    EXPECT_TRUE(w.slow()) << "nothing since";
  }
}

TEST(PaceWatch, UnarmedOrDisarmedItJudgesNothing) {
  Watched w;
  w.watch.began();
  w.pass(1h);
  EXPECT_FALSE(w.slow());
  w.watch.arm(1000, 0);  // no low-speed time: no bound
  w.pass(1h);
  EXPECT_FALSE(w.slow());
  w.watch.arm(1000, 30);
  w.pass(31s);
  ASSERT_TRUE(w.slow());
  w.watch.disarm();
  EXPECT_FALSE(w.slow());
}

TEST(PaceWatch, ConcurrentVerdictCutsAPauseShort) {
  Watched w;
  w.watch.arm(1000, 30);
  w.watch.began();
  // An hour's pause: the test can only end when the verdict ends it.
  std::thread pausing([&] { w.watch.pause(3600); });
  w.pass(31s);
  EXPECT_TRUE(w.slow());
  pausing.join();
}

}  // namespace
}  // namespace zv
