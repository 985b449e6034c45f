// A tunnelling web proxy on a free loopback port: it answers "CONNECT
// host:port" with "200 Connection established" and then relays bytes both
// ways, as the proxies of offices and schools do for https. Each connection
// gets a thread of its own; the destructor closes them all.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void accept();
  void relay(int client);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  std::mutex lock_;
  std::vector<int> open_;  // every socket in use, shut down on destruction
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zv::test
