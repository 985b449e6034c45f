// Listening sockets for the test servers of our own.
#pragma once

namespace zv::test {

// A TCP socket listening on 127.0.0.1 at a free port the kernel picks, made
// with these extra socket() flags (SOCK_NONBLOCK, say; close-on-exec always).
// Sets port; throws std::runtime_error if it cannot.
int listenOnLoopback(int socketFlags, int& port);

}  // namespace zv::test
