#include "ui/snow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/ui/ui_support.h"

namespace zv::ui {
namespace {

struct FakeClock {
  double now = 700000000.0;
  Clock clock() {
    return [this] { return now; };
  }
};

// A flake's size, speed and opacity all follow from one depth value.
double depthOf(const Flake& f) { return (f.speed - 20) / 70; }

TEST(Snow, MadeFlakesStayInTheirRangesAndShareOneDepth) {
  test::qtApp();
  FakeClock c;
  Snow snow(nullptr, c.clock(), 7);
  ASSERT_EQ(snow.flakes.size(), size_t(Snow::count));
  EXPECT_EQ(snow.last, c.now);
  bool sawLow = false, sawHigh = false;
  for (int i = 0; i < 4000; ++i) {
    const bool anywhere = i % 2 == 0;
    Flake f = snow.make(anywhere);
    const double d = depthOf(f);
    ASSERT_GE(d, 0.0);
    ASSERT_LE(d, 1.0);
    EXPECT_NEAR(f.r, 0.6 + 2.6 * d * d, 1e-9);
    EXPECT_NEAR(f.alpha, 0.25 + 0.6 * d, 1e-9);
    ASSERT_GE(f.x, -40.0);
    ASSERT_LE(f.x, 1000.0);
    if (anywhere) {
      ASSERT_GE(f.y, 0.0);
      ASSERT_LE(f.y, 560.0);
    } else {
      ASSERT_EQ(f.y, -10.0);
    }
    ASSERT_GE(f.drift, -12.0);
    ASSERT_LE(f.drift, 12.0);
    ASSERT_GE(f.phase, 0.0);
    ASSERT_LE(f.phase, 2 * std::numbers::pi);
    sawLow = sawLow || d < 0.02;
    sawHigh = sawHigh || d > 0.98;
  }
  EXPECT_TRUE(sawLow && sawHigh) << "depth should span [0, 1]";
  for (const Flake& f : snow.flakes) {
    EXPECT_GE(f.y, 0.0);
    EXPECT_LE(f.y, 560.0);
  }
}

Flake still(double x, double y) {
  Flake f;
  f.x = x;
  f.y = y;
  f.r = 1;
  f.speed = 0;
  f.drift = 0;
  f.alpha = 0.5;
  return f;
}

// The sway moves only the drawn disc: amplitude speed / 10, phase advancing
// 0.9 radians a second.
TEST(Snow, DrawnBoxSwaysAroundTheStoredCentre) {
  constexpr double pi = std::numbers::pi;
  struct Case {
    double speed, phase, T, centreX;
  } cases[] = {
      {60, 0, 0, 100},                  // sin 0: no sway
      {60, pi / 2, 0, 106},             // full swing right: 60 / 10
      {90, -pi / 2, 0, 91},             // full swing left: 90 / 10
      {60, 0, (pi / 2) / 0.9, 106},     // a quarter period later
      {20, 0, (3 * pi / 2) / 0.9, 98},  // three quarters: left, 20 / 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.T);
    const Flake f{100, 50, 2, c.speed, 7, c.phase, 0.5};
    const QRectF box = Snow::drawnBox(f, c.T);
    EXPECT_NEAR(box.center().x(), c.centreX, 1e-9);
    EXPECT_NEAR(box.center().y(), 50, 1e-9);
    EXPECT_NEAR(box.width(), 4, 1e-12);
    EXPECT_NEAR(box.height(), 4, 1e-12);
  }
}

TEST(Snow, StepRespawnsOnlyPastTheBoundsAndKeepsTheList) {
  test::qtApp();
  FakeClock c;
  Snow snow(nullptr, c.clock(), 11);
  struct Case {
    double x, y;
    bool replaced;
  } cases[] = {
      {100, 570, false},   {100, 570.01, true}, {-50, 300, false},  {-50.01, 300, true},
      {1010, 300, false},  {1010.01, 300, true}, {500, -10, false},
  };
  snow.flakes.clear();
  for (const Case& k : cases) snow.flakes.push_back(still(k.x, k.y));
  snow.step(c.now + 0.05);
  ASSERT_EQ(snow.flakes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Flake& f = snow.flakes[i];
    if (cases[i].replaced) {
      EXPECT_EQ(f.y, -10.0) << i;
      EXPECT_GE(f.x, -40.0) << i;
      EXPECT_LE(f.x, 1000.0) << i;
      EXPECT_GT(f.speed, 0.0 - 1e-12) << i;
    } else {
      EXPECT_EQ(f.x, cases[i].x) << i;
      EXPECT_EQ(f.y, cases[i].y) << i;
    }
  }
}

TEST(Snow, StepAdvancesByElapsedTimeCappedAtATenth) {
  test::qtApp();
  FakeClock c;
  Snow snow(nullptr, c.clock(), 3);
  Flake f = still(200, 100);
  f.speed = 50;
  f.drift = -10;
  snow.flakes = {f};

  // The clock sits near 7e8 s, so sums of it carry about 1e-7 s of rounding.
  // The first step counts from the view's creation.
  snow.step(c.now + 0.04);
  EXPECT_NEAR(snow.flakes[0].y, 100 + 50 * 0.04, 1e-5);
  EXPECT_NEAR(snow.flakes[0].x, 200 - 10 * 0.04, 1e-5);

  // A long pause moves a flake by at most a tenth of a second's worth.
  snow.step(c.now + 5.04);
  EXPECT_NEAR(snow.flakes[0].y, 102 + 50 * 0.1, 1e-5);
  EXPECT_NEAR(snow.flakes[0].x, 199.6 - 10 * 0.1, 1e-5);
  EXPECT_EQ(snow.last, c.now + 5.04);

  // An empty field only moves the clock on.
  snow.flakes.clear();
  snow.step(c.now + 6);
  EXPECT_TRUE(snow.flakes.empty());
  EXPECT_EQ(snow.last, c.now + 6);
}

TEST(Snow, TicksAtMostThirtyTimesASecond) {
  test::qtApp();
  FakeClock c;
  Snow snow(nullptr, c.clock(), 5);
  EXPECT_TRUE(snow.tick());
  c.now += 0.010;
  EXPECT_FALSE(snow.tick()) << "10 ms after a tick is too soon";
  c.now += 0.025;
  EXPECT_TRUE(snow.tick());
  EXPECT_EQ(snow.drawTime(), c.now);
  EXPECT_EQ(snow.last, c.now);

  // Over a simulated second of 1 ms timer wake-ups, no more than 30 ticks.
  int ticks = 0;
  for (int i = 0; i < 1000; ++i) {
    c.now += 0.001;
    ticks += snow.tick() ? 1 : 0;
  }
  EXPECT_LE(ticks, 30);
  EXPECT_GE(ticks, 28);
}

TEST(Snow, AnimatesOnlyWhileShownAndTakesNoClicks) {
  test::qtApp();
  QWidget host;
  host.resize(960, 560);
  auto* snow = new Snow(&host);
  snow->setGeometry(host.rect());
  EXPECT_FALSE(snow->animating());
  host.show();
  EXPECT_TRUE(snow->animating());
  EXPECT_EQ(host.childAt(480, 280), nullptr) << "the snow must let pointer events through";
  host.hide();
  EXPECT_FALSE(snow->animating());
}

}  // namespace
}  // namespace zv::ui
