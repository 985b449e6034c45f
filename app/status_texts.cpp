// Progress reports turned into what the window shows, and the Russian texts for
// amounts of data and remaining times. The number texts never consult the
// process locale: Qt sets one from the environment at start-up, and the window
// must read the same on every machine.
#include <charconv>
#include <cmath>

#include "app/model.h"

namespace zv {

namespace {

const std::string nbsp = "\u00A0";

// Fixed notation with `digits` fraction digits. std::to_chars rounds the exact
// binary value, so a tie (0.5, 2.5, ...) goes to the even neighbour.
std::string fixed(double v, int digits) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

// "1234567.5" -> "1 234 567,5" with no-break spaces and a decimal comma.
std::string russianDecimal(const std::string& plain) {
  size_t start = (!plain.empty() && plain[0] == '-') ? 1 : 0;
  size_t point = plain.find('.');
  size_t intEnd = point == std::string::npos ? plain.size() : point;
  std::string out = plain.substr(0, start);
  for (size_t i = start; i < intEnd; ++i) {
    if (i > start && (intEnd - i) % 3 == 0) out += nbsp;
    out += plain[i];
  }
  if (point != std::string::npos) out += "," + plain.substr(point + 1);
  return out;
}

std::string twoDigits(double v) {
  std::string s = fixed(v, 0);
  return s.size() < 2 ? "0" + s : s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string Model::bytes(int64_t n) {
  constexpr int64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  double value;
  int digits;
  const char* unit;
  if (n >= gib) {
    value = double(n) / double(gib), digits = 2, unit = " ГБ";
  } else if (n < mib) {
    value = double(n) / double(kib), digits = 0, unit = " КБ";
  } else {
    value = double(n) / double(mib), digits = n < 100 * mib ? 1 : 0, unit = " МБ";
  }
  return russianDecimal(fixed(value, digits)) + unit;
}

std::string Model::eta(double x) {
  if (x < 60) return fixed(std::ceil(x), 0) + " с";
  if (x < 3600) return fixed(std::trunc(x / 60), 0) + " мин " + twoDigits(std::fmod(std::trunc(x), 60)) + " с";
  return fixed(std::trunc(x / 3600), 0) + " ч " + twoDigits(std::fmod(std::trunc(x / 60), 60)) + " мин";
}

std::string Model::summaryLine(const RunSummary& r) {
  // A build goes by its title, as the window shows it; two builds of one
  // title are told apart by their versions.
  const bool retitled = r.fromTitle != r.toTitle || r.fromVersion == r.toVersion;
  auto name = [&](const std::string& title, const std::string& version) {
    if (title.empty()) return version;
    return retitled ? title : title + " (" + version + ")";
  };
  const std::string to = name(r.toTitle, r.toVersion);
  const std::string fetched = ", скачано " + bytes(r.downloaded);
  const std::string removed = r.removed > 0 ? ", удалено лишних: " + std::to_string(r.removed) : "";
  if (r.fromVersion.empty()) return "Установлена версия " + to + fetched;
  if (r.fromVersion != r.toVersion)
    return "Обновлено с версии " + name(r.fromTitle, r.fromVersion) + " до " + to + fetched;
  const std::string repaired = std::to_string(r.repaired);
  if (r.deep) {
    const std::string checked = "Проверено файлов: " + std::to_string(r.files);
    if (r.repaired == 0 && r.removed == 0) return checked + ", всё в порядке (версия " + to + ")";
    return checked + ", исправлено: " + repaired + removed + fetched;
  }
  if (r.repaired == 0 && r.removed == 0) return "Уже установлена последняя версия " + to;
  return "Версия " + to + ": восстановлено файлов: " + repaired + removed + fetched;
}

Model::RunEnd Model::diskFullEnd(int64_t needed, bool canPlay) {
  // Like every other failed update, a full disk leaves the installed game
  // playable; the detail still says how much to free.
  return RunEnd{canPlay ? UIState::offline : UIState::failed, "Не хватает места на диске",
                "Освободите ещё " + bytes(needed) + " и нажмите «Повторить».", canPlay ? 1.0 : -1.0, ""};
}

Model::RunEnd Model::failedUpdateEnd(const std::string& message, bool canPlay) {
  if (canPlay)
    return RunEnd{UIState::offline, "Обновление не скачалось",
                  "Можно играть в установленную версию или обновить позже. " + message, 1, ""};
  return RunEnd{UIState::failed, "Обновление не скачалось",
                "Нажмите «Повторить» — загрузка продолжится с того же места. " + message, -1, ""};
}

void Model::onProgress(const Progress& p) {
  auto fraction = [&](double unknown) { return p.total > 0 ? double(p.done) / double(p.total) : unknown; };
  std::string amounts = bytes(p.done) + " из " + bytes(p.total);
  switch (p.phase) {
    case Phase::hashing:
      set(UIState::hashing, "Проверяем файлы игры", amounts, fraction(-1));
      return;
    case Phase::downloading: {
      std::string headline = startsWith(status_, "Скачиваем") ? status_ : "Скачиваем обновление";
      std::string detail = amounts;
      // A speed that is not a finite number says nothing about the transfer;
      // the line then shows the amounts alone.
      if (std::isfinite(p.speed) && p.speed > 1024 && p.speed < 9.0e18) {
        detail += detailSeparator + bytes(int64_t(p.speed)) + "/с";
        double remaining = double(p.total - p.done) / p.speed;
        if (remaining > 1) detail += detailSeparator + (timeLeftLabel + eta(remaining));
      }
      set(UIState::downloading, std::move(headline), std::move(detail), fraction(1));
      return;
    }
    case Phase::installing:
      set(UIState::installing, "Устанавливаем…", "", 1);
      return;
  }
}

}  // namespace zv
