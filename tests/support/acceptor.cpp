/*
 * Takes loopback connections on one thread and hands each to serve_ on a thread of its own; open_
 * is shared under lock_, and the destructor uses it to wake threads blocked on a socket.
 */
#include "tests/support/acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/loopback.h"

namespace zv::test {

Acceptor::Acceptor(std::function<void(int client)> serve) : serve_(std::move(serve)) {
  listenFd_ = listenOnLoopback(0, port_);
  acceptor_ = std::thread([this] { accept(); });
}

Acceptor::~Acceptor() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard hold(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(listenFd_);
}

void Acceptor::keep(int fd) {
  std::lock_guard hold(lock_);
  open_.push_back(fd);
}

void Acceptor::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    std::lock_guard hold(lock_);
    // stopping_ is looked at under the lock, so a client taken just as the destructor starts is
    // either closed here or already in open_ for its shutdown loop.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve_(fd); });
  }
}

}  // namespace zv::test
