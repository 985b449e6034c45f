// Failures of the update engine and the shared cancellation flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace zv {

// The engine's own failures. Each has a fixed Russian description (what the
// window shows) and a log form such as http(404) or short("<hash>").
class LauncherError : public std::exception {
 public:
  // `short` is a C++ keyword, hence the trailing underscore on that case.
  // The last three belong to signed releases only: a launcher built without
  // release keys never raises them.
  enum class Kind { short_, checksum, noSpace, http, badManifest, badSignature, rollback, expired, foreignChannel };

  static LauncherError short_(std::string_view hash);
  static LauncherError checksum(std::string_view hash);
  static LauncherError noSpace(int64_t bytes);
  static LauncherError http(int64_t status);
  static LauncherError badManifest();
  // A manifest not signed by a built-in release key (or its signature lines malformed).
  static LauncherError badSignature();
  // A signed manifest whose sequence is below the highest one verified, or
  // equal to it with another text.
  static LauncherError rollback(int64_t sequence);
  // A signed manifest past its expiry (whole seconds since 1970 UTC).
  static LauncherError expired(int64_t expiry);
  // A validly signed manifest of another product or channel (the text of its
  // channel line, empty when it has none).
  static LauncherError foreignChannel(std::string_view channel);

  Kind kind() const { return kind_; }
  const std::string& hash() const { return hash_; }  // short_, checksum; foreignChannel: the channel
  int64_t value() const { return value_; }           // noSpace bytes, http status, rollback sequence, expired expiry

  // Russian, user-facing: "сервер ответил 404".
  std::string errorDescription() const;
  // Diagnostic form for the log: http(404), noSpace(1048576), short("ab…"), badManifest.
  std::string logForm() const;
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const LauncherError& o) const {
    return kind_ == o.kind_ && hash_ == o.hash_ && value_ == o.value_;
  }

 private:
  LauncherError(Kind k, std::string hash, int64_t value);
  Kind kind_;
  std::string hash_;
  int64_t value_ = 0;
  std::string description_;
};

// Work stopped because the shared Cancel flag was set. Never shown.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// One per process, shared by every engine operation; only ever goes false -> true.
struct Cancel {
  std::atomic<bool> cancelled{false};
  bool isSet() const { return cancelled.load(std::memory_order_relaxed); }
  void set() { cancelled.store(true, std::memory_order_relaxed); }
};

// A failed file-system call: errno, the operation and the path, with a Russian
// message for the user and an English diagnostic for the log.
class FileError : public std::runtime_error {
 public:
  FileError(int code, std::string op, std::string path);
  int code() const { return code_; }
  // The volume refuses the write for good: full, over quota, read-only, not
  // ours to write. Trying again in a moment fares no better.
  bool lasting() const;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string message() const;  // Russian
 private:
  int code_;
  std::string op_, path_;
};

// A failed HTTP transfer (no connection, name resolution, TLS, idle timeout,
// reset, refused redirect...). `code` is the libcurl result code.
class TransportError : public std::runtime_error {
 public:
  enum class Reason { connect, resolve, tls, timeout, reset, aborted, badUrl, other };
  TransportError(Reason reason, int code, std::string detail);
  Reason reason() const { return reason_; }
  int code() const { return code_; }
  std::string message() const;  // Russian
 private:
  Reason reason_;
  int code_;
};

// A compressed object whose DEFLATE stream is corrupt or cut short.
class InflateError : public std::runtime_error {
 public:
  explicit InflateError(std::string detail) : std::runtime_error(std::move(detail)) {}
  std::string message() const;  // Russian
};

// The user-facing (Russian) text of any error that reaches the model or the
// fetch retry log: a LauncherError's description, a FileError's or
// TransportError's Russian message, otherwise a generic Russian text.
std::string errorMessage(const std::exception& e);
// The diagnostic form used by the "update: " log line.
std::string errorLogForm(const std::exception& e);

// Throws FileError for errno after a failed call.
[[noreturn]] void throwFileError(int code, const std::string& op, const std::string& path);

// Runs a clean-up step whose failure changes nothing for the caller (a
// leftover is tidied by a later run, or was never needed): any error it
// throws is dropped.
template <class Step>
void bestEffort(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace zv
