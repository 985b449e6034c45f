// Faces by PostScript name, and what stands in for one that is missing.
#include "ui/fonts.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/ui_support.h"

namespace zv::ui {
namespace {

// A face the system does not have: the system's own sans-serif with Cyrillic
// letters draws it, and the log is told once which face that is.
TEST(Fonts, AMissingFaceIsDrawnInTheSystemsSansSerifAndTheLogIsTold) {
  test::qtApp();
  std::vector<std::string> told;
  setFontLog([&](const std::string& line) { told.push_back(line); });
  const QFont f = face(QStringLiteral("ZvNoSuchFace-Regular"), 14);
  face(QStringLiteral("ZvNoSuchFace-Regular"), 20);
  // The window's own faces are installed here, and Georgia's stand-in is the
  // one meant on this system: nothing to tell about them.
  face(QStringLiteral("PTSans-Regular"), 14);
  face(QStringLiteral("Georgia"), 60);
  setFontLog({});

  ASSERT_EQ(told.size(), 1u);
  const std::string start = "font: ZvNoSuchFace-Regular is not installed; drawn in the system's ";
  EXPECT_EQ(told[0].rfind(start, 0), 0u) << told[0];
  const QFontInfo used(f);
  EXPECT_EQ(told[0].substr(start.size()).rfind(used.family().toStdString(), 0), 0u)
      << told[0] << " but Qt drew " << used.family().toStdString();
  EXPECT_TRUE(QFontMetricsF(f).inFontUcs4(0x0416)) << "Ж";
  EXPECT_TRUE(QFontMetricsF(f).inFontUcs4(0x044F)) << "я";
  EXPECT_EQ(used.pixelSize(), 14);
  EXPECT_FALSE(used.italic());
}

}  // namespace
}  // namespace zv::ui
