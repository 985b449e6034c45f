// A small HTTP/1.1 server of our own for the cases a well-behaved web server
// never produces: any status, a Range header ignored, a connection closed or
// stalled mid-body, a body dripped out slowly (a byte every so many
// milliseconds) or headers one line at a time, wrong or extra bytes, a wrong
// Content-Range, redirects. It serves objects from memory on a free loopback
// port, on its own thread, and records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::test {

// How the server misbehaves for one request. The default is a correct answer:
// 200 with the whole object, or 206 from the offset of a "bytes=N-" Range.
struct Fault {
  int status = 0;             // answer this status instead (3xx: see location)
  bool ignoreRange = false;   // answer 200 with the whole object even to a Range
  std::string location{};     // Location header, for a redirect status (302 if status is 0)
  std::optional<std::string> body{};        // serve these bytes in place of the object
  std::string extra{};                      // appended after the body: longer than the object
  int64_t filler = 0;  // then this many fillerByte bytes, made up as they are sent (huge bodies)
  char fillerByte = 'x';
  std::optional<std::string> contentRange{};  // sent in place of the correct Content-Range
  bool noLength = false;      // no Content-Length: the end of the body is the end of the connection
  int64_t closeAfter = -1;    // close the connection after this many body bytes
  int64_t stallAfter = -1;    // after this many body bytes send nothing more, keep the connection
  bool mute = false;          // read the request and never answer
  std::chrono::milliseconds drip{0};  // send the body dripBytes at a time, one portion per drip
  size_t dripBytes = 1;
  bool dripHead = false;      // drip the status line and headers as well, not only the body
  std::chrono::milliseconds delay{0};  // with drip: the first portion, too, waits this long
  // The status line and headers one line at a time, this long apart (the
  // body then as drip says); with `headers` the head can be made to last.
  std::chrono::milliseconds headLineDrip{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
};

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::string query;   // after "?", or empty
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FaultServer {
 public:
  FaultServer();   // listening when it returns; throws std::runtime_error if it cannot
  ~FaultServer();  // closes every connection and stops the thread
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "") const;

  // Serves bytes at path. With several faults, the k-th request for the path
  // gets faults[k], and every later one the last fault.
  void put(const std::string& path, std::string bytes, std::vector<Fault> faults = {});
  void put(const std::string& path, std::string bytes, Fault fault) {
    put(path, std::move(bytes), std::vector<Fault>{std::move(fault)});
  }

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& path) const;
  size_t requestCount() const;
  // Waits (up to limit) until at least n requests have arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (up to limit) until the server has read everything sent to it and
  // answers nothing: a request sent before the call is then among
  // requests(), however late the server got to it. False when the limit
  // passed first.
  bool waitUntilQuiet(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Object {
    std::string bytes;
    std::vector<Fault> faults;
    size_t served = 0;
  };
  struct Connection;

  void loop();
  void answer(Connection& c, Request req);
  bool pump(Connection& c, std::chrono::steady_clock::time_point now);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Object> objects_;
  std::vector<Request> requests_;
  // Held by the server's thread from the end of each wait for its sockets
  // until it has handled what woke it; then the sockets it waits on and
  // whether any request is still half read or being answered.
  mutable std::mutex roundLock_;
  mutable std::condition_variable roundDone_;
  std::vector<int> waitingOn_;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace zv::test
