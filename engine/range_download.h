// One chunk object streamed from the update server into its partial file,
// resumed from an offset with an HTTP Range request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/fm.h"

namespace zv {

class Engine;
namespace http {
struct Transfer;
}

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

  // Performs the transfer on the engine's transfer pool, writing what
  // arrives to the file on the calling thread. Returns normally when it
  // ended without error, whatever the file's size; otherwise throws the first
  // error that ended it: LauncherError::http(status), CancellationError, a
  // TransportError or a FileError.
  void run();

 private:
  // The transfer's request and the callbacks the pool's thread runs.
  void prepare(http::Transfer& t);
  // On the caller's thread until the transfer has ended: what arrives goes
  // to the file.
  void writeUntilEnd();
  // On the transfer pool's thread: judge the response, take in the bytes.
  bool onResponse(long status);
  bool onData(std::string_view block);
  bool onTick();
  // On the caller's thread, while the transfer runs: writes what has arrived
  // to the file, counts it back when the file refuses it, hands it to the
  // sink. False once a write has failed (error_ set).
  bool write(std::string& bytes);

  const std::string url_;
  const std::string to_;
  const int64_t from_;
  Engine& engine_;
  const int64_t total_;
  Cancel& cancel_;
  const int64_t stored_;

  Sink* copy_ = nullptr;
  std::unique_ptr<File> handle_;  // opened on the pool's thread before any byte arrives
  std::exception_ptr error_;      // the pool thread's until the transfer has ended
  std::exception_ptr writeError_;  // the caller's
  bool responded_ = false;
  int64_t size_ = 0;  // bytes taken in for the file, written or not (the pool thread's)

  // Handed from the pool's thread to the caller's.
  std::mutex lock_;
  std::condition_variable wake_;
  // Taken in, not yet written: whole batches, and the one being filled.
  // Written batches come back emptied, with their room: memory the system
  // has just handed out costs a fault per page on its first touch.
  std::vector<std::string> full_;
  std::string filling_;
  std::vector<std::string> spare_;
  std::chrono::steady_clock::time_point firstArrived_;  // when the oldest unwritten byte came, about
  bool ended_ = false;
  bool refused_ = false;  // the caller could not write: the transfer is to stop
};

}  // namespace zv
