#include "tests/support/slow_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace zv::test {

SlowLink::SlowLink(int serverPort, int64_t bytesPerSecond)
    : serverPort_(serverPort), rate_(std::max<int64_t>(1, bytesPerSecond)),
      acceptor_([this](int client) { relay(client); }) {}

SlowLink::~SlowLink() = default;

std::string SlowLink::url(const std::string& baseUrl) const {
  const size_t colon = baseUrl.rfind(':');
  if (colon == std::string::npos || colon < baseUrl.find("://") + 3) throw std::runtime_error("no port in " + baseUrl);
  return baseUrl.substr(0, colon + 1) + std::to_string(acceptor_.port());
}

std::chrono::steady_clock::time_point SlowLink::pace(size_t n) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard hold(paceLock_);
  // Time the line stood unused is not saved up for a burst later, beyond
  // what a late wake-up lost.
  paidUntil_ = std::max(paidUntil_, Clock::now() - std::chrono::milliseconds(50));
  paidUntil_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
  return paidUntil_;
}

void SlowLink::relay(int client) {
  using Clock = std::chrono::steady_clock;
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Either side's end ends the other's (the sockets are closed with the link).
  struct Hangup {
    int a, b;
    ~Hangup() {
      ::shutdown(a, SHUT_RDWR);
      if (b >= 0) ::shutdown(b, SHUT_RDWR);
    }
  } hangup{client, server};
  if (server < 0) return;
  acceptor_.keep(server);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(serverPort_));
  if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  // What the server sent waits in the line's queue, which is read from the
  // server in big steps (a loopback socket read a little at a time holds
  // its sender back for whole fractions of a second) and passed on in small
  // ones at the line's pace, so that the connections sharing it take turns.
  constexpr size_t queueMost = size_t{512} << 10, readStep = size_t{64} << 10;
  const size_t step = static_cast<size_t>(std::clamp<int64_t>(rate_ / 50, 256, 16384));
  std::string queue;
  size_t reserved = 0;  // bytes at the queue's front the line's pace has allowed from `due` on
  Clock::time_point due;
  bool serverDone = false;
  std::vector<char> buf(readStep);
  while (!acceptor_.stopping()) {
    if (serverDone && queue.empty()) return;
    if (!queue.empty() && reserved == 0) {
      reserved = std::min(step, queue.size());
      due = pace(reserved);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(!serverDone && queueMost - queue.size() >= readStep ? POLLIN : 0), 0}};
    int wait = -1;
    if (reserved > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 20));
    }
    if (::poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
      if (n > 0 && !sendAll(server, buf.data(), static_cast<size_t>(n))) return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EINTR)) serverDone = true;
      if (n > 0) queue.append(buf.data(), static_cast<size_t>(n));
    }
    if (reserved > 0 && Clock::now() >= due) {
      if (!sendAll(client, queue.data(), reserved)) return;
      queue.erase(0, reserved);
      reserved = 0;
    }
  }
}

}  // namespace zv::test
