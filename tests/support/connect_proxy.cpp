/*
 * Relays bytes between a client and a loopback server after a CONNECT request. The acceptor runs
 * relay() on a thread for each client; relay() reads the request head, connects to the port named
 * in it, answers, and then copies in both directions until one side ends or the acceptor stops.
 * The server socket is handed to the acceptor, which closes it together with the client's.
 */
#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "tests/support/loopback.h"

namespace zv::test {

ConnectProxy::ConnectProxy() : acceptor_([this](int client) { relay(client); }) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }

void ConnectProxy::relay(int client) {
  // The request: "CONNECT 127.0.0.1:<port> HTTP/1.1", headers, an empty line.
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t colon = head.find(':'), space = head.find(' ', 8);
  if (head.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos || space == std::string::npos) {
    const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refused.data(), refused.size());
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return;
  acceptor_.keep(server);
  if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const std::string failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, failed.data(), failed.size());
    return;
  }
  static const char established[] = "HTTP/1.1 200 Connection established\r\nProxy-Agent: zv-test\r\n\r\n";
  if (!sendAll(client, established, sizeof established - 1)) return;
  ++tunnels_;
  // A client may send its first tunnel bytes along with the request; they are already in head and
  // have to go out before the loop.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty() && !sendAll(server, early.data(), early.size())) return;
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!acceptor_.stopping()) {
    // There is no timeout: the acceptor's destructor shuts both sockets down, and that wakes this
    // wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace zv::test
