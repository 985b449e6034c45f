// The download rate limit: how rates are written, the pace it keeps on a
// clock of the test's own, and whole installs from a real nginx under it.
#include "engine/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "tests/engine/apply_fixture.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

TEST(ParseRate, CurlsUnits) {
  const struct {
    const char* text;
    int64_t rate;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"1048576", 1048576},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"20M", 20 * 1024 * 1024},
      {"3m", 3 * 1024 * 1024},
      {"1G", int64_t{1} << 30},
      {"2t", int64_t{2} << 40},
      {"1P", int64_t{1} << 50},
      {"007K", 7 * 1024},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"8191P", int64_t{8191} << 50},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRate(c.text), std::optional<int64_t>(c.rate)) << c.text;

  const char* errors[] = {"",   "K",      "-1",   "+1",   "1.5M",  "10 K", " 10", "10KB", "10B",
                          "1e6", "0x10", "10KK", "M20",  "20M ", "9223372036854775808", "8192P",
                          "99999999999999999999999"};
  for (const char* e : errors) EXPECT_EQ(parseRate(e), std::nullopt) << '"' << e << '"';
}

// A limiter on a clock that only its own pauses move.
struct FakeTime {
  Clock::time_point t{};
  std::vector<Clock::duration> pauses;
  void attach(RateLimit& limit) {
    limit.now = [this] { return t; };
    limit.pause = [this](Clock::duration d) {
      pauses.push_back(d);
      t += d;
    };
  }
  double seconds() const { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
};

TEST(RateLimit, KeepsThePaceWithoutSavingUpIdleTime) {
  RateLimit limit(1000);
  FakeTime clock;
  clock.attach(limit);
  Cancel cancel;
  // 10,000 bytes at 1,000 a second take 10 s, less the tenth of a second
  // that a fresh limiter allows at once.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limit.take(100, cancel));
  EXPECT_NEAR(clock.seconds(), 9.9, 1e-6);
  for (auto d : clock.pauses) EXPECT_LE(d, RateLimit::maxPause);

  // Five idle seconds buy a tenth of a second's bytes, not five seconds'.
  clock.t += 5s;
  const double before = clock.seconds();
  ASSERT_TRUE(limit.take(1000, cancel));
  EXPECT_NEAR(clock.seconds() - before, 0.9, 1e-6);

  // Bytes within what was paid for pass without a pause.
  clock.pauses.clear();
  clock.t += 50ms;
  EXPECT_TRUE(limit.take(50, cancel));
  EXPECT_TRUE(clock.pauses.empty());
}

TEST(RateLimit, CancellingEndsTheWait) {
  RateLimit limit(100);
  FakeTime clock;
  clock.attach(limit);
  Cancel cancel;
  limit.pause = [&](Clock::duration d) {
    clock.pauses.push_back(d);
    clock.t += d;
    cancel.set();  // the player quits during the first pause
  };
  EXPECT_FALSE(limit.take(1'000'000, cancel));
  EXPECT_EQ(clock.pauses.size(), 1u);
}

TEST(RateLimit, BlocksAreAFractionOfASecondsBytes) {
  EXPECT_EQ(RateLimit(1).blockSize(), 1024);
  EXPECT_EQ(RateLimit(512 * 1024).blockSize(), 512 * 1024 / 40);
  EXPECT_EQ(RateLimit(int64_t{1} << 40).blockSize(), 128 * 1024);
}

// Whole installs from nginx under a limit: a build of 3 MiB in 48 objects
// fetched by the apply's four workers.
class LimitedInstall : public ApplyFixture {
 protected:
  static constexpr int64_t chunk = 64 * 1024;
  static constexpr int64_t size = 48 * chunk;
  std::vector<TreeFile> files{{"Game.app", noiseBytes(size, 11), true}};
  std::string manifestText;

  void SetUp() override {
    ApplyFixture::SetUp();
    manifestText = publish(files, chunk, "1");
  }

  // When each downloading report arrived, after the apply began.
  struct Timeline {
    std::mutex lock;
    std::vector<std::pair<double, int64_t>> points;  // seconds, bytes done
  };
  std::unique_ptr<Engine> limited(int64_t rate, Timeline& timeline, Clock::time_point start) {
    auto e = engine();
    e->rateLimit = std::make_shared<RateLimit>(rate);
    e->onProgress = [&timeline, start](const Progress& p) {
      if (p.phase != Phase::downloading) return;
      std::lock_guard hold(timeline.lock);
      timeline.points.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), p.done);
    };
    return e;
  }
};

// The limit is the install's, not each worker's: four workers at a limit of
// their own would be done four times as fast. The bounds are loose where a
// busy machine could only make the install slower.
TEST_F(LimitedInstall, ConcurrentWorkersShareOneLimit) {
  constexpr int64_t rate = 1 << 20;
  Timeline timeline;
  const auto start = Clock::now();
  auto e = limited(rate, timeline, start);
  install(manifestText, e.get());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  expectBuild(root, files, manifestText);

  // Ahead of the pace by no more than the tenth of a second allowed at once
  // and a block in hand per worker.
  const double ahead = 0.1 + 4.0 * double(RateLimit(rate).blockSize()) / rate;
  EXPECT_GE(took, double(size) / rate - ahead);
  EXPECT_LT(took, 3.0 * double(size) / rate) << "less than a third of the limit used";

  // Between any two reports a second apart, no more than the limit allows.
  std::lock_guard hold(timeline.lock);
  ASSERT_GE(timeline.points.size(), 4u);
  for (size_t i = 0; i < timeline.points.size(); ++i)
    for (size_t j = i + 1; j < timeline.points.size(); ++j) {
      const auto [t0, b0] = timeline.points[i];
      const auto [t1, b1] = timeline.points[j];
      if (t1 - t0 < 1.0) continue;
      EXPECT_LE(double(b1 - b0), rate * (t1 - t0 + ahead) + 1) << t0 << " s to " << t1 << " s";
    }
}

// Quitting during a slow, limited install stops it at once; the next run
// resumes the partial objects with ranges and completes the build.
TEST_F(LimitedInstall, CancelledWhileHeldBackThenResumed) {
  Timeline timeline;
  const auto start = Clock::now();
  auto e = limited(64 * 1024, timeline, start);
  Cancel cancel;
  auto plan = e->check(Manifest::parse(manifestText), false, cancel);
  std::thread quit([&] {
    for (;;) {
      {
        std::lock_guard hold(timeline.lock);
        if (!timeline.points.empty() && timeline.points.back().second > 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    cancel.set();
  });
  const auto cancelFrom = Clock::now();
  EXPECT_THROW(e->apply(plan, cancel), CancellationError);
  quit.join();
  // Within moments, not after the 48 s the whole build takes at this rate.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - cancelFrom).count(), 20.0);
  const size_t before = requestCount();

  install(manifestText);
  expectBuild(root, files, manifestText);
  bool resumed = false;
  for (const auto& l : objectRequests(before)) resumed |= l.status == 206;
  EXPECT_TRUE(resumed) << "no object continued with a range";
}

}  // namespace
}  // namespace zv::test
