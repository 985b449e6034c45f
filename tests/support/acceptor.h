// The listening half of the test relays: a socket on a free loopback port
// whose every connection is served on a thread of its own. The destructor
// shuts down every socket in use, joins the threads and closes the sockets.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::test {

class Acceptor {
 public:
  // serve(client) runs on the connection's thread; the client socket is
  // closed with the acceptor.
  explicit Acceptor(std::function<void(int client)> serve);  // listening when it returns
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // Another socket to shut down and close with the acceptor.
  void keep(int fd);

 private:
  void accept();

  std::function<void(int)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> open_;  // every socket in use
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zv::test
