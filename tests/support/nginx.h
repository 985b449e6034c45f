// A real nginx serving a folder on a free loopback port, for tests. Started by
// scripts/nginx-serve (the same fixture the benchmarks and the demo use) and
// stopped, with its private folder deleted, when the object goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zv::test {

// One request as nginx logged it.
struct AccessLine {
  std::string method;   // "GET"
  std::string path;     // the request target, query included
  int status = 0;
  int64_t bytes = 0;    // body bytes sent
  // Logged by a WebDAV origin only: the request's length (headers and body)
  // and three of its headers ("-" when absent).
  int64_t received = 0;
  std::string cacheControl, contentType, contentEncoding;
};

class Nginx {
 public:
  // https2: https that offers HTTP/2 (by ALPN) beside HTTP/1.1.
  enum class Scheme { http, https, https2 };

  // Throws std::runtime_error when nginx cannot be started. extraConfig is
  // added to the server block (say, a location that answers a redirect).
  // With dav the folder can be written and listed over WebDAV too.
  explicit Nginx(const std::string& root, Scheme scheme = Scheme::http, const std::string& extraConfig = "",
                 bool dav = false);
  // A site's own configuration: the server blocks of `file` inside the main
  // configuration of a stock Debian nginx (its modules-enabled, mime.types,
  // gzip on), each @PORT@ and @PORT2@ in it a free port. baseUrl() is empty:
  // the site's listen lines say the scheme.
  struct Site {
    std::string file;
  };
  explicit Nginx(const Site& site);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // The site's @PORT2@ (0 without a site).
  int port2() const { return port2_; }
  // "http://127.0.0.1:<port>" (https with Scheme::https), no trailing "/".
  const std::string& baseUrl() const { return url_; }
  // The throwaway authority that signed the server certificate (https only).
  const std::string& caFile() const { return caFile_; }
  const std::string& logDir() const { return logDir_; }

  // Every request logged so far, oldest first.
  std::vector<AccessLine> accessLog() const;
  // The connections that carried the requests logged so far, by nginx's
  // serial number of each.
  std::set<int64_t> connections() const;
  // nginx logs a request only after its last byte went out, which can be a
  // moment after the client has seen it: waits (up to `limit`) until at least
  // n lines are there and returns them.
  std::vector<AccessLine> waitForRequests(size_t n,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void start(const std::vector<std::string>& args);

  int port_ = 0, port2_ = 0;
  std::string url_, pidFile_, logDir_, caFile_;
};

}  // namespace zv::test
