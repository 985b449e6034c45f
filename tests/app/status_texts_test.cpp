/*
 * Pins the Russian texts the model shows for sizes, remaining time, progress reports and finished
 * runs. The formatters and the summary line are called as static functions, while the progress
 * tests create a Model, seed its headline with set() and feed it reports. That seeding matters
 * because a download report chooses its headline from the one already on display.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <limits>

#include "app/model.h"
#include "tests/support/manual_main_thread.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using test::ManualMainThread;

// The no-break space separates groups of thousands; an ordinary space stands before the unit.
// Spelling it as a name keeps the two distinguishable in the expected strings.
const std::string nb = "\u00A0";

TEST(StatusTexts, Bytes) {
  const int64_t mib = 1 << 20, gib = int64_t(1) << 30;
  // The unit and the number of decimals follow from the raw byte count, before rounding. One byte
  // short of 1 MiB therefore reads as 1 024 КБ, and one byte short of 100 MiB still has a decimal,
  // as 100,0 МБ, where the next byte gives 100 МБ. From 1 GiB up there are two decimals, with ties
  // again going to even: 1.125 becomes 1,12 and 1.375 becomes 1,38.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 КБ"},
      {512, "0 КБ"},  // 0.5 rounds to even
      {1536, "2 КБ"},
      {2560, "2 КБ"},  // 2.5 rounds to even
      {3584, "4 КБ"},
      {1048575, "1" + nb + "024 КБ"},
      {1048576, "1,0 МБ"},
      {mib * 5 / 4, "1,2 МБ"},  // exact ties go to the even digit
      {mib * 7 / 4, "1,8 МБ"},
      {mib + mib / 20, "1,0 МБ"},  // 1.05 lies below the tie in binary
      {mib * 3 / 2, "1,5 МБ"},
      {104857599, "100,0 МБ"},
      {104857600, "100 МБ"},
      {gib - 1, "1" + nb + "024 МБ"},
      {gib, "1,00 ГБ"},
      {gib * 3 / 2, "1,50 ГБ"},
      {gib * 9 / 8, "1,12 ГБ"},
      {gib * 11 / 8, "1,38 ГБ"},
      {gib * 1000, "1" + nb + "000,00 ГБ"},
      {gib * 1234567, "1" + nb + "234" + nb + "567,00 ГБ"},
      {std::numeric_limits<int64_t>::max(), "8" + nb + "589" + nb + "934" + nb + "592,00 ГБ"},
  };
  for (auto& [n, text] : cases) EXPECT_EQ(Model::bytes(n), text) << n;
}

TEST(StatusTexts, Eta) {
  // Below a minute, seconds round up, and the branch is taken on the unrounded value, so 59.99
  // reads 60 с and not 1 мин 00 с. From a minute up, fractions are cut: 3599.9 stays at 59 мин 59
  // с. Hours drop the seconds and never roll into days, so 90061 gives 25 ч 01 мин.
  const std::pair<double, std::string> cases[] = {
      {0, "0 с"},        {1.2, "2 с"},           {59.5, "60 с"},
      {59.99, "60 с"},   {60, "1 мин 00 с"},      {61, "1 мин 01 с"},
      {3599.9, "59 мин 59 с"}, {3600, "1 ч 00 мин"}, {90061, "25 ч 01 мин"},
      {360000, "100 ч 00 мин"},
  };
  for (auto& [x, text] : cases) EXPECT_EQ(Model::eta(x), text) << x;
}

// Qt sets the process locale from the environment; the texts must not follow
// it. A Russian locale is built for the test (none may be installed), because
// its decimal comma is what trips formatting that goes through the C library.
TEST(StatusTexts, IgnoreTheProcessLocale) {
  test::TempDir dir;
  std::string cmd = "localedef -i ru_RU -f UTF-8 " + (dir / "ru_RU.UTF-8") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build ru_RU here";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // Copied into a string because a later setlocale call may overwrite the storage the returned
  // pointer refers to.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_TRUE(std::setlocale(LC_ALL, "ru_RU.UTF-8"));
  // The texts are produced while the Russian locale is active and compared after the old one is
  // back, so the assertions and their messages run under the usual locale. The samples cover a
  // decimal comma, digit grouping and zero padding.
  const std::string texts[] = {Model::bytes(1048576 * 3 / 2), Model::bytes(1048575),
                               Model::bytes(int64_t(3) << 29), Model::eta(61.5)};
  std::setlocale(LC_ALL, saved.c_str());
  ::unsetenv("LOCPATH");
  EXPECT_EQ(texts[0], "1,5 МБ");
  EXPECT_EQ(texts[1], "1" + nb + "024 КБ");
  EXPECT_EQ(texts[2], "1,50 ГБ");
  EXPECT_EQ(texts[3], "1 мин 01 с");
}

// One report and what the model must show after it. The numbers in p act as bytes done, bytes in
// total and bytes per second.
struct Report {
  std::string before;  // the headline shown when the report arrives
  Progress p;
  UIState state;
  std::string status, detail;
  // A total of zero has no fraction: hashing then expects -1, downloading expects 1.
  double progress;
};

TEST(StatusTexts, OnProgress) {
  const int64_t mib = 1 << 20;
  const std::string first = "Скачиваем игру", update = "Скачиваем обновление";
  // A download keeps a headline that already starts with "Скачиваем", even an unknown one, and
  // otherwise switches to the update text. Speed appears just above 1024 bytes per second and must
  // be finite; the remaining time also needs more than one second. For 3 MiB left at 1024.5 that
  // is about 3070.5 s, shown as 51 мин 10 с. Hashing ignores the speed, and installing ignores the
  // byte counts too.
  const Report cases[] = {
      {"Проверяем обновления…", {Phase::hashing, 0, 0, 0}, UIState::hashing, "Проверяем файлы игры",
       "0 КБ из 0 КБ", -1},
      {"x", {Phase::hashing, mib, 4 * mib, 9e9}, UIState::hashing, "Проверяем файлы игры",
       "1,0 МБ из 4,0 МБ", 0.25},
      {first, {Phase::downloading, 0, 0, 0}, UIState::downloading, first, "0 КБ из 0 КБ", 1},
      {first, {Phase::downloading, mib, 4 * mib, 1024}, UIState::downloading, first, "1,0 МБ из 4,0 МБ", 0.25},
      {update, {Phase::downloading, mib, 4 * mib, 1024.5}, UIState::downloading, update,
       "1,0 МБ из 4,0 МБ  ·  1 КБ/с  ·  осталось 51 мин 10 с", 0.25},
      {"Скачиваем что-то", {Phase::downloading, 0, 2 * mib, 2 * mib}, UIState::downloading, "Скачиваем что-то",
       "0 КБ из 2,0 МБ  ·  2,0 МБ/с", 0},  // exactly 1 s left: no remaining time
      {"Проверяем файлы игры", {Phase::downloading, 0, 3 * mib, 1.5 * mib}, UIState::downloading, update,
       "0 КБ из 3,0 МБ  ·  1,5 МБ/с  ·  осталось 2 с", 0},
      {first, {Phase::downloading, 0, 300 * mib, 2048.9}, UIState::downloading, first,
       "0 КБ из 300 МБ  ·  2 КБ/с  ·  осталось 42 ч 38 мин", 0},
      {first, {Phase::downloading, 0, mib, std::numeric_limits<double>::infinity()}, UIState::downloading, first,
       "0 КБ из 1,0 МБ", 0},
      {first, {Phase::downloading, 0, mib, std::nan("")}, UIState::downloading, first, "0 КБ из 1,0 МБ", 0},
      {first, {Phase::installing, 5, 9, 9e9}, UIState::installing, "Устанавливаем…", "", 1},
  };
  auto main = std::make_shared<ManualMainThread>();
  auto m = Model::create(Options("http://127.0.0.1:9", "/nonexistent/zv-status-test"), main);
  for (const Report& c : cases) {
    SCOPED_TRACE(c.before + " / " + c.status);
    // The seeded state, detail and progress differ from every expected value, so a field that
    // onProgress failed to overwrite would show up.
    m->set(UIState::checking, c.before, "old detail", 0.5);
    m->onProgress(c.p);
    EXPECT_EQ(m->state(), c.state);
    EXPECT_EQ(m->status(), c.status);
    EXPECT_EQ(m->detail(), c.detail);
    EXPECT_DOUBLE_EQ(m->progress(), c.progress);
  }
}

TEST(StatusTexts, FirstInstallHeadlineStaysForTheWholeDownload) {
  auto main = std::make_shared<ManualMainThread>();
  auto m = Model::create(Options("http://127.0.0.1:9", "/nonexistent/zv-status-test"), main);
  // Set once, before the loop, so each report meets the headline its predecessor left behind.
  m->set(UIState::downloading, "Скачиваем игру", "", 0);
  for (int64_t done : {0, 1 << 20, 2 << 20}) {
    m->onProgress({Phase::downloading, done, 2 << 20, 5e6});
    EXPECT_EQ(m->status(), "Скачиваем игру");
  }
  // Hashing replaces the headline, so the next download report no longer finds the first-install
  // wording and names an update instead.
  m->onProgress({Phase::hashing, 1, 2, 0});
  m->onProgress({Phase::downloading, 1, 2, 0});
  EXPECT_EQ(m->status(), "Скачиваем обновление");
}

// The last line of a run that ended ready, for every kind of run.
TEST(StatusTexts, SummaryLine) {
  // Fills in what the rows have in common; counters a row does not set stay at their defaults,
  // which is why "скачано 0 КБ" appears in several lines.
  auto run = [](std::string fromTitle, std::string fromVersion, std::string toTitle, std::string toVersion) {
    RunSummary r;
    r.fromTitle = std::move(fromTitle), r.fromVersion = std::move(fromVersion);
    r.toTitle = std::move(toTitle), r.toVersion = std::move(toVersion);
    r.files = 12;
    return r;
  };
  // No previous title or version means a first install. Otherwise differing versions mean an
  // update, even for a deep run, and equal titles get the version in brackets to tell the builds
  // apart. With the version unchanged, a deep run reports files checked and a plain one either
  // files restored or that nothing was needed. Stray files are mentioned when some were removed,
  // and then the repaired count is printed even at 0.
  const struct {
    const char* name;
    RunSummary run;
    const char* line;
  } cases[] = {
      {"first install", [&] { auto r = run("", "", "1.4", "2031-17"); r.repaired = 12, r.downloaded = 11744051; return r; }(),
       "Установлена версия 1.4, скачано 11,2 МБ"},
      {"update", [&] { auto r = run("1.3", "2031-16", "1.4", "2031-17"); r.repaired = 2, r.downloaded = 1536; return r; }(),
       "Обновлено с версии 1.3 до 1.4, скачано 2 КБ"},
      {"a build of the same title", [&] { auto r = run("1.4", "2031-16", "1.4", "2031-17"); r.repaired = 1; return r; }(),
       "Обновлено с версии 1.4 (2031-16) до 1.4 (2031-17), скачано 0 КБ"},
      {"no title", [&] { auto r = run("", "a", "", "b"); r.repaired = 1; return r; }(),
       "Обновлено с версии a до b, скачано 0 КБ"},
      {"already current", run("1.4", "2031-17", "1.4", "2031-17"), "Уже установлена последняя версия 1.4"},
      {"a missing file put back", [&] { auto r = run("1.4", "v", "1.4", "v"); r.repaired = 1, r.downloaded = 2 << 20; return r; }(),
       "Версия 1.4: восстановлено файлов: 1, скачано 2,0 МБ"},
      {"verify, all well", [&] { auto r = run("1.4", "v", "1.4", "v"); r.deep = true; return r; }(),
       "Проверено файлов: 12, всё в порядке (версия 1.4)"},
      {"verify, repaired", [&] { auto r = run("1.4", "v", "1.4", "v"); r.deep = true, r.repaired = 1, r.downloaded = 4096; return r; }(),
       "Проверено файлов: 12, исправлено: 1, скачано 4 КБ"},
      {"verify, a stray file", [&] { auto r = run("1.4", "v", "1.4", "v"); r.deep = true, r.removed = 2; return r; }(),
       "Проверено файлов: 12, исправлено: 0, удалено лишних: 2, скачано 0 КБ"},
      {"verify that found an update", [&] { auto r = run("1.3", "u", "1.4", "v"); r.deep = true, r.repaired = 3; return r; }(),
       "Обновлено с версии 1.3 до 1.4, скачано 0 КБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Model::summaryLine(c.run), c.line) << c.name;
}

}  // namespace
}  // namespace zv
