// HTTP over libcurl, text requests and the manifest fetch.
#include "engine/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/signature.h"
#include "engine/text.h"

namespace zv {

namespace http {

namespace {

using Steady = std::chrono::steady_clock;

std::once_flag globalInitOnce;

std::atomic<double> idleTimeoutCap{0};

std::mutex caLock;
std::string& caFile() {
  static std::string path;
  return path;
}

void globalInit() {
  std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A fresh easy handle for every transfer, all of a thread's handles on one
// share that keeps the connection, TLS session and DNS caches: the objects a
// worker fetches one after another still share a connection. Reusing one easy
// handle would be simpler, but libcurl before 8.1 keeps a pointer to the last
// header of the previous transfer in it (curl issue 11101), and a response
// that opens with a folded header line then reads freed memory. The share is
// only ever used by its own thread, so it needs no lock callbacks.
struct ThreadHandle {
  CURLSH* share = nullptr;
  CURL* curl = nullptr;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
    if (share) curl_share_cleanup(share);
  }
};

// A thread's transfers run one at a time on its own multi handle, whose
// wait can be cut short: that is what lets onTick run while nothing arrives
// (an easy handle's own loop wakes its progress callback about once a
// second during a stall).
struct ThreadMulti {
  CURLM* multi = nullptr;
  ~ThreadMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
};

CURLM* threadMulti() {
  thread_local ThreadMulti m;
  if (!m.multi && !(m.multi = curl_multi_init()))
    throw TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_multi_init failed");
  return m.multi;
}

// Runs the transfer of `c` to its end on the thread's multi handle, calling
// tick between turns; false from tick stops it (as a callback's false does).
CURLcode performWithTicks(CURL* c, const std::function<bool()>& tick, bool& stopped) {
  CURLM* m = threadMulti();
  if (curl_multi_add_handle(m, c) != CURLM_OK)
    throw TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_multi_add_handle failed");
  struct Added {
    CURLM* m;
    CURL* c;
    ~Added() { curl_multi_remove_handle(m, c); }
  } added{m, c};
  CURLcode rc = CURLE_OK;
  const int waitMs = static_cast<int>(tickInterval * 1000);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
      break;
    }
    if (tick && !stopped && !tick()) {
      stopped = true;
      rc = CURLE_WRITE_ERROR;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  return rc;
}

CURL* threadHandle() {
  thread_local ThreadHandle h;
  if (!h.share && (h.share = curl_share_init())) {
    curl_share_setopt(h.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(h.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(h.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  if (h.curl) curl_easy_cleanup(h.curl);
  h.curl = curl_easy_init();
  if (!h.curl) throw TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_easy_init failed");
  if (h.share) curl_easy_setopt(h.curl, CURLOPT_SHARE, h.share);
  return h.curl;
}

struct Run {
  const Transfer* t = nullptr;
  CURL* curl = nullptr;
  bool stopped = false;
  bool heldBack = false;  // given up before its request went out
  bool tooLong = false;
  bool idleExpired = false;
  int64_t slowShare = -1;  // a pool ended it below this many bytes a second, its share
  bool answered = false;  // onResponse was called
  bool location = false;  // the response whose headers are arriving has a Location
  double idleTimeout = 30;  // seconds, the transfer's own or the tests' shorter cap
  int64_t received = 0;
  std::exception_ptr failure;  // thrown by onBody
  curl_off_t lastDown = -1, lastUp = -1;
  Steady::time_point lastData;
};

// True for a redirect that curl is about to follow: its headers and body
// belong to no one.
bool passedOn(CURL* curl, long status) {
  if (status < 300 || status >= 400) return false;
  char* next = nullptr;
  return curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(run->curl, CURLINFO_RESPONSE_CODE, &status);
  if (passedOn(run->curl, status)) return n;
  if (run->t->maxBody >= 0) {
    curl_off_t announced = -1;
    if (run->received == 0 && curl_easy_getinfo(run->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > run->t->maxBody)
      run->tooLong = true;
    if (run->received + static_cast<int64_t>(n) > run->t->maxBody) run->tooLong = true;
    if (run->tooLong) {
      run->stopped = true;
      return 0;
    }
  }
  if (run->received == 0 && run->t->onLength) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(run->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
    try {
      run->t->onLength(status, static_cast<int64_t>(announced));
    } catch (...) {
      run->failure = std::current_exception();
      run->stopped = true;
      return 0;
    }
  }
  run->received += static_cast<int64_t>(n);
  if (!run->t->onBody) return n;
  try {
    if (run->t->onBody(status, std::string_view(data, n))) return n;
  } catch (...) {
    run->failure = std::current_exception();
  }
  run->stopped = true;
  return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
}

// Header lines are data too: a server that takes its time over them, line by
// line, is not idle (curl counts only body bytes in its progress figures, and
// hands header lines over whole, so the clock restarts at each line's end).
// The empty line that ends the final response's headers is its arrival.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  const size_t n = size * count;
  run->lastData = Steady::now();
  const std::string_view line(data, n);
  if (run->answered || !run->t->onResponse) return n;
  if (line.starts_with("HTTP/")) {
    run->location = false;  // a new response begins
    return n;
  }
  // curl follows only a Location with a value.
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
      line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos)
    run->location = true;
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(run->curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer, a redirect curl follows (its target is not known yet
  // at this point, only that there is one), or a proxy's answer to CONNECT
  // (the status stays 0 until the server's own response).
  if (status == 0 || (status >= 100 && status < 200) || (status >= 300 && status < 400 && run->location)) return n;
  run->answered = true;
  try {
    if (run->t->onResponse(status)) return n;
  } catch (...) {
    run->failure = std::current_exception();
  }
  run->stopped = true;
  return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
}

// Whether a transfer's owner still wants it; a throwing tick is a failure.
bool stillWanted(Run& run) {
  if (run.stopped) return false;
  if (!run.t->onTick) return true;
  try {
    return run.t->onTick();
  } catch (...) {
    run.failure = std::current_exception();
    return false;
  }
}

// Right before a request goes out, its connection there and nothing sent:
// a transfer that waited inside libcurl for a free connection may have been
// given up meanwhile, and the ticks run only between turns, while libcurl
// hands a connection that frees up to a waiting transfer at once. Asked
// here, an owner that no longer wants it sends nothing.
int onPrereq(void* user, char*, char*, int, int) {
  auto* run = static_cast<Run*>(user);
  if (stillWanted(*run)) return CURL_PREREQFUNC_OK;
  run->stopped = run->heldBack = true;
  return CURL_PREREQFUNC_ABORT;  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// A true idle timeout: the clock restarts whenever a byte moves. curl calls
// this at least about once a second even when nothing arrives.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* run = static_cast<Run*>(user);
  const auto now = Steady::now();
  if (dlnow != run->lastDown || ulnow != run->lastUp) {
    run->lastDown = dlnow;
    run->lastUp = ulnow;
    run->lastData = now;
    return 0;
  }
  if (now - run->lastData >= std::chrono::duration<double>(run->idleTimeout)) {
    run->idleExpired = true;
    return 1;
  }
  return 0;
}

TransportError::Reason reasonOf(CURLcode rc) {
  using R = TransportError::Reason;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return R::resolve;
    case CURLE_COULDNT_CONNECT: return R::connect;
    case CURLE_OPERATION_TIMEDOUT: return R::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return R::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return R::reset;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return R::aborted;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return R::badUrl;
    default: return R::other;
  }
}

template <typename T>
void set(CURL* c, CURLoption option, T value) {
  curl_easy_setopt(c, option, value);
}

}  // namespace

void setIdleTimeoutCapForTests(double seconds) { idleTimeoutCap.store(seconds > 0 ? seconds : 0); }

void setCaFileForTests(std::string path) {
  std::lock_guard<std::mutex> hold(caLock);
  caFile() = std::move(path);
}

namespace {

// One transfer's easy handle with everything its callbacks and its end need;
// it must stay where it is while the transfer runs.
struct Job {
  const Transfer* t = nullptr;
  CURL* curl = nullptr;
  Run run;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};
  std::string ca;
  long seconds = 30;  // the idle timeout as curl takes it
  char errorText[CURL_ERROR_SIZE] = {0};
};

// Sets every option of t on c. Throws for an address that is no http(s) one.
void prepare(Job& j, CURL* c, const Transfer& t) {
  j.t = &t;
  j.curl = c;
  Run& run = j.run;
  run.t = &t;
  run.curl = c;
  const double cap = idleTimeoutCap.load();
  run.idleTimeout = cap > 0 && cap < t.idleTimeout ? cap : t.idleTimeout;
  run.lastData = Steady::now();

  for (auto& h : t.headers) {
    curl_slist* next = curl_slist_append(j.headers.get(), h.c_str());
    if (!next) throw TransportError(TransportError::Reason::other, CURLE_OUT_OF_MEMORY, "curl_slist_append failed");
    j.headers.release();
    j.headers.reset(next);
  }
  {
    std::lock_guard<std::mutex> hold(caLock);
    j.ca = caFile();
  }
  // libcurl would guess a scheme for an address without one; such an address
  // is refused here instead, before anything is sent.
  std::string scheme = t.url.substr(0, t.url.find("://"));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
    throw TransportError(TransportError::Reason::badUrl, CURLE_UNSUPPORTED_PROTOCOL, "not an http(s) address");
  const bool secure = scheme == "https";
  j.seconds = std::max(1L, static_cast<long>(std::ceil(run.idleTimeout)));

  set(c, CURLOPT_URL, t.url.c_str());
  set(c, CURLOPT_HTTPGET, 1L);
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Only TLS protects what the manifest says, so an https request never
  // follows a redirect to plain http.
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(c, CURLOPT_FOLLOWLOCATION, 1L);
  set(c, CURLOPT_MAXREDIRS, 5L);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!j.ca.empty()) set(c, CURLOPT_CAINFO, j.ca.c_str());
  set(c, CURLOPT_CONNECTTIMEOUT, j.seconds);
  set(c, CURLOPT_TIMEOUT_MS, t.deadline > 0 ? std::max(1L, static_cast<long>(std::ceil(t.deadline * 1000))) : 0L);
  const bool lowSpeed = t.lowSpeedLimit > 0 && t.lowSpeedTime > 0;
  set(c, CURLOPT_LOW_SPEED_LIMIT, lowSpeed ? static_cast<long>(std::min<int64_t>(t.lowSpeedLimit, LONG_MAX)) : 0L);
  set(c, CURLOPT_LOW_SPEED_TIME, lowSpeed ? std::max(1L, static_cast<long>(std::ceil(t.lowSpeedTime))) : 0L);
  set(c, CURLOPT_USERAGENT, userAgent().c_str());
  set(c, CURLOPT_HTTPHEADER, j.headers.get());
  set(c, CURLOPT_WRITEFUNCTION, &onWrite);
  set(c, CURLOPT_WRITEDATA, &run);
  set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the response
  set(c, CURLOPT_HEADERFUNCTION, &onHeader);
  set(c, CURLOPT_HEADERDATA, &run);
  set(c, CURLOPT_NOPROGRESS, 0L);
  set(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(c, CURLOPT_XFERINFODATA, &run);
  set(c, CURLOPT_PREREQFUNCTION, &onPrereq);
  set(c, CURLOPT_PREREQDATA, &run);
  set(c, CURLOPT_ERRORBUFFER, j.errorText);
  set(c, CURLOPT_BUFFERSIZE, t.blockSize > 0 ? std::max(t.blockSize, 1024L) : 128L * 1024);
}

// The result of a transfer that ended with rc: its outcome, or the error a
// callback threw or the transport's.
Outcome conclude(Job& j, CURLcode rc) {
  CURL* c = j.curl;
  Run& run = j.run;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle may outlive this job; nothing in it may point into it.
  set(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  set(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  if (run.failure) std::rethrow_exception(run.failure);
  Outcome out;
  out.status = status;
  out.responded = status != 0;
  out.stopped = run.stopped;
  out.tooLong = run.tooLong;
  if (rc == CURLE_OK || (run.stopped && rc == CURLE_WRITE_ERROR) || (run.heldBack && rc == CURLE_ABORTED_BY_CALLBACK))
    return out;
  std::string detail = curl_easy_strerror(rc);
  if (j.errorText[0]) detail += std::string(": ") + j.errorText;
  if (run.idleExpired)
    throw TransportError(TransportError::Reason::timeout, CURLE_OPERATION_TIMEDOUT,
                         "no data for " + std::to_string(j.seconds) + " s");
  if (run.slowShare >= 0)
    throw TransportError(TransportError::Reason::timeout, CURLE_OPERATION_TIMEDOUT,
                         "below its share of the low-speed limit, " + std::to_string(run.slowShare) + " bytes/s");
  throw TransportError(reasonOf(rc), rc, detail);
}

}  // namespace

Outcome perform(const Transfer& t) {
  globalInit();
  CURL* c = threadHandle();
  Job j;
  prepare(j, c, t);
  CURLcode rc = CURLE_OK;
  try {
    rc = performWithTicks(c, t.onTick, j.run.stopped);
  } catch (...) {
    j.run.failure = std::current_exception();
  }
  return conclude(j, rc);
}

struct Pool::Impl {
  // How long the thread waits for a next transfer before it ends.
  static constexpr auto linger = std::chrono::milliseconds(200);

  struct Active {
    Job job;
    Done done;
    bool ended = false;
    // A plain-http transfer kept out of the multi handle until a connection
    // is free for it (see admitWaiting).
    bool waiting = false;
    bool inMulti = false;
    int64_t counted = 0;  // of its bytes received, those its connection's line has counted
  };

  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex lock;
  std::vector<std::unique_ptr<Active>> incoming;  // guarded by lock
  bool stopping = false;                          // guarded by lock
  bool running = false;  // the thread is there and will see incoming; guarded by lock
  // The thread sleeps, or is about to, in curl_multi_poll; guarded by lock.
  // Only then does a new transfer need to wake it: while it is awake it
  // looks at incoming before it sleeps again.
  bool polling = false;
  std::atomic<long> opened{0};
  std::vector<std::unique_ptr<Active>> active;  // the pool thread's own
  // Plain-http transfers in the multi handle, and those of active still
  // waiting for room there, oldest first (the pool thread's own).
  long plainInMulti = 0;
  std::deque<Active*> waiting;
  std::thread thread;

  Impl() {
    globalInit();
    multi = curl_multi_init();
    if (!multi) throw TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_multi_init failed");
    // HTTP/2 streams go on one connection (a transfer waits for the first
    // connection to learn whether the server multiplexes, rather than open
    // one of its own); HTTP/1.1 transfers beyond the bound queue inside
    // libcurl until a connection is free.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, maxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnections);
    if ((share = curl_share_init())) {
      // Only ever used on the pool's thread: no lock callbacks.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }

  // Hands a over to the thread, starting one where none runs: the thread
  // ends once it has had nothing to do for a moment, so an engine between
  // installs keeps no thread (its connections stay in the multi handle).
  void enqueue(std::unique_ptr<Active> a) {
    std::lock_guard<std::mutex> hold(lock);
    incoming.push_back(std::move(a));
    if (running) {
      if (polling) {
        polling = false;  // one wake-up is enough for all that come before the thread looks
        curl_multi_wakeup(multi);
      }
      return;
    }
    if (thread.joinable()) thread.join();  // one that has left its loop
    try {
      thread = std::thread([this] { loop(); });
    } catch (...) {
      incoming.pop_back();
      throw;
    }
    running = true;
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  // Ends a transfer: out of the multi handle, its result handed to its done.
  void finish(Active& a, CURLcode rc) {
    if (a.ended) return;
    a.ended = true;
    CURL* c = a.job.curl;
    if (a.waiting) {
      a.waiting = false;
      std::erase(waiting, &a);
    }
    if (a.inMulti) {
      a.inMulti = false;
      curl_multi_remove_handle(multi, c);
      if (plain(a)) --plainInMulti;
    }
    long connects = 0;
    if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) opened += connects;
    Outcome out;
    std::exception_ptr error;
    try {
      out = conclude(a.job, rc);
    } catch (...) {
      error = std::current_exception();
    }
    curl_easy_cleanup(c);
    a.job.curl = nullptr;
    try {
      a.done(out, error);
    } catch (...) {
      // A receiver's failure is its own; the pool goes on.
    }
  }

  static bool wanted(Active& a) { return !a.ended && stillWanted(a.job.run); }

  void admit(std::vector<std::unique_ptr<Active>>& fresh) {
    for (auto& a : fresh) {
      // Asked once more before it joins: a transfer started just as its
      // owner gave up would otherwise take a connection the ticks freed and
      // send its request in the next turn, before any tick sees it.
      if (!wanted(*a)) {
        a->job.run.stopped = true;
        active.push_back(std::move(a));
        finish(*active.back(), CURLE_WRITE_ERROR);
        continue;
      }
      active.push_back(std::move(a));
      Active& joined = *active.back();
      if (plain(joined)) {
        joined.waiting = true;
        waiting.push_back(&joined);
      } else {
        join(joined);
      }
    }
    fresh.clear();
    admitWaiting();
  }

  static bool plain(const Active& a) { return strncasecmp(a.job.t->url.c_str(), "http://", 7) == 0; }

  void join(Active& a) {
    // Joined here, on the pool's thread, like every other use of the
    // share: it has no lock callbacks, and joining counts the handle in
    // the share (leaving it, in its cleanup, counts it out), so a join on
    // a worker's thread raced the pool's cleanups, and a lost count kept
    // the share from ever being freed.
    if (share) curl_easy_setopt(a.job.curl, CURLOPT_SHARE, share);
    // Its idle clock starts now: the time it waited for a connection was
    // no silence of the server's.
    a.job.run.lastData = Steady::now();
    if (curl_multi_add_handle(multi, a.job.curl) != CURLM_OK) {
      a.job.run.failure = std::make_exception_ptr(
          TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_multi_add_handle failed"));
      finish(a, CURLE_FAILED_INIT);
      return;
    }
    a.inMulti = true;
    if (plain(a)) ++plainInMulti;
  }

  // Plain-http transfers join the multi handle only as far as there are
  // connections for them: libcurl would park the others until one is free,
  // having set each up once in vain, and set it up again then. Returns
  // whether any joined.
  bool admitWaiting() {
    bool any = false;
    while (!waiting.empty() && plainInMulti < maxConnections) {
      Active& a = *waiting.front();
      waiting.pop_front();
      a.waiting = false;
      any = true;
      // Asked again: its owner may have given up while it waited.
      if (!wanted(a)) {
        a.job.run.stopped = true;
        finish(a, CURLE_WRITE_ERROR);
        continue;
      }
      join(a);
    }
    return any;
  }

  // Whether a's request has gone out: a transfer still waiting for a
  // connection (HTTP/1.1, all of them busy) receives nothing, and rightly.
  static bool sent(const Active& a) {
    curl_off_t at = 0;
    return curl_easy_getinfo(a.job.curl, CURLINFO_PRETRANSFER_TIME_T, &at) == CURLE_OK && at > 0;
  }

  // The connection a transfer's request went out on, by its local port
  // (unique among the open connections); 0 while unknown.
  static long connectionOf(const Active& a) {
    long port = 0;
    return curl_easy_getinfo(a.job.curl, CURLINFO_LOCAL_PORT, &port) == CURLE_OK ? port : 0;
  }

  // What the low-speed limits judge: the bytes of one connection, the
  // strictest limit of its transfers, and its window (since when, from how
  // many bytes, the most connections that shared the line meanwhile).
  struct Line {
    int64_t bytes = 0;
    int64_t limit = 0;
    double seconds = 0;
    bool open = false;
    Steady::time_point since;
    int64_t from = 0;
    size_t shared = 1;
    std::vector<Active*> members;  // this turn's
    bool moved = false;            // received bytes this turn
  };
  std::map<long, Line> lines;

  // The low-speed limits are judged per connection, against its share of
  // the line: streams multiplexed on one HTTP/2 connection are served
  // largely one after another, so a stream waiting for its turn receives
  // nothing while its connection is busy, and a few HTTP/1.1 connections
  // over a slow but honest line each get a part of it; holding every
  // transfer to the whole limit failed them all, again and again. A
  // connection that stays below its share (the limit divided among the
  // connections whose requests are out) for the low-speed time ends with all
  // its transfers, so one stalled among fast ones is still found; and a
  // stream is idle only while its connection is. (The whole line this slow
  // is the owner's to judge.)
  void checkPaces(Steady::time_point now) {
    for (auto& [key, line] : lines) {
      line.members.clear();
      line.moved = false;
      line.limit = 0;
      line.seconds = 0;
    }
    long own = -1;  // a transfer whose connection is not known is a line of its own
    for (auto& a : active) {
      const Transfer& t = *a->job.t;
      if (a->ended || !a->inMulti || t.lowSpeedLimit <= 0 || t.lowSpeedTime <= 0 || !sent(*a)) continue;
      const long port = connectionOf(*a);
      Line& line = lines[port > 0 ? port : own--];
      line.members.push_back(a.get());
      const int64_t moved = a->job.run.received - a->counted;
      a->counted = a->job.run.received;
      line.bytes += moved;
      line.moved = line.moved || moved > 0;
      line.limit = std::max(line.limit, t.lowSpeedLimit);
      line.seconds = std::max(line.seconds, t.lowSpeedTime);
    }
    std::erase_if(lines, [](const auto& kv) { return kv.second.members.empty(); });
    const size_t sharing = std::max<size_t>(1, lines.size());
    for (auto& [key, line] : lines) {
      if (!line.open) {
        line.open = true;
        line.since = now;
        line.from = line.bytes;
        line.shared = sharing;
      }
      line.shared = std::max(line.shared, sharing);
      if (line.moved)
        for (Active* a : line.members) a->job.run.lastData = now;
      const double share = static_cast<double>(line.limit) / static_cast<double>(line.shared);
      if (static_cast<double>(line.bytes - line.from) >= share * line.seconds) {
        line.since = now;  // the window had its bytes: it starts again
        line.from = line.bytes;
        line.shared = sharing;
      } else if (now - line.since >= std::chrono::duration<double>(line.seconds)) {
        for (Active* a : line.members) {
          a->job.run.slowShare = static_cast<int64_t>(share);
          finish(*a, CURLE_OPERATION_TIMEDOUT);
        }
        line.open = false;
      }
    }
  }

  void loop() {
    const int tickMs = static_cast<int>(tickInterval * 1000);
    auto lastTicks = Steady::now();
    auto busy = Steady::now();  // when a transfer last ran
    std::vector<std::unique_ptr<Active>> fresh;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        fresh.swap(incoming);
        stop = stopping;
        if (!stop && fresh.empty() && active.empty() && Steady::now() - busy >= linger) {
          running = false;
          return;
        }
      }
      if (!fresh.empty() || !active.empty()) busy = Steady::now();
      admit(fresh);
      if (stop) {
        for (auto& a : active) {
          a->job.run.stopped = true;
          finish(*a, CURLE_ABORTED_BY_CALLBACK);
        }
        active.clear();
        return;
      }
      // Transfers that ended make room for waiting ones, which then send
      // their requests in the same turn.
      for (bool again = true; again;) {
        int still = 0;
        if (curl_multi_perform(multi, &still) != CURLM_OK) {
          for (auto& a : active) finish(*a, CURLE_OUT_OF_MEMORY);
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg != CURLMSG_DONE) continue;
          Active* a = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&a));
          const CURLcode rc = msg->data.result;
          if (a) finish(*a, rc);  // msg is invalid from here on
        }
        again = admitWaiting();
      }
      // Ticks between turns, never inside a callback; each transfer at least
      // every tickInterval.
      const auto now = Steady::now();
      if (now - lastTicks >= std::chrono::milliseconds(tickMs / 5)) {
        lastTicks = now;
        for (auto& a : active) {
          if (a->ended || a->job.run.stopped || wanted(*a)) continue;
          a->job.run.stopped = true;
          finish(*a, CURLE_WRITE_ERROR);
        }
        checkPaces(now);
      }
      admitWaiting();
      std::erase_if(active, [](const std::unique_ptr<Active>& a) { return a->ended; });
      {
        std::lock_guard<std::mutex> hold(lock);
        if (!incoming.empty() || stopping) continue;
        polling = true;
      }
      // While nothing runs the thread sleeps until a transfer is started,
      // or until it is time to end.
      const int idleMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(linger).count());
      curl_multi_poll(multi, nullptr, 0, active.empty() ? idleMs : tickMs / 5, nullptr);
      std::lock_guard<std::mutex> hold(lock);
      polling = false;
    }
  }
};

Pool::Pool() : impl_(std::make_unique<Impl>()) {}
Pool::~Pool() = default;

long Pool::connectionsOpened() const { return impl_->opened.load(); }

void Pool::start(const Transfer& t, Done done) {
  auto a = std::make_unique<Impl::Active>();
  a->done = std::move(done);
  CURL* c = curl_easy_init();
  if (!c) throw TransportError(TransportError::Reason::other, CURLE_FAILED_INIT, "curl_easy_init failed");
  try {
    prepare(a->job, c, t);
  } catch (...) {
    curl_easy_cleanup(c);
    a->done(Outcome{}, std::current_exception());
    return;
  }
  set(c, CURLOPT_PRIVATE, static_cast<void*>(a.get()));
  // The pool judges the low speed itself, from what the link's other
  // transfers leave this one.
  set(c, CURLOPT_LOW_SPEED_LIMIT, 0L);
  set(c, CURLOPT_LOW_SPEED_TIME, 0L);
  // HTTP/2 comes only with TLS (ALPN), where a transfer learns at the
  // handshake whether it may join a connection already there. Over plain
  // http, waiting like that would hold every transfer behind the first one
  // until it ends (libcurl looks at waiting transfers again only then), and a
  // stalled first transfer would stall them all.
  if (strncasecmp(t.url.c_str(), "https://", 8) == 0) {
    set(c, CURLOPT_PIPEWAIT, 1L);
    set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else {
    set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  impl_->enqueue(std::move(a));
}

Outcome Pool::perform(const Transfer& t) {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  Outcome result;
  std::exception_ptr failure;
  start(t, [&](const Outcome& out, std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(m);
    result = out;
    failure = error;
    ended = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [&] { return ended; });
  if (failure) std::rethrow_exception(failure);
  return result;
}

namespace {

// Walks s as UTF-8: keep(i, n) for each well-formed sequence of n bytes at i,
// replace() for each maximal invalid subsequence.
template <typename Keep, typename Replace>
void walkUtf8(std::string_view s, Keep keep, Replace replace) {
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      size_t run = i + 1;
      while (run < n && byte(run) < 0x80) ++run;
      keep(i, run - i);
      i = run;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      replace();
      ++i;
      continue;
    }
    // The maximal prefix of a well-formed sequence is replaced as one unit.
    size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = byte(i + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      keep(i, len);
    } else {
      replace();
    }
    i += k;
  }
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

size_t decodedUtf8Size(std::string_view s) {
  size_t size = 0;
  walkUtf8(s, [&](size_t, size_t n) { size += n; }, [&] { size += replacement.size(); });
  return size;
}

std::string decodeUtf8Lossy(std::string_view s) {
  // Sized first: each bad byte may become three, and a text grown by
  // doubling to three times a huge body would need far more on the way.
  std::string out;
  out.reserve(decodedUtf8Size(s));
  walkUtf8(s, [&](size_t i, size_t n) { out.append(s.substr(i, n)); }, [&] { out.append(replacement); });
  return out;
}

}  // namespace http

std::string Engine::withTimestamp(const std::string& url, Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "t=" + std::to_string(ms);
}

namespace {
// A body up to this size that was not announced is moved into a string of
// its own size once it is in (copying it costs little at that size).
constexpr size_t smallBody = size_t{16} << 20;
}  // namespace

std::string Engine::getBytes(const std::string& url, double timeout, double deadline) {
  http::Transfer t;
  t.url = withTimestamp(url, Clock::now());
  t.idleTimeout = timeout;
  t.deadline = deadline;
  t.maxBody = maxManifestBytes;
  std::string body;
  // Room for the whole body at once, so that it never exists twice while it
  // grows: the announced length, or else the most a manifest may be (only
  // the pages the body fills are ever backed by memory).
  bool announced = false;
  t.onLength = [&](long status, int64_t length) {
    if (status != 200) return;
    announced = length >= 0 && length <= maxManifestBytes;
    body.reserve(static_cast<size_t>(announced ? length : maxManifestBytes));
  };
  t.onBody = [&](long status, std::string_view block) {
    if (status != 200) return false;  // the body of a refused answer is not wanted
    body.append(block);
    return true;
  };
  const http::Outcome out = http::perform(t);
  if (out.status != 200) throw LauncherError::http(out.status);
  if (out.tooLong) throw LauncherError::badManifest();
  // A small body gives back the room it did not need; a large one keeps it
  // rather than exist twice.
  if (!announced && body.size() <= smallBody) body.shrink_to_fit();
  return body;
}

std::string Engine::decodeText(std::string bytes) {
  if (validUtf8(bytes)) return bytes;  // nothing to replace: no second copy of a huge text
  // Replacement characters make a text longer than its bytes; past the
  // manifest cap it is refused as a body past it is.
  if (http::decodedUtf8Size(bytes) > static_cast<size_t>(maxManifestBytes)) throw LauncherError::badManifest();
  return http::decodeUtf8Lossy(bytes);
}

std::string Engine::getText(const std::string& url, double timeout, double deadline) {
  return decodeText(getBytes(url, timeout, deadline));
}

std::shared_ptr<Manifest> Engine::fetchManifest() {
  std::string bytes = getBytes(joinPath(server_, layout::manifestFile), 10, manifestDeadline);
  // With release keys built in, nothing of an unsigned, old or expired
  // manifest is read, let alone acted on: the signature is checked over the
  // bytes as served, before anything decodes them.
  if (const auto keys = releaseKeys(); !keys.empty()) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // The record is consulted whether or not installed.txt and the state
    // are there, and made durable before anything of the release is used.
    const auto recorded = recordedFloor();
    const ReleaseFloor floor = releaseFloor(recorded);
    try {
      recordFloor(verifyRelease(bytes, keys, releaseChannel(), floor, now), recorded);
    } catch (const LauncherError& e) {
      // installed.txt holds the text as decoded, so a release whose served
      // bytes are not all UTF-8 is recorded with replacement characters and
      // its digest there is not the one it was signed with. Signed, current
      // and of this channel (all checked before a rollback is named), it is
      // the installed release again when it decodes to that very text. A
      // record of that number knows the bytes themselves: no second chance.
      if (e.kind() != LauncherError::Kind::rollback || sequenceOf(bytes) != floor.sequence || validUtf8(bytes) ||
          (recorded && recorded->sequence == floor.sequence))
        throw;
      const auto block = readSignature(bytes);
      const VerifiedRelease seen{block->sequence, block->expiry,
                                 signedMessage(std::string_view(bytes).substr(0, block->signedBytes))};
      std::string text = decodeText(std::move(bytes));
      bool same = false;
      bestEffort([&] { same = fm->holds(installedPath(), text); });
      if (!same) throw;
      recordFloor(seen, recorded);
      return parseShared(std::move(text));
    }
  }
  return parseShared(decodeText(std::move(bytes)));
}

}  // namespace zv
