/*
 * Turns engine failures into two separate texts, a Russian one for the player and a diagnostic one
 * for the log. Each error type keeps its raw facts (a kind, an errno, a libcurl code) and picks
 * its wording from them by a switch. Code that holds only a std::exception goes through
 * errorMessage or errorLogForm, which find the concrete type by dynamic_cast and pass on to it.
 * The retry logic also relies on one answer given here: FileError::lasting decides whether a
 * failed fetch attempt is worth repeating.
 */
#include "engine/errors.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/text.h"

namespace zv {

namespace {

// The first 12 characters, not bytes: a hash that is no hash may hold any text.
std::string first12(const std::string& h) {
  size_t end = 0;
  // end is a byte offset moved on one character per step, so a 64-digit hash is cut to 12 bytes,
  // while twelve two-byte letters keep 24. Text with fewer characters is kept whole.
  for (int n = 0; n < 12 && end < h.size(); ++n) end = nextCharacter(h, end);
  return h.substr(0, end);
}

// The player's text carries a shortened hash, the byte count or the HTTP status. For a rollback,
// an expiry or a foreign channel the detail is left out here and appears only in logForm.
std::string describe(LauncherError::Kind k, const std::string& hash, int64_t value) {
  switch (k) {
    case LauncherError::Kind::short_: return "объект оборван: " + first12(hash);
    case LauncherError::Kind::checksum: return "не сошлась контрольная сумма " + first12(hash);
    case LauncherError::Kind::noSpace: return "не хватает " + std::to_string(value) + " байт";
    case LauncherError::Kind::http: return "сервер ответил " + std::to_string(value);
    case LauncherError::Kind::badManifest: return "манифест повреждён";
    case LauncherError::Kind::badSignature: return "подпись обновления не прошла проверку";
    case LauncherError::Kind::rollback: return "сервер предлагает версию старше установленной";
    case LauncherError::Kind::expired: return "срок действия обновления истёк";
    case LauncherError::Kind::foreignChannel: return "обновление выпущено для другого канала";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new kind has no case.
  return "ошибка";
}

}  // namespace

// The description is built once, here, so that what() can hand out a pointer into it without
// allocating. It reads the members, not the parameters, because hash has already been moved from;
// this needs description_ to stay declared after the other three.
LauncherError::LauncherError(Kind k, std::string hash, int64_t value)
    : kind_(k), hash_(std::move(hash)), value_(value), description_(describe(kind_, hash_, value_)) {}

LauncherError LauncherError::short_(std::string_view hash) { return {Kind::short_, std::string(hash), 0}; }
LauncherError LauncherError::checksum(std::string_view hash) { return {Kind::checksum, std::string(hash), 0}; }
LauncherError LauncherError::noSpace(int64_t bytes) { return {Kind::noSpace, {}, bytes}; }
LauncherError LauncherError::http(int64_t status) { return {Kind::http, {}, status}; }
LauncherError LauncherError::badManifest() { return {Kind::badManifest, {}, 0}; }
LauncherError LauncherError::badSignature() { return {Kind::badSignature, {}, 0}; }
LauncherError LauncherError::rollback(int64_t sequence) { return {Kind::rollback, {}, sequence}; }
LauncherError LauncherError::expired(int64_t expiry) { return {Kind::expired, {}, expiry}; }
// The channel travels in hash_, so hash() returns it for this kind.
LauncherError LauncherError::foreignChannel(std::string_view channel) {
  return {Kind::foreignChannel, std::string(channel), 0};
}

std::string LauncherError::errorDescription() const { return description_; }

// Unlike the description, this gives the hash in full, so a log line can be matched to its object.
std::string LauncherError::logForm() const {
  switch (kind_) {
    case Kind::short_: return "short(\"" + hash_ + "\")";
    case Kind::checksum: return "checksum(\"" + hash_ + "\")";
    case Kind::noSpace: return "noSpace(" + std::to_string(value_) + ")";
    case Kind::http: return "http(" + std::to_string(value_) + ")";
    case Kind::badManifest: return "badManifest";
    case Kind::badSignature: return "badSignature";
    case Kind::rollback: return "rollback(" + std::to_string(value_) + ")";
    case Kind::expired: return "expired(" + std::to_string(value_) + ")";
    case Kind::foreignChannel: return "foreignChannel(\"" + hash_ + "\")";
  }
  return "unknown";
}

// The base class is initialised before the members, so the message copies op and path before they
// are moved away.
FileError::FileError(int code, std::string op, std::string path)
    : std::runtime_error(op + " " + path + ": " + std::strerror(code)),
      code_(code), op_(std::move(op)), path_(std::move(path)) {}

// Engine::attemptFailed rethrows an error for which this is true, which ends the fetch without
// further pauses. Other codes, such as EIO or EMFILE, leave the remaining attempts to run.
bool FileError::lasting() const {
  switch (code_) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EACCES:
    case EPERM: return true;
    default: return false;
  }
}

std::string FileError::message() const {
  switch (code_) {
    case ENOENT: return "файл или папка не найдены: " + path_;
    case EACCES:
    case EPERM: return "нет доступа к файлу: " + path_;
    case ENOSPC:
    case EDQUOT: return "на диске не осталось места";
    case EROFS: return "диск доступен только для чтения";
    case EMFILE:
    case ENFILE: return "открыто слишком много файлов";
    case EISDIR: return "на месте файла находится папка: " + path_;
    case ENOTDIR: return "на месте папки находится файл: " + path_;
    case ELOOP: return "на месте папки находится символическая ссылка: " + path_;
    case EIO: return "ошибка чтения или записи диска";
    case ENAMETOOLONG: return "слишком длинный путь к файлу";
    // The number is shown because the text names no cause; EFBIG, for one, ends up here.
    default: return "ошибка файловой системы (" + std::to_string(code_) + "): " + path_;
  }
}

void throwFileError(int code, const std::string& op, const std::string& path) {
  throw FileError(code, op, path);
}

// The detail becomes what(), which only the log form uses; the player's text depends on the reason
// alone.
TransportError::TransportError(Reason reason, int code, std::string detail)
    : std::runtime_error(std::move(detail)), reason_(reason), code_(code) {}

std::string TransportError::message() const {
  switch (reason_) {
    case Reason::connect: return "не удалось подключиться к серверу";
    case Reason::resolve: return "не удалось найти сервер по имени";
    case Reason::tls: return "не удалось установить защищённое соединение";
    case Reason::timeout: return "сервер перестал отвечать";
    case Reason::reset: return "соединение с сервером прервалось";
    case Reason::aborted: return "загрузка прервана";
    case Reason::badUrl: return "неверный адрес сервера";
    case Reason::other: return "ошибка сети";
  }
  return "ошибка сети";
}

std::string InflateError::message() const { return "повреждены сжатые данные"; }

// The types tested are not derived from one another, so the order of the casts does not matter.
std::string errorMessage(const std::exception& e) {
  if (auto* le = dynamic_cast<const LauncherError*>(&e)) return le->errorDescription();
  if (auto* fe = dynamic_cast<const FileError*>(&e)) return fe->message();
  if (auto* te = dynamic_cast<const TransportError*>(&e)) return te->message();
  if (auto* ie = dynamic_cast<const InflateError*>(&e)) return ie->message();
  if (dynamic_cast<const CancellationError*>(&e)) return "отменено";
  // Anything else, such as std::bad_alloc, gets this text, and its what() is kept for the log.
  return "непредвиденная ошибка";
}

// A FileError for a missing file reads like file(open /a/b: No such file or directory), with the
// operation and path coming from what().
std::string errorLogForm(const std::exception& e) {
  if (auto* le = dynamic_cast<const LauncherError*>(&e)) return le->logForm();
  if (auto* fe = dynamic_cast<const FileError*>(&e)) return std::string("file(") + fe->what() + ")";
  if (auto* te = dynamic_cast<const TransportError*>(&e))
    return "transport(" + std::to_string(te->code()) + ": " + te->what() + ")";
  if (auto* ie = dynamic_cast<const InflateError*>(&e)) return std::string("inflate(") + ie->what() + ")";
  // CancellationError has no branch of its own and comes out as error(cancelled).
  return std::string("error(") + e.what() + ")";
}

}  // namespace zv
