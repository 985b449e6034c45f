// A slow line in front of a loopback server: a relay on a free loopback port
// to another one, whose connections together receive at most a given number
// of bytes a second from the server (what a throttled mobile line gives all
// the streams and connections of one install, together). Requests travel
// unpaced. Each connection gets a thread of its own; the destructor closes
// them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tests/support/acceptor.h"

namespace zv::test {

class SlowLink {
 public:
  SlowLink(int serverPort, int64_t bytesPerSecond);  // listening when it returns
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  int port() const { return acceptor_.port(); }
  // baseUrl with its port replaced by the link's ("https://127.0.0.1:N").
  std::string url(const std::string& baseUrl) const;

 private:
  void relay(int client);
  // When n more bytes may pass, at the link's pace.
  std::chrono::steady_clock::time_point pace(size_t n);

  const int serverPort_;
  const int64_t rate_;
  std::mutex paceLock_;
  std::chrono::steady_clock::time_point paidUntil_{};
  Acceptor acceptor_;  // last: its threads use the rest
};

}  // namespace zv::test
