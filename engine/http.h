// The engine's one HTTP client, over libcurl's easy interface. Transfers run
// on the calling thread: body blocks are handed to a callback as they arrive,
// so a caller that blocks until the transfer ends needs no thread of its own.
//
// Every transfer: http and https only (redirects too, at most 5, and never
// from https down to http), TLS peer and host name always verified, no cookies
// or cache, an idle timeout that restarts whenever data arrives (a slow but
// steady transfer is never cut off), the launcher's User-Agent.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::http {

// Trust only the authorities in this PEM file instead of the system's (empty:
// the system's again). Process-wide; for tests against a loopback server with
// a throwaway certificate. The launcher itself never calls it, so what it
// trusts cannot be changed from outside the program.
void setCaFileForTests(std::string path);

// Shortens every transfer's idle timeout to at most `seconds` (0: each keeps
// its own). Process-wide; for tests that must see a stalled server cut off
// without waiting the real 10 or 30 seconds. The launcher never calls it.
void setIdleTimeoutCapForTests(double seconds);

struct Transfer {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", besides User-Agent
  double idleTimeout = 30;           // seconds without any data before the transfer fails
  // The most the whole transfer may take, from the request to the last byte
  // of the body, headers included (seconds; 0: no limit). The idle timeout
  // alone lets a server that sends a byte now and then hold it for ever.
  double deadline = 0;
  // A transfer whose rate stays below lowSpeedLimit bytes a second for
  // lowSpeedTime seconds fails as timed out (either 0: no such limit). On a
  // Pool the limit is shared: a transfer must keep lowSpeedLimit divided by
  // the number of the pool's transfers with such a limit whose requests are
  // out beside it.
  int64_t lowSpeedLimit = 0;
  double lowSpeedTime = 0;
  // A body announced or found to be longer than this (0 or more) is stopped
  // before any of it reaches onBody beyond the limit.
  int64_t maxBody = -1;
  // The most bytes handed to onBody at a time (libcurl's receive buffer,
  // 1024 at least); 0 for the default.
  long blockSize = 0;
  // Called with the status of the final response (redirects already followed)
  // and each block of its body, in order; returning false stops the transfer.
  // Not called for a response without a body.
  std::function<bool(long status, std::string_view block)> onBody;
  // Called once with the status of the final response as soon as its headers
  // are in, before any of its body; returning false stops the transfer.
  std::function<bool(long status)> onResponse;
  // Called once before the first block of the final response's body with its
  // status and the length its headers announce (-1 when they announce none).
  std::function<void(long status, int64_t length)> onLength;
  // Called every tickInterval or sooner while the transfer runs, also while
  // nothing arrives, on the same thread as the other callbacks and never
  // inside them, and once more right before each request is sent (from
  // inside libcurl); returning false stops the transfer, there before
  // anything is sent.
  std::function<bool()> onTick;
};

// How often onTick is called at the least (seconds).
inline constexpr double tickInterval = 0.05;

struct Outcome {
  bool responded = false;  // a final response arrived
  long status = 0;         // its status
  bool stopped = false;    // onBody or onResponse returned false
  bool tooLong = false;    // stopped for exceeding maxBody
};

// Performs the transfer. Throws zv::TransportError for a transport failure
// (not for a transfer onBody stopped).
Outcome perform(const Transfer& t);

// Transfers that run side by side on one thread of their own over one pool
// of connections: against a server that offers HTTP/2 (https, by ALPN) all of
// them share one connection as streams; over HTTP/1.1 at most maxConnections
// are open at once and the other transfers wait for one of them. A transfer
// started here behaves as perform() describes, except that its callbacks run
// on the pool's thread (one at a time, never two transfers' at once), so a
// callback that blocks holds up every transfer of the pool.
class Pool {
 public:
  static constexpr long maxConnections = 8;
  // Called on the pool's thread when a transfer has ended: its outcome, or
  // the error perform() would have thrown (then the outcome is empty).
  using Done = std::function<void(const Outcome& out, std::exception_ptr error)>;

  Pool();
  // Transfers still running are stopped; their done is called first.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts t, which must stay unchanged until done has been called. A
  // transfer that cannot even be started (an address that is no http(s)
  // one) calls done before start returns.
  void start(const Transfer& t, Done done);
  // Runs t beside the others and waits for its end; same results as perform().
  Outcome perform(const Transfer& t);

  // Connections the pool has opened so far (for tests and benchmarks).
  long connectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);
// The size of decodeUtf8Lossy(bytes), without making it.
size_t decodedUtf8Size(std::string_view bytes);

}  // namespace zv::http
