// A tunnelling web proxy on a free loopback port: it answers "CONNECT
// host:port" with "200 Connection established" and then relays bytes both
// ways, as the proxies of offices and schools do for https. Each connection
// gets a thread of its own; the destructor closes them all.
#pragma once

#include <atomic>
#include <string>

#include "tests/support/acceptor.h"

namespace zv::test {

class ConnectProxy {
 public:
  ConnectProxy();   // listening when it returns; throws std::runtime_error if it cannot
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for https_proxy.
  std::string url() const;
  int tunnels() const { return tunnels_.load(); }  // CONNECTs answered so far

 private:
  void relay(int client);

  std::atomic<int> tunnels_{0};
  Acceptor acceptor_;  // last: its threads use the rest
};

}  // namespace zv::test
