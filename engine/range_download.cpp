#include "engine/range_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/engine.h"
#include "engine/http.h"

namespace zv {

namespace {
constexpr double idleTimeout = 30;  // seconds
// Received bytes go to the file in batches of this size, or once the oldest
// of them has waited this long (also while nothing more arrives), and
// whatever is left when the transfer ends: the HTTP client hands them over
// 16 KiB at a time, and four workers writing that small spent more on the
// writing than on anything else they do with the bytes. The counter moves as
// bytes arrive; a process killed mid-transfer loses at most one batch per
// transfer, fetched again, and one that ends its transfers first loses none.
constexpr size_t writeBatch = size_t{256} << 10;
constexpr auto writeDelay = std::chrono::milliseconds(250);
}

RangeDownload::RangeDownload(std::string url, std::string to, int64_t from, Engine& engine, int64_t total,
                             Cancel& cancel, int64_t stored)
    : url_(std::move(url)), to_(std::move(to)), from_(from), engine_(engine), total_(total), cancel_(cancel),
      stored_(stored) {}

void RangeDownload::keepCopy(Sink* sink) { copy_ = from_ == 0 ? sink : nullptr; }

void RangeDownload::run() {
  http::Transfer t;
  t.url = url_;
  t.idleTimeout = idleTimeout;
  t.lowSpeedLimit = engine_.objectLowSpeedLimit();
  t.lowSpeedTime = engine_.lowSpeedTime;
  // Byte offsets must refer to the object as stored, never to a re-encoding.
  t.headers.push_back("Accept-Encoding: identity");
  if (from_ > 0) t.headers.push_back("Range: bytes=" + std::to_string(from_) + "-");
  if (engine_.rateLimit) t.blockSize = engine_.rateLimit->blockSize();
  // The status is judged as soon as the response's headers are in: a
  // refused answer ends the transfer before its body, whether or not one
  // ever comes.
  t.onResponse = [this](long status) {
    responded_ = true;
    return onResponse(status);
  };
  t.onTick = [this] { return onTick(); };
  t.onBody = [this](long status, std::string_view block) {
    if (!responded_) {  // only if the headers' end went unseen
      responded_ = true;
      if (!onResponse(status)) return false;
    }
    return onData(block);
  };
  try {
    const http::Outcome out = engine_.transfers().perform(t);
    // An answer seen neither at its headers' end nor by a body.
    if (!responded_ && out.responded) {
      responded_ = true;
      onResponse(out.status);
    }
  } catch (...) {
    if (!error_) error_ = std::current_exception();
  }
  // What arrived before the end is kept, whatever ended the transfer.
  if (handle_ && !pending_.empty()) flush();
  if (handle_) {
    try {
      handle_->close();
    } catch (...) {
      // Every block was written with a checked write; a failing close loses nothing.
    }
    handle_.reset();
  }
  if (error_) std::rethrow_exception(error_);
}

bool RangeDownload::onResponse(long status) {
  if (status != 200 && status != 206) {
    error_ = std::make_exception_ptr(LauncherError::http(status));
    return false;
  }
  try {
    if (status == 200 || from_ == 0) {
      handle_ = engine_.fm->open(to_, FileSystem::Open::replace);
      // The server sends the whole object: whatever was counted of the old
      // partial file is counted again as it arrives. Only now is it gone; a
      // file that could not be replaced still holds its bytes.
      if (status == 200 && from_ > 0) engine_.addDownloaded(-from_, total_);
      size_ = 0;
      if (copy_) copy_->restart();
    } else {
      handle_ = engine_.fm->open(to_, FileSystem::Open::write);
      size_ = handle_->seekEnd();
    }
    pending_.reserve(writeBatch);
  } catch (const FileError& e) {
    handle_.reset();
    // A volume that refuses the file for good is reported as what it is.
    if (e.lasting()) error_ = std::current_exception();
  } catch (...) {
    handle_.reset();
  }
  if (!handle_) {
    if (!error_)
      error_ = std::make_exception_ptr(TransportError(TransportError::Reason::aborted, CURLE_ABORTED_BY_CALLBACK,
                                                      "partial file cannot be opened: " + to_));
    return false;
  }
  return true;
}

bool RangeDownload::onData(std::string_view block) {
  if (cancel_.isSet()) {
    error_ = std::make_exception_ptr(CancellationError());
    return false;
  }
  bool full = false;
  if (stored_ >= 0) {
    // The size comes from the manifest and may be the largest there is: the
    // bound is computed without going past it.
    const int64_t bound = stored_ == INT64_MAX ? stored_ : stored_ + 1;
    const int64_t room = std::max<int64_t>(0, bound - size_);
    if (static_cast<uint64_t>(block.size()) > static_cast<uint64_t>(room)) {
      block = block.substr(0, static_cast<size_t>(room));
      full = true;
    }
  }
  if (pending_.empty()) firstPending_ = std::chrono::steady_clock::now();
  pending_.append(block);
  size_ += static_cast<int64_t>(block.size());
  engine_.addDownloaded(static_cast<int64_t>(block.size()), total_);
  // Holding the block back holds back the next read, and TCP slows the server.
  if (engine_.rateLimit && !engine_.rateLimit->take(static_cast<int64_t>(block.size()), cancel_)) {
    error_ = std::make_exception_ptr(CancellationError());
    return false;
  }
  if ((pending_.size() >= writeBatch || std::chrono::steady_clock::now() - firstPending_ >= writeDelay) && !flush())
    return false;
  return !full;
}

bool RangeDownload::flush() {
  try {
    handle_->write(pending_.data(), pending_.size());
  } catch (...) {
    // A full disk ends the transfer with the file system's own error; what
    // was counted and never written is taken back.
    if (!error_) error_ = std::current_exception();
    engine_.addDownloaded(-static_cast<int64_t>(pending_.size()), total_);
    size_ -= static_cast<int64_t>(pending_.size());
    pending_.clear();
    return false;
  }
  if (copy_) copy_->append(pending_);
  pending_.clear();
  return true;
}

bool RangeDownload::onTick() {
  // A transfer that stalls still sees the flag, and writes what it holds.
  if (cancel_.isSet()) {
    error_ = std::make_exception_ptr(CancellationError());
    return false;
  }
  if (handle_ && !pending_.empty() && std::chrono::steady_clock::now() - firstPending_ >= writeDelay) return flush();
  return true;
}

}  // namespace zv
