// Preloaded into vde_switch and wirefilter by bench/net.sh: every Unix
// datagram socket they open gets send and receive buffers of
// $ZV_DGRAM_BUFFER bytes. The frames between switch and filter travel as
// datagrams, and with the default buffers bursts at a few hundred Mbit/s
// are dropped there, which the link being emulated would never do.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
  using Fn = int (*)(int, int, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socket"));
  if (!real) return -1;
  const int fd = real(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM) {
    const char* v = std::getenv("ZV_DGRAM_BUFFER");
    const int bytes = v ? std::atoi(v) : 0;
    if (bytes > 0) {
      // The FORCE options (root) pass the system's maximum; otherwise the
      // buffers grow as far as it allows.
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  return fd;
}
