// One chunk object streamed from the update server into its partial file,
// resumed from an offset with an HTTP Range request.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/fm.h"

namespace zv {

class Engine;

class RangeDownload {
 public:
  // `from` is the partial file's size when the download starts. A `stored`
  // size of 0 or more bounds the partial file: a server sending more than the
  // object can hold stops being read once the file is one byte too long (the
  // caller's size check then rejects it), so it cannot fill the disk.
  RangeDownload(std::string url, std::string to, int64_t from, Engine& engine, int64_t total, Cancel& cancel,
                int64_t stored = -1);

  // Receives every byte written to the partial file, in order.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void restart() = 0;  // the file was started afresh (empty)
    virtual void append(std::string_view block) = 0;
  };

  // Also hands every byte written to the partial file from its start to
  // `sink`, so that a caller who needs the whole object next does not have
  // to read it back. Only for a download that starts the file afresh (from
  // 0): when run() returns normally, the sink has seen exactly the file's
  // bytes.
  void keepCopy(Sink* sink);

  // Performs the transfer on the calling thread. Returns normally when it
  // ended without error, whatever the file's size; otherwise throws the first
  // error that ended it: LauncherError::http(status), CancellationError, a
  // TransportError or a FileError.
  void run();

 private:
  bool onResponse(long status);
  bool onData(std::string_view block);
  // Writes the bytes received since the last write, counts them and hands
  // them to the sink; false (with error_ set) when the file refuses them.
  bool flush();
  // Between the HTTP client's turns, also while nothing arrives.
  bool onTick();

  const std::string url_;
  const std::string to_;
  const int64_t from_;
  Engine& engine_;
  const int64_t total_;
  Cancel& cancel_;
  const int64_t stored_;

  Sink* copy_ = nullptr;
  std::unique_ptr<File> handle_;
  std::exception_ptr error_;
  bool responded_ = false;
  int64_t size_ = 0;     // the partial file's size once pending_ is written
  std::string pending_;  // received, not yet written
  std::chrono::steady_clock::time_point firstPending_;  // when the oldest byte of pending_ arrived
};

}  // namespace zv
