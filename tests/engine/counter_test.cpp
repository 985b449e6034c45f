/*
 * Checks the engine's download counter: the running byte total, the throttled progress reports and
 * the smoothed speed. The fixture's tests replace the engine's clock with one they move by hand,
 * so each report and speed is exact. The last test adds from several threads at once and checks
 * the total.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/engine.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

class CounterTest : public ::testing::Test {
 protected:
  CounterTest() {
    engine.now = [this] { return clock; };
    engine.onProgress = [this](const Progress& p) { reports.push_back(p); };
    // Must follow the clock's replacement, so that the first interval starts on the test's time.
    engine.resetCounter(0);
  }
  void advance(Engine::Clock::duration d) { clock += d; }
  Engine::Clock::time_point clock = Engine::Clock::time_point(1700000000s);
  Engine engine{"s", "/nowhere"};
  std::vector<Progress> reports;
};

TEST_F(CounterTest, ThrottlesAndSamplesOverTheWholeInterval) {
  engine.addDownloaded(100, 5000);
  advance(100ms);
  engine.addDownloaded(100, 5000);
  // 249 ms since the reset, one short of a report; the bytes still count.
  advance(149ms);
  engine.addDownloaded(100, 5000);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(engine.downloaded(), 300);
  advance(1ms);  // exactly 0.25 s since the reset
  engine.addDownloaded(200, 5000);
  ASSERT_EQ(reports.size(), 1u);
  // All 500 bytes over 0.25 s give 2000, not just the last 200.
  EXPECT_EQ(reports[0], (Progress{Phase::downloading, 500, 5000, 2000.0}));
}

TEST_F(CounterTest, BlendsWithWeightOneFifth) {
  advance(1s);
  engine.addDownloaded(1000, 0);  // first sample taken as it is
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].speed, 1000);
  advance(1s);
  engine.addDownloaded(2000, 0);
  ASSERT_EQ(reports.size(), 2u);
  // 1000 * 0.8 + 2000 * 0.2 = 1200.
  EXPECT_DOUBLE_EQ(reports[1].speed, 1200);
  EXPECT_EQ(reports[1].done, 3000);
}

TEST_F(CounterTest, NegativeSamplesAndReplacement) {
  advance(1s);
  engine.addDownloaded(-500, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].speed, -500);
  EXPECT_EQ(reports[0].done, -500);
  advance(500ms);
  engine.addDownloaded(1500, 0);  // speed <= 0: the sample replaces it
  // 1500 bytes over 0.5 s; blending would have given -500 * 0.8 + 3000 * 0.2 = 200.
  EXPECT_DOUBLE_EQ(reports[1].speed, 3000);
}

TEST_F(CounterTest, ResetStartsFromStoredBytes) {
  // Without a restarted interval, these ten seconds would make the next add report at once.
  advance(10s);
  engine.resetCounter(4000);
  EXPECT_EQ(engine.downloaded(), 4000);
  advance(200ms);
  engine.addDownloaded(10, 0);
  EXPECT_TRUE(reports.empty());
  advance(50ms);
  engine.addDownloaded(40, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].speed, 200);  // 50 bytes over 0.25 s, not 4050
}

TEST(Counter, ConcurrentAddsCountExactly) {
  Engine engine("s", "/nowhere");
  std::atomic<int> reportsSeen{0};
  engine.onProgress = [&](const Progress&) { ++reportsSeen; };
  std::atomic<int64_t> ticks{0};
  engine.now = [&] { return Engine::Clock::time_point(std::chrono::milliseconds(100 * ticks++)); };
  engine.resetCounter(0);
  constexpr int threads = 8, calls = 20000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) engine.addDownloaded(t % 2 ? 3 : -1, 0);
    });
  for (auto& th : pool) th.join();
  // Four threads add 3 and four take 1: 240000 - 80000 = 160000, so a lost update shows.
  EXPECT_EQ(engine.downloaded(), int64_t(threads / 2) * calls * 3 - int64_t(threads / 2) * calls);
  EXPECT_GT(reportsSeen.load(), 0);
}

}  // namespace
}  // namespace zv
