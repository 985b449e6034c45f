#include "engine/range_download.h"

#include <curl/curl.h>

#include <utility>

#include "engine/engine.h"
#include "engine/http.h"

namespace zv {

namespace {
constexpr double idleTimeout = 30;  // seconds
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
  // Byte offsets must refer to the object as stored, never to a re-encoding.
  t.headers.push_back("Accept-Encoding: identity");
  if (from_ > 0) t.headers.push_back("Range: bytes=" + std::to_string(from_) + "-");
  t.onBody = [this](long status, std::string_view block) {
    if (!responded_) {
      responded_ = true;
      if (!onResponse(status)) return false;
    }
    return onData(block);
  };
  try {
    const http::Outcome out = http::perform(t);
    // A response without a body never reached onBody.
    if (!responded_ && out.responded) {
      responded_ = true;
      onResponse(out.status);
    }
  } catch (...) {
    if (!error_) error_ = std::current_exception();
  }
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
      // The server sends the whole object: whatever was counted of the old
      // partial file is counted again as it arrives.
      if (status == 200 && from_ > 0) engine_.addDownloaded(-from_, total_);
      handle_ = engine_.fm->open(to_, FileSystem::Open::replace);
      size_ = 0;
      if (copy_) copy_->restart();
    } else {
      handle_ = engine_.fm->open(to_, FileSystem::Open::write);
      size_ = handle_->seekEnd();
    }
  } catch (...) {
    handle_.reset();
  }
  if (!handle_) {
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
  if (stored_ >= 0 && size_ + static_cast<int64_t>(block.size()) > stored_ + 1) {
    block = block.substr(0, static_cast<size_t>(std::max<int64_t>(0, stored_ + 1 - size_)));
    full = true;
  }
  try {
    handle_->write(block.data(), block.size());
  } catch (...) {
    // A full disk ends the transfer with the file system's own error.
    error_ = std::current_exception();
    return false;
  }
  size_ += static_cast<int64_t>(block.size());
  if (copy_) copy_->append(block);
  engine_.addDownloaded(static_cast<int64_t>(block.size()), total_);
  return !full;
}

}  // namespace zv
