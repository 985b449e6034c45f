#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <list>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace zv::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// At this count a new connection is still accepted but closed at once, so it does not linger in
// the backlog and keep waking poll.
constexpr size_t maxConnections = 128;
constexpr size_t maxRequestBytes = 64 * 1024;

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Accepts only the open-ended form: "bytes=100-" sets from to 100, while "bytes=0-99" and
// "bytes=-5" return false, and the caller then treats the request as having no range. The limit of
// 18 digits keeps stoll within int64_t, so it cannot throw.
bool parseRange(const std::string& value, int64_t& from) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0 || value.empty() || value.back() != '-') return false;
  std::string digits = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  from = std::stoll(digits);
  return true;
}


}  // namespace

// One client's state, touched only by the server thread and so kept without a lock. The offsets
// sent, dripFrom, stopAt and headSize all count from the first byte of the head, through out and
// on into the filler.
struct FaultServer::Connection {
  int fd = -1;
  std::string in;
  // The response being sent: headers then body, as one buffer.
  std::string out;
  size_t filler = 0;  // made-up bytes after out
  std::string fillerBlock;  // what they are made of
  size_t sent = 0;
  size_t dripFrom = 0;  // dripping starts here: the body, or the very first byte
  size_t stopAt = SIZE_MAX;  // nothing beyond this offset is ever sent
  bool closeAtStop = false;  // close (rather than stall) on reaching stopAt
  bool closeAtEnd = false;
  bool active = false;       // a response is in progress
  std::chrono::milliseconds drip{0};
  size_t dripBytes = 1;
  SteadyClock::time_point nextDrip{};
  size_t headSize = 0;
  std::chrono::milliseconds lineDrip{0};
  SteadyClock::time_point nextLine{};
  // Is the head going out line by line and the next line not due yet?
  bool waitingForLine(SteadyClock::time_point now) const {
    return lineDrip.count() > 0 && sent < headSize && now < nextLine;
  }
};

FaultServer::FaultServer() {
  listenFd_ = listenOnLoopback(SOCK_NONBLOCK, port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run when a constructor throws, so the listening socket must be closed
  // here.
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("eventfd failed");
  }
  // Started last, because loop uses both descriptors from its first round.
  thread_ = std::thread([this] { loop(); });
}

FaultServer::~FaultServer() {
  uint64_t one = 1;
  // Makes wakeFd_ readable, which ends loop even when its poll has no timeout. The descriptors may
  // be closed only after the join, since the thread polls them until then.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(listenFd_);
}

std::string FaultServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultServer::put(const std::string& path, std::string bytes, std::vector<Fault> faults) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replaces any earlier object at this path and sets its served count to 0, so the fault list
  // starts over.
  objects_[path] = Object{std::move(bytes), std::move(faults), 0};
}

std::vector<Request> FaultServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::vector<Request> FaultServer::requests(const std::string& path) const {
  std::vector<Request> result;
  // Works on the copy requests() returns; taking lock_ here as well would deadlock.
  for (auto& r : requests())
    if (r.path == path) result.push_back(r);
  return result;
}

size_t FaultServer::requestCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

bool FaultServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(lock_);
  // answer records a request before any of its response is sent, so true means the requests
  // arrived, not that they were answered.
  return arrived_.wait_for(hold, limit, [&] { return requests_.size() >= n; });
}

bool FaultServer::waitUntilQuiet(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> round(roundLock_);
  // Quiet means no response in progress, no leftover input, and a poll with zero timeout finding
  // nothing to read or accept. That last check catches bytes the thread has not yet seen. A
  // stalled response stays active, so it counts as busy until its connection closes.
  return roundDone_.wait_for(round, limit, [&] {
    if (busy_) return false;
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (int fd : waitingOn_) fds.push_back({fd, POLLIN, 0});
    return ::poll(fds.data(), fds.size(), 0) == 0;
  });
}

// Builds the response to one request into c.out.
void FaultServer::answer(Connection& c, Request req) {
  Fault f;
  std::optional<std::string> data;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = objects_.find(req.path);
    if (it != objects_.end()) {
      Object& o = it->second;
      // The last fault repeats: with two faults, the first request gets fault 0, and the second
      // and all later ones get fault 1.
      if (!o.faults.empty()) f = o.faults[std::min(o.served, o.faults.size() - 1)];
      ++o.served;
      data = f.body ? *f.body : o.bytes;
    }
    requests_.push_back(req);
  }
  arrived_.notify_all();

  int status = 200;
  std::string body, contentRange;
  bool bodyAllowed = true;
  if (!f.location.empty()) {
    status = f.status ? f.status : 302;
  } else if (!data) {
    status = 404;
    body = "not found\n";
  } else if (f.status != 0 && f.status != 200 && f.status != 206) {
    status = f.status;
    body = "status " + std::to_string(status) + "\n";
  } else {
    int64_t from = 0;
    bool ranged = !f.ignoreRange && f.status != 200 && req.has("range") && parseRange(req.header("range"), from);
    const auto size = static_cast<int64_t>(data->size());
    if (ranged && from >= size) {
      status = 416;
      contentRange = "bytes */" + std::to_string(size);
    } else if (ranged) {
      status = 206;
      body = data->substr(static_cast<size_t>(from));
      // The end is inclusive: from 4 in a 10-byte object sends 6 bytes labelled "bytes 4-9/10".
      contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
    } else {
      status = f.status ? f.status : 200;
      body = *data;
    }
  }
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
    bodyAllowed = false;
    body.clear();
  }
  // Added after Content-Range was worked out, so the extra bytes count in Content-Length but not
  // in the range.
  if (bodyAllowed) body += f.extra;
  // An override that is set but empty removes the header altogether.
  if (f.contentRange) contentRange = *f.contentRange;

  const bool clientCloses = lower(req.header("connection")) == "close";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!f.location.empty()) head += "Location: " + f.location + "\r\n";
  if (!contentRange.empty()) head += "Content-Range: " + contentRange + "\r\n";
  const size_t filler = bodyAllowed ? static_cast<size_t>(std::max<int64_t>(0, f.filler)) : 0;
  if (bodyAllowed && !f.noLength) head += "Content-Length: " + std::to_string(body.size() + filler) + "\r\n";
  if (f.noLength || clientCloses) head += "Connection: close\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  for (auto& [name, value] : f.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";

  c.out = head + body;
  c.filler = filler;
  // One block is sent over and over, so a huge filler costs only 64 KiB of memory.
  if (filler > 0) c.fillerBlock.assign(64 * 1024, f.fillerByte);
  c.sent = 0;
  c.dripFrom = f.dripHead ? 0 : head.size();
  c.active = true;
  c.closeAtEnd = f.noLength || clientCloses;
  c.stopAt = SIZE_MAX;
  c.closeAtStop = false;
  if (f.mute) {
    c.stopAt = 0;
  } else {
    // Both limits count body bytes, so the head is added: closeAfter 5 with a 120-byte head stops
    // at offset 125. The lower offset wins, and on a tie the connection closes.
    const size_t closeAt = f.closeAfter >= 0 ? head.size() + static_cast<size_t>(f.closeAfter) : SIZE_MAX;
    const size_t stallAt = f.stallAfter >= 0 ? head.size() + static_cast<size_t>(f.stallAfter) : SIZE_MAX;
    if (closeAt != SIZE_MAX && closeAt <= stallAt) {
      c.stopAt = closeAt;
      c.closeAtStop = true;
    } else {
      c.stopAt = stallAt;
    }
  }
  c.drip = f.drip;
  // A piece of zero bytes would never advance the response.
  c.dripBytes = std::max<size_t>(1, f.dripBytes);
  // The delay holds back the first dripped piece: the very first byte with dripHead, otherwise the
  // body once the head is out.
  c.nextDrip = SteadyClock::now() + f.delay;
  c.headSize = head.size();
  c.lineDrip = f.headLineDrip;
  c.nextLine = c.nextDrip;
}

// Sends what may be sent now. Returns false when the connection is to be closed.
bool FaultServer::pump(Connection& c, SteadyClock::time_point now) {
  // Each turn takes up a request if none is being answered, then sends. Turning again after a
  // finished response matters for a client that sent several requests at once: their bytes are
  // already in c.in, so poll would not report them.
  for (;;) {
    if (!c.active) {
      auto end = c.in.find("\r\n\r\n");
      // The head is still incomplete; keep waiting unless it has outgrown the limit.
      if (end == std::string::npos) return c.in.size() <= maxRequestBytes;
      std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      Request req;
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      // Two separate spaces are required: "GET /a HTTP/1.1" has them at 3 and 6, giving the target
      // "/a".
      if (s1 == std::string::npos || s2 <= s1) return false;
      req.method = first.substr(0, s1);
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        // Names are stored in lower case, which is what the lookups in answer rely on; a repeated
        // header keeps its last value.
        if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
      }
      answer(c, std::move(req));
    }

    const size_t length = c.out.size() + c.filler;
    size_t limit = std::min(length, c.stopAt);
    const bool byLine = c.lineDrip.count() > 0 && c.sent < c.headSize;
    if (byLine) {
      if (now < c.nextLine) return true;
      const size_t eol = c.out.find('\n', c.sent);
      limit = std::min(limit, eol == std::string::npos || eol >= c.headSize ? c.headSize : eol + 1);
    }
    if (c.drip.count() > 0 && c.sent >= c.dripFrom) {
      if (now < c.nextDrip) return true;
      limit = std::min(limit, c.sent + c.dripBytes);
    } else if (c.drip.count() > 0) {
      // Stops at the end of the undripped part, so that no body bytes slip out in the same send,
      // ahead of their time.
      limit = std::min(limit, c.dripFrom);
    }
    const std::string& fillerBytes = c.fillerBlock;
    while (c.sent < limit) {
      const bool real = c.sent < c.out.size();
      const char* from = real ? c.out.data() + c.sent : fillerBytes.data();
      const size_t count = real ? std::min(limit, c.out.size()) - c.sent : std::min(limit - c.sent, fillerBytes.size());
      ssize_t n = ::send(c.fd, from, count, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket's buffer is full. sent keeps the progress made, and loop asks for POLLOUT to
        // carry on.
        return true;
      } else {
        return false;
      }
    }
    // Strictly past dripFrom, so that merely finishing the head leaves the initial delay in force.
    if (c.drip.count() > 0 && c.sent > c.dripFrom) c.nextDrip = now + c.drip;
    if (byLine) c.nextLine = now + c.lineDrip;
    // A stall keeps the connection open with active still set, so no later request on it is
    // answered.
    if (c.sent >= c.stopAt && c.sent < length) return !c.closeAtStop;  // stalled or cut off
    if (c.sent >= c.stopAt && c.closeAtStop) return false;
    if (c.sent < length) return true;  // more to drip later
    c.active = false;
    c.out.clear();
    if (c.closeAtEnd) return false;
  }
}

void FaultServer::loop() {
  std::list<Connection> conns;
  std::vector<pollfd> fds;
  char buf[16384];
  for (;;) {
    auto now = SteadyClock::now();
    int timeout = -1;
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : conns) {
      short events = POLLIN;
      // False once stopAt is reached; otherwise a stalled connection would ask for POLLOUT and
      // make poll return at once, over and over.
      bool wantsToSend = c.active && c.sent < std::min(c.out.size() + c.filler, c.stopAt);
      const bool lineDue = wantsToSend && c.waitingForLine(now);
      if (lineDue || (wantsToSend && c.drip.count() > 0 && c.sent >= c.dripFrom && now < c.nextDrip)) {
        const auto next = lineDue ? c.nextLine : c.nextDrip;
        // The cast rounds down, so one is added: 2.7 ms left becomes 3, not 2, which would wake
        // the thread too early.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
      } else if (wantsToSend) {
        events |= POLLOUT;
      }
      fds.push_back({c.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    std::unique_lock<std::mutex> round(roundLock_);
    // Read again because poll may have slept until a drip fell due.
    now = SteadyClock::now();
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < 16; ++i) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (conns.size() >= maxConnections) {
          ::close(fd);
          continue;
        }
        conns.push_back(Connection{});
        conns.back().fd = fd;
      }
    }
    // Entries 0 and 1 are the wake and listening descriptors. The rest follow the order of conns,
    // and i advances even when a connection is erased, which keeps the two in step.
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      Connection& c = *it;
      bool keep = true;
      // Connections accepted in this round have no poll entry yet.
      short revents = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : 0;
      if (revents & (POLLERR | POLLNVAL)) keep = false;
      if (keep && (revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          keep = false;
        }
      }
      if (keep) keep = pump(c, now);
      if (!keep) {
        ::close(c.fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    waitingOn_.clear();
    busy_ = false;
    for (const auto& c : conns) {
      waitingOn_.push_back(c.fd);
      // Input left in c.in, such as half a request head, also counts as busy.
      busy_ = busy_ || c.active || !c.in.empty();
    }
    round.unlock();
    roundDone_.notify_all();
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace zv::test
