// Listening sockets for the test servers of our own.
#pragma once

#include <cstddef>

namespace zv::test {

// A TCP socket listening on 127.0.0.1 at a free port the kernel picks, made
// with these extra socket() flags (SOCK_NONBLOCK, say; close-on-exec always).
// Sets port; throws std::runtime_error if it cannot.
int listenOnLoopback(int socketFlags, int& port);

// Sends all n bytes on a connected socket (never raising SIGPIPE); false once
// the connection refuses them.
bool sendAll(int fd, const char* data, size_t n);

}  // namespace zv::test
