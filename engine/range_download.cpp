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
// Bytes received and not yet written at the most, per transfer.
constexpr size_t maxArrived = size_t{4} << 20;
}

RangeDownload::RangeDownload(std::string url, std::string to, int64_t from, Engine& engine, int64_t total,
                             Cancel& cancel, int64_t stored)
    : url_(std::move(url)), to_(std::move(to)), from_(from), engine_(engine), total_(total), cancel_(cancel),
      stored_(stored) {}

void RangeDownload::keepCopy(Sink* sink) { copy_ = from_ == 0 ? sink : nullptr; }

void RangeDownload::run() {
  http::Transfer t;
  prepare(t);
  std::exception_ptr failed;
  try {
    engine_.startObject(t, [this](const http::Outcome& out, std::exception_ptr error) {
      // An answer seen neither at its headers' end nor by a body.
      if (!error && !responded_ && out.responded) {
        responded_ = true;
        onResponse(out.status);
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (error && !error_) error_ = error;
      ended_ = true;
      wake_.notify_all();
    });
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) writeUntilEnd();
  if (handle_) {
    try {
      handle_->close();
    } catch (...) {
      // Every block was written with a checked write; a failing close loses nothing.
    }
    handle_.reset();
  }
  if (failed) std::rethrow_exception(failed);
  if (writeError_) std::rethrow_exception(writeError_);
  if (error_) std::rethrow_exception(error_);
}

void RangeDownload::prepare(http::Transfer& t) {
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
}

// The pool's thread only receives; the bytes reach the disk from here, in
// batches of writeBatch or once the oldest has waited writeDelay, and
// whatever is left when the transfer ends, whatever ended it.
void RangeDownload::writeUntilEnd() {
  std::vector<std::string> batches;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return ended_ || !full_.empty() || !filling_.empty(); });
    if (!ended_ && full_.empty())
      wake_.wait_until(hold, firstArrived_ + writeDelay, [&] { return ended_ || !full_.empty(); });
    batches.swap(full_);
    const auto now = std::chrono::steady_clock::now();
    const bool last = ended_;  // nothing arrives after the end
    if (!filling_.empty()) {
      if (last || now >= firstArrived_ + writeDelay) {
        batches.push_back(std::move(filling_));
        filling_ = std::string();
      } else {
        firstArrived_ = now;
      }
    }
    hold.unlock();
    wake_.notify_all();  // room again for the pool's thread
    bool written = true;
    for (auto& b : batches) written = write(b) && written;
    hold.lock();
    for (auto& b : batches) {
      b.clear();
      spare_.push_back(std::move(b));
    }
    batches.clear();
    if (!written) {
      refused_ = true;
      wake_.notify_all();
    }
    if (last) break;
  }
}

bool RangeDownload::onResponse(long status) {
  if (status != 200 && status != 206) {
    error_ = std::make_exception_ptr(LauncherError::http(status));
    return false;
  }
  std::unique_ptr<File> handle;
  try {
    if (status == 200 || from_ == 0) {
      handle = engine_.fm->open(to_, FileSystem::Open::replace);
      // The server sends the whole object: whatever was counted of the old
      // partial file is counted again as it arrives. Only now is it gone; a
      // file that could not be replaced still holds its bytes.
      if (status == 200 && from_ > 0) engine_.addDownloaded(-from_, total_);
      size_ = 0;
      if (copy_) copy_->restart();
    } else {
      handle = engine_.fm->open(to_, FileSystem::Open::write);
      size_ = handle->seekEnd();
    }
  } catch (const FileError& e) {
    handle.reset();
    // A volume that refuses the file for good is reported as what it is.
    if (e.lasting()) error_ = std::current_exception();
  } catch (...) {
    handle.reset();
  }
  if (!handle) {
    if (!error_)
      error_ = std::make_exception_ptr(TransportError(TransportError::Reason::aborted, CURLE_ABORTED_BY_CALLBACK,
                                                      "partial file cannot be opened: " + to_));
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  handle_ = std::move(handle);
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
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (refused_) return false;
    // A disk slower than the link holds up the pool's thread here, and TCP
    // the server, rather than memory filling up.
    wake_.wait(hold, [&] { return full_.size() * writeBatch < maxArrived || refused_; });
    if (refused_) return false;
    // The first byte starts the caller's clock for writing it.
    bool filled = full_.empty() && filling_.empty();
    if (filled) firstArrived_ = std::chrono::steady_clock::now();
    for (std::string_view rest = block; !rest.empty();) {
      if (filling_.capacity() < writeBatch) {
        if (!spare_.empty()) {
          filling_ = std::move(spare_.back());
          spare_.pop_back();
        }
        filling_.reserve(writeBatch);
      }
      const size_t n = std::min(rest.size(), writeBatch - filling_.size());
      filling_.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (filling_.size() == writeBatch) {
        full_.push_back(std::move(filling_));
        filling_ = std::string();
        filled = true;
      }
    }
    if (filled) wake_.notify_all();  // a first byte or a whole batch
  }
  size_ += static_cast<int64_t>(block.size());
  engine_.addDownloaded(static_cast<int64_t>(block.size()), total_);
  // Holding the block back holds back the next read, and TCP slows the server.
  if (engine_.rateLimit && !engine_.rateLimit->take(static_cast<int64_t>(block.size()), cancel_)) {
    error_ = std::make_exception_ptr(CancellationError());
    return false;
  }
  return !full;
}

bool RangeDownload::write(std::string& bytes) {
  if (!writeError_) {
    try {
      handle_->write(bytes.data(), bytes.size());
      if (copy_) copy_->append(bytes);
      return true;
    } catch (...) {
      // A full disk ends the transfer with the file system's own error.
      writeError_ = std::current_exception();
    }
  }
  // What was counted and never written is taken back.
  engine_.addDownloaded(-static_cast<int64_t>(bytes.size()), total_);
  return false;
}

bool RangeDownload::onTick() {
  // A transfer that stalls still sees the flag.
  if (cancel_.isSet()) {
    error_ = std::make_exception_ptr(CancellationError());
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  return !refused_;
}

}  // namespace zv
