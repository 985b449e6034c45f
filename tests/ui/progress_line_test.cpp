#include "ui/progress_line.h"

#include <gtest/gtest.h>

#include "tests/ui/ui_support.h"

namespace zv::ui {
namespace {

TEST(ProgressLine, SegmentPositionFollowsTheClock) {
  const double w = 586;
  struct Case {
    double t, left;
  } cases[] = {
      {0.0, -160}, {0.8, 213}, {1.6 * 1000 + 0.8, 213}, {0.4, (w + 160) * 0.25 - 160}, {1.2, (w + 160) * 0.75 - 160},
  };
  for (const Case& c : cases) EXPECT_NEAR(ProgressLine::segmentLeft(w, c.t), c.left, 1e-6) << c.t;
  // 466.25 points a second across a 586-point track.
  EXPECT_NEAR(ProgressLine::segmentLeft(w, 0.3) - ProgressLine::segmentLeft(w, 0.2), 46.625, 1e-6);
}

TEST(ProgressLine, ModeAndFillFollowStateAndProgress) {
  using M = ProgressLine::Mode;
  struct Case {
    UIState state;
    double progress;
    M mode;
  } cases[] = {
      {UIState::checking, -1, M::indeterminate}, {UIState::hashing, -1, M::indeterminate},
      {UIState::downloading, -1, M::none},       {UIState::failed, -1, M::none},
      {UIState::hashing, 0.3, M::determinate},   {UIState::offline, 1, M::determinate},
      {UIState::ready, 1, M::determinate},       {UIState::downloading, 0, M::determinate},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressLine::modeFor(c.state, c.progress), c.mode) << stateName(c.state);
  EXPECT_EQ(ProgressLine::fillWidth(586, 0.5), 293);
  EXPECT_EQ(ProgressLine::fillWidth(586, 1.7), 586);
  EXPECT_EQ(ProgressLine::fillWidth(586, 0), 0);
}

TEST(ProgressLine, DrawsTheSlidingSegmentWhereTheClockPutsIt) {
  test::qtApp();
  test::ModelRig rig;  // a new model: checking, progress -1
  double now = 0.8 + 1.6 * 500000000;  // f = 0.5
  QWidget host;
  host.resize(700, 40);
  auto* line = new ProgressLine(rig.model, &host, [&] { return now; });
  line->setSlot(QRectF(20, 10, 586, 9));
  host.show();
  EXPECT_TRUE(line->animating());
  const QImage img = host.grab().toImage();
  const int y = 10 + 4;  // the 3-point line is centred in the 9-point slot
  // The segment spans 213..373 of the track and fades in from its left end.
  EXPECT_TRUE(test::amberish(img.pixel(20 + 370, y))) << std::hex << img.pixel(20 + 370, y);
  EXPECT_FALSE(test::amberish(img.pixel(20 + 378, y)));
  EXPECT_FALSE(test::amberish(img.pixel(20 + 215, y)));
  EXPECT_LT(qRed(img.pixel(20 + 220, y)), qRed(img.pixel(20 + 360, y)));

  // A known fraction stops the timer: nothing animates without the segment.
  rig.model->set(UIState::downloading, "x", "", -1);
  test::ModelRig::settle();
  EXPECT_EQ(line->mode(), ProgressLine::Mode::none);
  EXPECT_FALSE(line->animating());
  rig.model->set(UIState::hashing, "x", "", -1);
  test::ModelRig::settle();
  EXPECT_TRUE(line->animating());
  host.hide();
  EXPECT_FALSE(line->animating());
}

}  // namespace
}  // namespace zv::ui
