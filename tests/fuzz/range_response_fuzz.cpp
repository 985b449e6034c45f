// A range download fed arbitrary server responses. The input is
//   byte 0  bits 0-1: resume offset (0, 3, 100 or 4096 bytes already on disk)
//           bit 2: the cancellation flag is set before the transfer
//           bit 3: the object's stored size is known (byte 1 more than the offset,
//                  or with bit 4 the largest size a manifest can claim)
//   byte 2  number of extra split points (0-7), then one byte per split point
//           (the length of each piece before the last)
//   rest    the raw response (status line, headers, body), written to the
//           socket piece by piece by a loopback server inside this program.
// Whatever arrives, the download must end in one of its documented ways, keep
// the byte counter equal to what the file gained, never write past the
// stored-size bound, and leave the file alone when the status is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/range_download.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The client follows redirects, and the fuzzer writes the Location header:
// only a plain path on this same server may stay, every other Location line
// is renamed so that nothing here ever connects beyond the loopback server.
void keepRedirectsLocal(std::string& r) {
  static constexpr std::string_view pathChars = "abcdefghijklmnopqrstuvwxyz0123456789/._-";
  size_t at = 0;
  while (at < r.size()) {
    const size_t end = r.find('\n', at);
    const size_t lineEnd = end == std::string::npos ? r.size() : end;
    std::string_view line = std::string_view(r).substr(at, lineEnd - at);
    if (startsWithNoCase(line, "location")) {
      bool plainPath = line.size() > 9 && line[8] == ':';
      if (plainPath) {
        std::string_view value = line.substr(9);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        plainPath = !value.empty() && value[0] == '/' && (value.size() < 2 || value[1] != '/') &&
                    value.find_first_not_of(pathChars) == std::string_view::npos;
      }
      // A folded header would continue the value on the next line.
      const bool folded = end != std::string::npos && end + 1 < r.size() && (r[end + 1] == ' ' || r[end + 1] == '\t');
      if (!plainPath || folded) r[at] = 'X';
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

// One listening socket for the whole run; each connection gets the current
// script, piece by piece, and is closed after the last piece.
class Server {
 public:
  Server() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) zv::fuzz::fail("socket", __FILE__, __LINE__);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      zv::fuzz::fail("bind/listen", __FILE__, __LINE__);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

  // Starts a new round: later connections get these pieces.
  void arm(std::vector<std::string> pieces) {
    std::lock_guard<std::mutex> hold(lock_);
    pieces_ = std::move(pieces);
    ++round_;
    requests_.clear();
    served_ = 0;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int64_t served() const {
    std::lock_guard<std::mutex> hold(lock_);
    return served_;
  }

 private:
  void loop() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> pieces;
    uint64_t round;
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(head);
      pieces = pieces_;
      round = round_;
    }
    for (const auto& piece : pieces) {
      size_t sent = 0;
      {
        // Counted before it is sent: the client may have the bytes, and be
        // done with them, before send() returns here.
        std::lock_guard<std::mutex> hold(lock_);
        if (round == round_) served_ += static_cast<int64_t>(piece.size());
      }
      while (sent < piece.size()) {
        ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client has given up on this response
        sent += static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> pieces_;
  uint64_t round_ = 0;
  std::vector<std::string> requests_;
  int64_t served_ = 0;
  std::thread thread_;
};

struct Fixture {
  std::string root, part;
  std::unique_ptr<zv::Engine> engine;
  std::unique_ptr<Server> server;
  Fixture() {
    // Any address but the loopback one goes to a closed port, should a
    // request ever get past the Location filter.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    std::string tmpl = (fs::temp_directory_path() / "zv-fuzz-range-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) zv::fuzz::fail("mkdtemp", __FILE__, __LINE__);
    root = tmpl;
    server = std::make_unique<Server>();
    engine = std::make_unique<zv::Engine>("http://127.0.0.1:" + std::to_string(server->port()), root);
    fs::create_directories(engine->partsDir());
    part = engine->partsDir() + "/object";
  }
  ~Fixture() {
    engine.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string readFile(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = in.is_open();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Range header of a request head, or empty.
std::string header(const std::string& head, std::string_view lowerName) {
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at)) {
    ++at;
    if (startsWithNoCase(std::string_view(head).substr(at), lowerName) && head.compare(at + lowerName.size(), 2, ": ") == 0) {
      size_t end = head.find("\r\n", at);
      return head.substr(at + lowerName.size() + 2, end - at - lowerName.size() - 2);
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int64_t offsets[] = {0, 3, 100, 4096};
  const int64_t from = offsets[data[0] & 3];
  const bool cancelled = data[0] & 4;
  const int64_t stored = (data[0] & 8) ? ((data[0] & 16) ? INT64_MAX : from + data[1]) : -1;
  size_t at = 3;
  std::vector<size_t> cuts;
  for (unsigned i = 0; i < (data[2] & 7u) && at < size; ++i) cuts.push_back(data[at++]);
  std::string response(reinterpret_cast<const char*>(data + at), size - at);
  keepRedirectsLocal(response);
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (size_t cut : cuts) {
    cut = std::min(cut, response.size() - pos);
    pieces.push_back(response.substr(pos, cut));
    pos += cut;
  }
  pieces.push_back(response.substr(pos));

  Fixture& f = fixture();
  zv::Engine& e = *f.engine;
  const std::string before(static_cast<size_t>(from), 'p');
  std::error_code ec;
  fs::remove(f.part, ec);
  if (from > 0) {
    std::ofstream out(f.part, std::ios::binary | std::ios::trunc);
    out << before;
  }
  f.server->arm(std::move(pieces));
  e.resetCounter(0);
  zv::Cancel cancel;
  if (cancelled) cancel.set();

  enum class End { ok, refused, cancelled, transport } end = End::ok;
  try {
    zv::RangeDownload(e.server() + "/objects/ab/object", f.part, from, e, 1000, cancel, stored).run();
  } catch (const zv::LauncherError& err) {
    FUZZ_REQUIRE(err.kind() == zv::LauncherError::Kind::http);
    FUZZ_REQUIRE(err.value() != 200 && err.value() != 206);
    end = End::refused;
  } catch (const zv::CancellationError&) {
    FUZZ_REQUIRE(cancelled);
    end = End::cancelled;
  } catch (const zv::TransportError&) {
    end = End::transport;
  } catch (const std::exception& err) {
    std::fprintf(stderr, "undocumented error: %s\n", err.what());
    zv::fuzz::fail("run() ended with an undocumented error", __FILE__, __LINE__);
  }

  bool exists = false;
  const std::string after = readFile(f.part, exists);
  const auto grown = static_cast<int64_t>(after.size());
  const bool untouched = from == 0 ? (!exists || after.empty()) : after == before;
  // Every byte counted is a byte in the file, and the old part is taken back
  // when it was replaced.
  FUZZ_REQUIRE(e.downloaded() == grown - from);
  FUZZ_REQUIRE(grown <= from + f.server->served());
  if (stored >= 0) FUZZ_REQUIRE(grown - 1 <= stored);
  if (end == End::refused) FUZZ_REQUIRE(untouched);
  if (cancelled) FUZZ_REQUIRE(untouched || after.empty());
  // A replaced file holds only new bytes; an extended one keeps the old ones.
  if (after.size() >= before.size() && after.compare(0, before.size(), before) != 0)
    FUZZ_REQUIRE(grown <= f.server->served());

  const auto requests = f.server->requests();
  static const bool verbose = std::getenv("ZV_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::fprintf(stderr, "from %lld stored %lld cancel %d: end %d, file %lld bytes, %zu requests, %lld bytes served\n",
                 static_cast<long long>(from), static_cast<long long>(stored), cancelled ? 1 : 0,
                 static_cast<int>(end), static_cast<long long>(grown), requests.size(),
                 static_cast<long long>(f.server->served()));
  if (!requests.empty()) {
    const std::string& first = requests.front();
    FUZZ_REQUIRE(header(first, "range") == (from > 0 ? "bytes=" + std::to_string(from) + "-" : ""));
    FUZZ_REQUIRE(header(first, "accept-encoding") == "identity");
  }
  return 0;
}
