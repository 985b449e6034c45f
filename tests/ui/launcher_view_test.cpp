#include "ui/launcher_view.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "tests/ui/ui_support.h"
#include "ui/link_text.h"
#include "ui/palette.h"
#include "ui/play_button.h"
#include "ui/progress_line.h"
#include "ui/snow.h"

namespace zv::ui {
namespace {

const QString noArtwork = QStringLiteral(":/no-such-artwork.jpg");

// A view over a fresh model, without snow so that pixels are deterministic.
struct ViewRig {
  test::ModelRig rig;
  LauncherView view;
  std::vector<QUrl> opened;

  explicit ViewRig(const QString& artwork = noArtwork) : view((test::qtApp(), rig.model), artwork) {
    view.snow()->flakes.clear();
    view.openUrl = [this](const QUrl& u) { opened.push_back(u); };
  }
  void set(UIState s, const std::string& status, const std::string& detail, double progress) {
    rig.model->set(s, status, detail, progress);
    test::ModelRig::settle();
  }
  QImage grab(double dpr = 1) {
    test::ModelRig::settle();
    if (dpr == 1) return view.grab().toImage();
    QImage img(QSize(int(960 * dpr), int(view.height() * dpr)), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::black);
    view.render(&img);
    return img;
  }
  double lineY() const { return view.progressLine()->slot().center().y(); }
};

QRgb at(const QImage& img, double x, double y) {
  const double dpr = img.devicePixelRatio();
  return img.pixel(int(std::floor(x * dpr)), int(std::floor(y * dpr)));
}

TEST(LauncherView, StatesDrawFillButtonAndStatus) {
  struct Case {
    const char* name;
    UIState state;
    double progress;
    const char* status;
    const char* detail;
    QString label;
    bool primary;
  } cases[] = {
      {"checking", UIState::checking, -1, "Проверяем обновления…", "", "ПОДОЖДИТЕ", false},
      {"hashing", UIState::hashing, 0.3, "Проверяем файлы", "", "ПОДОЖДИТЕ", false},
      {"downloading 0", UIState::downloading, 0, "Скачиваем игру", "", "ЗАГРУЗКА 0 %", false},
      {"downloading 50", UIState::downloading, 0.5, "Скачиваем игру", "1 из 2", "ЗАГРУЗКА 50 %", false},
      {"downloading 99.9", UIState::downloading, 0.999, "Скачиваем игру", "", "ЗАГРУЗКА 99 %", false},
      {"downloading unknown", UIState::downloading, -1, "Скачиваем игру", "", "ПОДОЖДИТЕ", false},
      {"installing", UIState::installing, 1, "Устанавливаем", "", "ПОДОЖДИТЕ", false},
      {"ready", UIState::ready, 1, "Игра готова", "", "ИГРАТЬ", true},
      {"offline", UIState::offline, 1, "Нет связи с сервером — запустится установленная версия",
       "Проверим обновления в следующий раз.", "ИГРАТЬ", true},
      {"failed", UIState::failed, -1, "Обновление не скачалось",
       "Нажмите «Повторить» — загрузка продолжится с того же места. Очень длинное сообщение об ошибке, "
       "которое не помещается ни в одну, ни в две строки блока состояния и потому должно быть обрезано "
       "многоточием в конце второй строки, как бы длинно оно ни было.",
       "ПОВТОРИТЬ", false},
      {"busy", UIState::busy, 1, "Запускаем…", "", "ЗАПУСК…", false},
      {"capped", UIState::hashing, 1.7, "Проверяем файлы", "", "ПОДОЖДИТЕ", false},
  };
  ViewRig v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.set(c.state, c.status, c.detail, c.progress);
    const QImage img = v.grab();
    const double y = v.lineY();
    const QRectF slot = v.view.progressLine()->slot();
    ASSERT_EQ(slot.left(), 50);
    ASSERT_EQ(slot.width(), 586);
    ASSERT_EQ(slot.height(), 9);
    ASSERT_GT(slot.top(), 560 - 132);

    // The fill ends at min(progress, 1) x 586 from the block's left edge.
    if (c.progress > 0) {
      const double end = 50 + std::min(c.progress, 1.0) * 586;
      EXPECT_TRUE(test::amberish(at(img, end - 1.5, y))) << std::hex << at(img, end - 1.5, y);
      EXPECT_FALSE(test::amberish(at(img, end + 8, y)));
      EXPECT_FALSE(test::amberish(at(img, end - 1.5, y - 6))) << "the line is 3 points high";
    } else if (c.progress == 0) {
      EXPECT_FALSE(test::amberish(at(img, 52, y)));
    }

    // The button: 236 x 60 at x 676..912, y 452..512.
    const auto& look = v.view.playButton()->look();
    EXPECT_EQ(look.label, c.label);
    EXPECT_EQ(look.primary, c.primary);
    const QRgb inside = at(img, 684, 470), outside = at(img, 672, 482);
    if (std::getenv("ZV_DUMP")) img.save(QString("/tmp/state-%1.png").arg(c.name).replace(" ", "_"));
    if (c.primary) {
      // Top colour (255,196,105) blending to amber (255,179,78): 30 % down.
      EXPECT_NEAR(qRed(inside), 255, 3);
      EXPECT_NEAR(qGreen(inside), 191, 4);
      EXPECT_NEAR(qBlue(inside), 97, 5);
      EXPECT_GT(qRed(outside) - qBlue(outside), 10) << "the amber glow reaches past the box";
    } else {
      // White at 16 % over the dark background: a cool grey, no glow outside.
      EXPECT_LT(qRed(inside), 90);
      EXPECT_GT(qRed(inside), 35);
      EXPECT_LT(std::abs(qRed(inside) - qGreen(inside)), 8);
      EXPECT_LT(qRed(outside) - qBlue(outside), 5);
    }

    // Status line colour: soft red only when failed.
    int redness = -255;
    for (int x = 50; x < 300; ++x)
      for (int yy = 430; yy < 448; ++yy) {
        QRgb p = img.pixel(x, yy);
        redness = std::max(redness, qRed(p) - qGreen(p));
      }
    if (c.state == UIState::failed) {
      EXPECT_GT(redness, 60);
      // The long detail keeps two lines, the second cut with an ellipsis.
      ASSERT_EQ(v.view.detailLines().size(), 2);
      EXPECT_TRUE(v.view.detailLines()[1].endsWith(QChar(0x2026)));
    } else {
      EXPECT_LT(redness, 25);
    }
  }
  // An empty detail leaves its box empty.
  EXPECT_TRUE(v.view.detailLines().isEmpty());
}

TEST(LauncherView, StatusLineCarriesThePercentageOnlyWhileDownloading) {
  EXPECT_EQ(LauncherView::statusLineFor(UIState::downloading, "Скачиваем игру", 0), "Скачиваем игру  0 %");
  EXPECT_EQ(LauncherView::statusLineFor(UIState::downloading, "Скачиваем игру", 0.999), "Скачиваем игру  99 %");
  EXPECT_EQ(LauncherView::statusLineFor(UIState::downloading, "Скачиваем игру", 1.0), "Скачиваем игру  100 %");
  EXPECT_EQ(LauncherView::statusLineFor(UIState::downloading, "Скачиваем игру", -1), "Скачиваем игру");
  EXPECT_EQ(LauncherView::statusLineFor(UIState::hashing, "Проверяем", 0.5), "Проверяем");
  EXPECT_EQ(LauncherView::statusLineFor(UIState::ready, "Игра готова", 1), "Игра готова");
}

// Nothing scales with the window: the bottom elements keep their distance
// from the bottom edge, and a long status pushes only what follows it.
TEST(LauncherView, LinksRowPlacesItemsLeftToRight) {
  ViewRig v;
  v.set(UIState::ready, "Игра готова", "", 1);
  const int rowBottom = 560 - 12;
  LinkText *folder = v.view.folderLink(), *check = v.view.checkLink(), *site = v.view.siteLink();
  // No version text: the first link starts at the block's left edge.
  EXPECT_TRUE(v.view.versionRect().isEmpty());
  EXPECT_EQ(folder->x(), 50);
  EXPECT_EQ(check->x(), folder->geometry().right() + 1 + 14);
  EXPECT_EQ(site->x(), check->geometry().right() + 1 + 14);
  EXPECT_LE(std::abs(folder->geometry().bottom() + 1 - rowBottom), 1);
  EXPECT_EQ(site->text(), QString::fromUtf8(websiteHost));

  // A version text comes first and pushes the links right.
  v.rig.model->setVersionText("Версия 1.4.2");
  test::ModelRig::settle();
  const QRectF vr = v.view.versionRect();
  ASSERT_FALSE(vr.isEmpty());
  EXPECT_EQ(vr.left(), 50);
  EXPECT_NEAR(folder->x(), vr.right() + 14, 1.0);
  const QImage img = v.grab();
  int lit = 0;
  for (int x = int(vr.left()); x < int(vr.right()); ++x)
    for (int y = int(vr.top()); y < int(vr.bottom()); ++y) lit += qRed(img.pixel(x, y)) > 60;
  EXPECT_GT(lit, 20) << "the version text is drawn in its place";

  // While a run works, the check link is gone and the website link moves left.
  v.rig.model->setWorking(true);
  test::ModelRig::settle();
  EXPECT_TRUE(check->isHidden());
  EXPECT_EQ(site->x(), folder->geometry().right() + 1 + 14);
  v.rig.model->setWorking(false);
  test::ModelRig::settle();
  EXPECT_FALSE(check->isHidden());
  EXPECT_EQ(site->x(), check->geometry().right() + 1 + 14);
}

// Light text over the dark bottom of the window (no artwork there).
bool inked(QRgb c) { return qRed(c) + qGreen(c) + qBlue(c) > 120; }

// The columns of `img` in [x0, x1) that carry ink anywhere in rows [y0, y1).
std::vector<int> inkedColumns(const QImage& img, int x0, int x1, int y0, int y1) {
  std::vector<int> out;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (inked(img.pixel(x, y))) {
        out.push_back(x);
        break;
      }
  return out;
}

// The links row belongs to the 586-point status column (x 50 to 636): a long
// version title gives up its end to an ellipsis, the links keep their size
// and spacing, and no letter is cut by the column's edge.
TEST(LauncherView, ALongVersionTitleIsElidedSoTheLinksRowFitsTheColumn) {
  ViewRig v;
  v.set(UIState::checking, "Проверяем обновления…", "", -1);
  LinkText *folder = v.view.folderLink(), *check = v.view.checkLink(), *site = v.view.siteLink();
  const QSize sizes[] = {folder->size(), check->size(), site->size()};
  const QString words = QStringLiteral(
      "Большое зимнее обновление «Северные земли»: новые деревни, обозы, метели и сорок ночей до весны, "
      "и ещё немного снега сверху для тех, кто дочитал");
  struct Case {
    int titleLength;
    bool elided;
  } cases[] = {{12, false}, {25, false}, {40, true}, {80, true}, {110, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.titleLength);
    ASSERT_GE(words.size(), c.titleLength);
    const QString full = QStringLiteral("Версия ") + words.left(c.titleLength);
    v.rig.model->setVersionText(full.toStdString());
    const QImage img = v.grab();

    const QString shown = v.view.versionLine();
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.elided) << shown.toStdString();
    if (c.elided) {
      EXPECT_TRUE(full.startsWith(shown.chopped(1).trimmed())) << shown.toStdString();
    } else {
      EXPECT_EQ(shown, full);
    }
    const QRectF vr = v.view.versionRect();
    EXPECT_EQ(vr.left(), 50);
    int i = 0;
    for (LinkText* l : {folder, check, site}) EXPECT_EQ(l->size(), sizes[i++]) << "links keep their size";
    EXPECT_NEAR(folder->x(), vr.right() + 14, 1.0);
    EXPECT_EQ(check->x(), folder->geometry().right() + 1 + 14);
    EXPECT_EQ(site->x(), check->geometry().right() + 1 + 14);
    EXPECT_LE(site->geometry().right() + 1, 636) << "the row ends inside the status column";

    // Pixels of the row's band: nothing right of the column up to the
    // button, nothing past the button either, and the version label's last
    // inked column ends well before the first link (a clipped letter would
    // run right up to a cut).
    const int top = folder->y(), bottom = folder->geometry().bottom() + 1;
    EXPECT_TRUE(inkedColumns(img, 637, 676, top, bottom).empty());
    EXPECT_TRUE(inkedColumns(img, 913, 960, top, bottom).empty());
    const std::vector<int> label = inkedColumns(img, 50, folder->x(), top, bottom);
    ASSERT_FALSE(label.empty());
    EXPECT_LE(label.back(), std::ceil(vr.right())) << "the label draws inside its own box";
    EXPECT_GE(folder->x() - label.back(), 8) << "a gap of empty columns before the first link";
    if (std::getenv("ZV_DUMP")) img.save(QString("/tmp/version-%1.png").arg(c.titleLength));

    // Resting on the label: an elided title shows itself whole in a tooltip;
    // a whole one, or a place beside the label, shows none.
    for (const QPointF at : {vr.center(), QPointF(vr.center().x(), vr.top() - 30)}) {
      QToolTip::hideText();  // goes after a short delay of Qt's
      ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
      QHelpEvent help(QEvent::ToolTip, at.toPoint(), v.view.mapToGlobal(at.toPoint()));
      QCoreApplication::sendEvent(&v.view, &help);
      const bool shown = QToolTip::isVisible();
      EXPECT_EQ(shown, c.elided && at == vr.center()) << at.y();
      if (shown) {
        EXPECT_EQ(QToolTip::text(), full);
      }
    }
  }
}

// A status that wraps pushes the progress line and the detail down, but the
// links row stays pinned to the block's bottom: the detail gives up lines,
// ending the last one it keeps with an ellipsis, instead of running into it.
TEST(LauncherView, AWrappedStatusKeepsTheDetailAboveTheLinksRow) {
  ViewRig v;
  v.rig.model->setVersionText("Версия 1.4.2");
  const std::string status =
      "Обновление не скачалось: сервер обновлений ответил ошибкой, а установленная версия игры не найдена на диске";
  const std::string detail =
      "Нажмите «Повторить» — загрузка продолжится с того же места, где прервалась; уже скачанные "
      "части никуда не денутся, дружина подождёт у ворот, пока руда и припасы дойдут до склада. "
      "Если ошибка повторяется, проверьте, работает ли сеть, и попробуйте ещё раз чуть позже.";
  v.set(UIState::failed, status, detail, -1);
  const QImage img = v.grab();
  if (std::getenv("ZV_DUMP")) img.save("/tmp/wrapped-status.png");
  LinkText* folder = v.view.folderLink();
  const double rowTop = folder->y();
  ASSERT_GT(v.view.progressLine()->slot().top(), 462 + 15) << "the status must wrap for this test";
  EXPECT_LE(std::abs(folder->geometry().bottom() + 1 - 548), 1) << "the links row stays pinned";

  const QRectF box = v.view.detailBox();
  EXPECT_LE(box.bottom(), rowTop) << "the detail box ends above the links row";
  const QStringList lines = v.view.detailLines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_LT(lines.size(), 2) << "two lines do not fit above the row";
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));

  // In the row's band, ink only where the row's own items are.
  QRegion items = v.view.versionRect().toAlignedRect();
  for (LinkText* l : {folder, v.view.checkLink(), v.view.siteLink()}) items += l->geometry();
  int stray = 0;
  for (int y = int(rowTop); y < 548; ++y)
    for (int x = 50; x < 636; ++x) stray += !items.contains(QPoint(x, y)) && inked(img.pixel(x, y));
  EXPECT_EQ(stray, 0) << "detail text inside the links row";
  // And the detail's own ink ends above it.
  int lowest = 0;
  for (int y = int(box.top()); y < int(rowTop) + 4; ++y)
    for (int x = 50; x < 636; ++x)
      if (!items.contains(QPoint(x, y)) && inked(img.pixel(x, y))) lowest = y;
  EXPECT_GT(lowest, box.top()) << "the kept line is drawn";
  EXPECT_LT(lowest, rowTop);
}

// Over a plain white picture the three shades show as they are: at each
// point (far from the glow, the texts and the button) white is darkened
// towards night by the shades' combined opacity.
TEST(LauncherView, ShadesDarkenTheArtworkByTheirGradients) {
  test::TempDir dir;
  const QString white = QString::fromStdString(dir / "white.png");
  QImage plain(960, 560, QImage::Format_RGB32);
  plain.fill(Qt::white);
  ASSERT_TRUE(plain.save(white, "PNG"));
  ViewRig v(white);
  ASSERT_TRUE(v.view.hasArtwork());
  const QImage img = v.grab();
  auto red = [](double opacity) { return 255 - (255 - 10) * opacity; };  // white under night
  struct Point {
    const char* where;
    int x, y;
    double opacity;
  } points[] = {
      {"no shade", 900, 300, 0},
      {"left shade, between its stops at 0.35 and 0.62", 500, 300, 0.59 * (0.62 - 500 / 960.0) / 0.27},
      {"left shade, near its end", 580, 300, 0.59 * (0.62 - 580 / 960.0) / 0.27},
      {"bottom shade", 955, 540, 0.92 * (540 / 560.0 - 0.58) / 0.42},
      {"top shade", 955, 20, 0.60 * (1 - (20 / 560.0) / 0.13)},
  };
  for (const auto& p : points) EXPECT_NEAR(qRed(img.pixel(p.x, p.y)), red(p.opacity), 3) << p.where;
}

TEST(LauncherView, ArtworkIsDrawnAndItsAbsenceLeavesPlainNight) {
  // At (900, 300) no shade, glow, text or control reaches: only the artwork or night.
  ViewRig without;
  EXPECT_FALSE(without.view.hasArtwork());
  const QImage a = without.grab();
  EXPECT_EQ(a.pixel(900, 300) & 0xFFFFFF, night().rgb() & 0xFFFFFF);
  // The warm glow's centre: night lifted by the warm colour at 15 %.
  const QRgb glow = a.pixel(163, 218);
  EXPECT_NEAR(qRed(glow), 10 + 0.15 * (255 - 10), 3);
  EXPECT_NEAR(qGreen(glow), 9 + 0.15 * (171 - 9), 3);

  ViewRig with(LauncherView::defaultArtwork);
  EXPECT_TRUE(with.view.hasArtwork());
  const QImage b = with.grab();
  EXPECT_NE(b.pixel(900, 300) & 0xFFFFFF, night().rgb() & 0xFFFFFF);
}

TEST(LauncherView, DoubleDevicePixelRatioDoublesPixelsNotLayout) {
  ViewRig v;
  v.set(UIState::downloading, "Скачиваем игру", "", 0.5);
  const QImage img = v.grab(2);
  ASSERT_EQ(img.width(), 1920);
  const double y = v.lineY();
  EXPECT_TRUE(test::amberish(at(img, 50 + 293 - 1, y)));
  EXPECT_FALSE(test::amberish(at(img, 50 + 293 + 8, y)));
  EXPECT_FALSE(test::amberish(at(img, 684, 470)));
  v.set(UIState::ready, "Игра готова", "", 1);
  const QImage ready = v.grab(2);
  // The box starts at 676 points, pixel 1352: 1353 is gold, 1349 only glow.
  EXPECT_NEAR(qRed(at(ready, 676.5, 482)), 255, 3);
  EXPECT_LT(qRed(at(ready, 674.5, 482)), 200);
}

// Pointer and keys go through the real window, as a user's would.
struct ShownView : ViewRig {
  ShownView() {
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  QWindow* win() { return view.windowHandle(); }
  QPoint centreOf(QWidget* w) { return w->geometry().center(); }
};

TEST(LauncherView, ATallerWindowAndAWrappedStatusMoveOnlyWhatTheyMust) {
  ShownView v;
  v.set(UIState::downloading, "Скачиваем игру", "", 0.5);
  const QRectF slot560 = v.view.progressLine()->slot();
  EXPECT_EQ(slot560, QRectF(50, 462, 586, 9));
  for (int h : {560, 700}) {
    SCOPED_TRACE(h);
    v.view.resize(960, h);
    test::ModelRig::settle();
    PlayButton* b = v.view.playButton();
    EXPECT_EQ(b->box().translated(b->pos()), QRectF(676, h - 108, 236, 60));
    EXPECT_EQ(v.view.progressLine()->slot(), slot560.translated(0, h - 560));
    EXPECT_LE(std::abs(v.view.folderLink()->geometry().bottom() + 1 - (h - 12)), 1);
  }
  v.view.resize(960, 560);
  // Three lines of status instead of one: the line and the detail move down,
  // the links row stays on the block's bottom edge.
  v.set(UIState::downloading, std::string(3, ' ') + std::string(200, 'x') + " " + std::string(200, 'x'), "", 0.5);
  EXPECT_GT(v.view.progressLine()->slot().top(), slot560.top() + 20);
  EXPECT_LE(std::abs(v.view.folderLink()->geometry().bottom() + 1 - 548), 1);
}

TEST(LauncherView, HoverTurnsALinkAmberAndUnderlinedAndBack) {
  ShownView v;
  v.set(UIState::ready, "Игра готова", "", 1);
  LinkText* folder = v.view.folderLink();
  auto brightest = [&](const QImage& img) {
    QRgb best = 0;
    for (int x = folder->x(); x <= folder->geometry().right(); ++x)
      for (int y = folder->y(); y <= folder->geometry().bottom(); ++y)
        if (qRed(img.pixel(x, y)) + qGreen(img.pixel(x, y)) > qRed(best) + qGreen(best)) best = img.pixel(x, y);
    return best;
  };
  QTest::mouseMove(v.win(), v.centreOf(folder));
  QCoreApplication::processEvents();
  EXPECT_TRUE(folder->hovered());
  EXPECT_TRUE(folder->textFont().underline());
  EXPECT_EQ(folder->colour(), amber());
  QRgb hot = brightest(v.grab());
  EXPECT_GT(qRed(hot) - qBlue(hot), 80) << "amber text";

  QTest::mouseMove(v.win(), QPoint(480, 300));
  QCoreApplication::processEvents();
  EXPECT_FALSE(folder->hovered());
  EXPECT_FALSE(folder->textFont().underline());
  EXPECT_EQ(folder->colour(), faded(ink(), 0.70));
  QRgb rest = brightest(v.grab());
  EXPECT_LT(std::abs(qRed(rest) - qBlue(rest)), 30) << "ink again";

  // Hidden under the pointer, the check link comes back at rest.
  LinkText* check = v.view.checkLink();
  QTest::mouseMove(v.win(), v.centreOf(check));
  QCoreApplication::processEvents();
  ASSERT_TRUE(check->hovered());
  v.rig.model->setWorking(true);
  test::ModelRig::settle();
  v.rig.model->setWorking(false);
  test::ModelRig::settle();
  EXPECT_FALSE(check->isHidden());
  EXPECT_FALSE(check->hovered());
}

TEST(LauncherView, ClicksRunEachLinkActionOnceThroughTheSnow) {
  ShownView v;
  // A full field of snow, placed right over the links.
  v.view.snow()->flakes.assign(Snow::count, Flake{60, 540, 3, 20, 0, 0, 0.8});
  v.set(UIState::ready, "Игра готова", "", 1);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, v.centreOf(v.view.folderLink()));
  ASSERT_EQ(v.opened.size(), 1u);
  EXPECT_EQ(v.opened[0], QUrl::fromLocalFile(QString::fromStdString(v.rig.model->opts().root)));
  EXPECT_TRUE(test::exists(v.rig.model->opts().root)) << "the game folder is created first";

  QTest::mouseClick(v.win(), Qt::LeftButton, {}, v.centreOf(v.view.siteLink()));
  ASSERT_EQ(v.opened.size(), 2u);
  EXPECT_EQ(v.opened[1], QUrl(QString::fromUtf8(websiteUrl)));

  // "Проверить файлы" starts a deep run: the headline says so and the link goes.
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, v.centreOf(v.view.checkLink()));
  test::ModelRig::settle();
  EXPECT_EQ(v.rig.model->status(), "Проверяем файлы игры…");
  EXPECT_TRUE(v.rig.model->working());
  EXPECT_TRUE(v.view.checkLink()->isHidden());
  // Let the background run (no server) end before the model goes away.
  ASSERT_TRUE(v.rig.main->waitForSteps(1));
  v.rig.main->runAll();
  EXPECT_EQ(v.rig.model->state(), UIState::failed);
  EXPECT_EQ(v.opened.size(), 2u);
}

// How far red outweighs green in the status line's band: a failed state's
// soft red reads well above 60, ink about 0.
int statusRedness(const QImage& img) {
  int most = -255;
  for (int x = 50; x < 300; ++x)
    for (int y = 428; y < 450; ++y) most = std::max(most, qRed(img.pixel(x, y)) - qGreen(img.pixel(x, y)));
  return most;
}

// "Повторить" with the server still down, "Проверить файлы" that ends at
// once: the window shows the checking state for half a second before the
// run's end, which is the same end as without the hold, and no state more.
TEST(LauncherView, ARunThatEndsAtOnceStaysOnScreenForHalfASecond) {
  const struct {
    const char* name;
    UIState before;
    bool deep;
    const char* checking;
  } cases[] = {
      {"Повторить", UIState::failed, false, "Проверяем обновления…"},
      {"Проверить файлы", UIState::offline, true, "Проверяем файлы игры…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShownView v;
    Model& m = *v.rig.model;
    m.shortestRun = std::chrono::milliseconds(500);
    // run() reads the clock first; the run's end, 0.12 s of it later.
    const auto t0 = std::chrono::steady_clock::now();
    auto reads = std::make_shared<std::atomic<int>>(0);
    m.now = [t0, reads] { return t0 + std::chrono::milliseconds(reads->fetch_add(1) == 0 ? 0 : 120); };
    v.set(c.before, "Не удалось связаться с сервером", "Проверьте интернет и нажмите «Повторить».", -1);
    int stateChanges = 0;
    m.addObserver([&](Model::Field f) { stateChanges += f == Model::Field::state; });
    PlayButton* button = v.view.playButton();
    const QPoint centre = button->geometry().topLeft() + button->box().center().toPoint();
    QTest::mouseClick(v.win(), Qt::LeftButton, {}, c.deep ? v.centreOf(v.view.checkLink()) : centre);
    // The fetch fails at once: nothing listens.
    ASSERT_TRUE(v.rig.main->waitForDelayed(1));
    v.rig.main->runAll();
    const QImage held = v.grab();
    EXPECT_EQ(m.state(), UIState::checking);
    EXPECT_EQ(v.view.statusLine(), QString::fromUtf8(c.checking));
    EXPECT_EQ(v.view.playButton()->look().label, QStringLiteral("ПОДОЖДИТЕ"));
    // The status line is drawn in ink now, not in the failure's red.
    EXPECT_LT(statusRedness(held), 40) << "the failure's red stays on screen";

    auto later = v.rig.main->takeDelayed();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NEAR(later[0].first, 0.38, 1e-9) << "the rest of half a second";
    later[0].second();
    const QImage after = v.grab();
    EXPECT_EQ(m.state(), UIState::failed);
    EXPECT_FALSE(m.working());
    EXPECT_EQ(v.view.playButton()->look().label, QStringLiteral("ПОВТОРИТЬ"));
    EXPECT_GT(statusRedness(after), 60);
    EXPECT_EQ(stateChanges, 2) << "checking, then the end: no state more";
  }
}

// An end that comes after the shortest run has passed is shown at once.
TEST(LauncherView, ARunLongerThanTheShortestEndsAtOnce) {
  ViewRig v;
  Model& m = *v.rig.model;
  m.shortestRun = std::chrono::milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  auto reads = std::make_shared<std::atomic<int>>(0);
  m.now = [t0, reads] { return t0 + std::chrono::milliseconds(reads->fetch_add(1) == 0 ? 0 : 500); };
  m.run(false);
  ASSERT_TRUE(v.rig.main->runUntil([&] { return !m.working(); }));
  EXPECT_EQ(m.state(), UIState::failed);
  EXPECT_TRUE(v.rig.main->takeDelayed().empty());
}

TEST(LauncherView, ALinkUnderTheButtonsGlowStillTakesThePointer) {
  ShownView v;
  v.set(UIState::ready, "Игра готова", "", 1);
  // The row never reaches the glow in this window, so the website link is
  // put under it by hand (nothing relays the row until the model changes).
  LinkText* site = v.view.siteLink();
  PlayButton* button = v.view.playButton();
  site->move(button->x() + 6, site->y());
  const QPoint centre = v.centreOf(site);
  ASSERT_TRUE(button->geometry().contains(centre)) << "the link must lie under the glow for this test";
  ASSERT_FALSE(button->box().translated(button->pos()).contains(centre));
  QTest::mouseMove(v.win(), centre);
  QCoreApplication::processEvents();
  EXPECT_TRUE(site->hovered());
  EXPECT_FALSE(button->hovered());
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, centre);
  ASSERT_EQ(v.opened.size(), 1u);
  EXPECT_EQ(v.opened[0], QUrl(QString::fromUtf8(websiteUrl)));
  EXPECT_EQ(v.rig.starts, 0);
}

TEST(LauncherView, PlayButtonAndReturnCallPlayOnlyWhenLive) {
  ShownView v;
  auto remote = std::make_shared<Manifest>();
  remote->version = "7";
  remote->title = "7";
  remote->run = "Game";
  v.rig.model->remote = remote;
  PlayButton* button = v.view.playButton();
  const QPoint centre = button->geometry().topLeft() + button->box().center().toPoint();

  v.set(UIState::checking, "Проверяем обновления…", "", -1);
  QTest::keyClick(&v.view, Qt::Key_Return);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(v.rig.starts, 0);
  EXPECT_EQ(v.rig.model->state(), UIState::checking);

  // Hovering a button that is not live changes nothing visible.
  const QRgb before = at(v.grab(), 684, 470);
  QTest::mouseMove(v.win(), centre);
  QCoreApplication::processEvents();
  EXPECT_EQ(at(v.grab(), 684, 470), before);

  v.set(UIState::ready, "Игра готова", "", 1);
  QTest::keyClick(&v.view, Qt::Key_Return);
  EXPECT_EQ(v.rig.starts, 1);
  EXPECT_EQ(v.rig.model->state(), UIState::busy);
  test::ModelRig::settle();
  EXPECT_EQ(button->look().label, "ЗАПУСК…");
  QTest::keyClick(&v.view, Qt::Key_Enter);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(v.rig.starts, 1) << "busy is not live";

  v.set(UIState::offline, "Нет связи", "", 1);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(v.rig.starts, 1) << "offline plays the installed manifest, and none is installed";
  v.set(UIState::ready, "Игра готова", "", 1);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(v.rig.starts, 2);
  // A click in the glow's margin, outside the box, is not a click on the button.
  v.set(UIState::ready, "Игра готова", "", 1);
  QTest::mouseClick(v.win(), Qt::LeftButton, {}, button->geometry().topLeft() + QPoint(10, 10));
  EXPECT_EQ(v.rig.starts, 2);
}

TEST(LauncherView, HoverBrightensThePrimaryAndTheFailedButton) {
  ShownView v;
  PlayButton* button = v.view.playButton();
  const QPoint centre = button->geometry().topLeft() + button->box().center().toPoint();
  v.set(UIState::ready, "Игра готова", "", 1);
  const QImage rest = v.grab();
  QTest::mouseMove(v.win(), centre);
  QCoreApplication::processEvents();
  ASSERT_TRUE(button->hovered());
  const QImage hot = v.grab();
  // Top of the gradient: (255,196,105) at rest, (255,214,140) under the pointer.
  EXPECT_NEAR(qGreen(at(rest, 684, 454)), 196, 5);
  EXPECT_NEAR(qGreen(at(hot, 684, 454)), 214, 5);
  // The glow widens: further out it is stronger when hovered.
  EXPECT_GT(qRed(at(hot, 666, 482)), qRed(at(rest, 666, 482)) + 8);

  v.set(UIState::failed, "Не удалось связаться с сервером", "", -1);
  const QImage failedHot = v.grab();
  QTest::mouseMove(v.win(), QPoint(300, 300));
  QCoreApplication::processEvents();
  const QImage failedRest = v.grab();
  EXPECT_GT(qRed(at(failedHot, 684, 470)), qRed(at(failedRest, 684, 470)) + 15) << "16 % -> 27 % white";
}

TEST(LauncherView, FirstPaintIsSignalledOnce) {
  ViewRig v;
  QSignalSpy spy(&v.view, &LauncherView::firstFramePainted);
  v.grab();
  v.grab();
  EXPECT_EQ(spy.count(), 1);
}

}  // namespace
}  // namespace zv::ui
