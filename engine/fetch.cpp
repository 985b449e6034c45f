// Object addresses and the chunk fetch with its retries.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "engine/codec.h"
#include "engine/engine.h"
#include "engine/range_download.h"

namespace zv {

namespace {

constexpr int attempts = 6;
constexpr double longestPause = 15;  // seconds
// Memory set aside up front for a download's bytes; a larger object grows
// the buffer as it arrives (the size in the manifest is only a claim).
constexpr int64_t keepReserve = int64_t{64} << 20;
// The receive buffer of a small object's transfer: one 16 KiB object and
// its headers in one read.
constexpr long smallBlock = 32L << 10;

// The pause after failed attempt n (from 0): 1, 2, 4, 8, 15, 15 seconds.
double pauseAfter(int n) { return std::min(static_cast<double>(1 << n), longestPause); }

int64_t sizeOrZero(Engine& engine, const std::string& path) {
  auto st = engine.stat(path);
  return st ? st->size : 0;
}

void removeQuietly(FileSystem& fm, const std::string& path) {
  try {
    fm.remove(path);
  } catch (...) {
    // A file that cannot be deleted is found again, and dealt with, by the next attempt.
  }
}

// The bytes of a fresh download, kept as they are written to the partial
// file. For an object stored as it is, they are hashed as they are written:
// the download's bytes reach the disk from the worker's thread while the
// transfer pool's thread receives the next ones, so the digest is ready
// almost as soon as the last byte is.
class KeptObject final : public RangeDownload::Sink {
 public:
  KeptObject(int64_t stored, bool digestAsItArrives) : hashing_(digestAsItArrives) {
    bytes_.reserve(static_cast<size_t>(std::clamp<int64_t>(stored, 0, keepReserve)));
  }

  void restart() override {
    bytes_.clear();
    digest_.reset();
  }

  void append(std::string_view block) override {
    bytes_.append(block);
    if (!hashing_) return;
    try {
      digest_.update(block);
    } catch (...) {
      hashing_ = false;  // the digest is taken after the download instead
    }
  }

  // The bytes; `digest` is set when all of them were hashed.
  std::string take(std::optional<std::string>& digest) {
    if (hashing_) digest = digest_.hex();
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  Engine::Digest digest_;
  bool hashing_;
};

}  // namespace

size_t Engine::batchObjectsHere() const {
  return strncasecmp(server_.c_str(), "https://", 8) == 0 ? multiplexedBatchObjects : batchObjects;
}

std::string Engine::objectURL(const ChunkRef& ref) const {
  return joinPath(server_, layout::objectName(ref.hash, ref.codec));
}

std::string Engine::fetch(const ChunkRef& ref, int64_t length, int64_t total, Cancel& cancel) {
  return fetchFrom(ref, length, total, cancel, 0);
}

void Engine::attemptFailed(const ChunkRef& ref, int n, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log("object " + std::string(ref.hash) + " attempt " + std::to_string(n) + ": " + errorMessage(e));
    // Our own disk refusing the partial file ends the apply now: the
    // player is told at once instead of after 45 s of pauses.
    if (auto* fe = dynamic_cast<const FileError*>(&e); fe && fe->lasting()) throw;
  }
  // So does a server too slow to update from, whatever this attempt ended with.
  if (auto slow = pace.verdict()) std::rethrow_exception(slow);
}

namespace {

// How many bytes of the partial file the attempt resumes from. Only a file of
// ours may stand at its name; anything else (a link, a folder) goes, and so
// does a file longer than the object, each with what it was counted as.
int64_t resumable(Engine& e, const ChunkRef& ref, const std::string& part, int64_t total, bool countedWhole) {
  if (auto info = e.fm->lstat(part); info && info->type != FileInfo::Type::file) {
    e.fm->removeAll(part);
    e.addDownloaded(-Engine::countedPart(info->size, ref.stored), total);
  }
  int64_t have = sizeOrZero(e, part);
  if (have > ref.stored) {
    // Taken back as much as it was counted: found so before this fetch wrote
    // to it, it was counted as resumed for no more than the object's size;
    // grown so by a transfer here, for every byte.
    e.addDownloaded(-(countedWhole ? have : Engine::countedPart(have, ref.stored)), total);
    removeQuietly(*e.fm, part);
    have = 0;
  }
  return have;
}

// The object's stored bytes, downloaded onto the partial file from `have`
// on where it is not complete yet; `digest` set when they were hashed as
// they arrived.
std::string storedBytes(Engine& e, const ChunkRef& ref, const std::string& part, int64_t have, int64_t total,
                        Cancel& cancel, std::optional<std::string>& digest) {
  std::string stored;
  bool kept = false;
  if (have < ref.stored) {
    // A fresh download keeps what it writes: the bytes are then verified
    // without reading the file back.
    std::optional<KeptObject> keep;
    RangeDownload download(e.objectURL(ref), part, have, e, total, cancel, ref.stored);
    if (have == 0) {
      keep.emplace(ref.stored, ref.codec == Codec::plain);
      download.keepCopy(&*keep);
    }
    download.run();
    if (sizeOrZero(e, part) != ref.stored) throw LauncherError::short_(ref.hash);
    if (keep) {
      stored = keep->take(digest);
      kept = static_cast<int64_t>(stored.size()) == ref.stored;
    }
  }
  if (!kept) {
    digest.reset();
    stored = e.fm->readAll(part);
  }
  return stored;
}

// The plain chunk of a complete object. One that is not what it should be
// goes, with what it was counted as, so that the next attempt fetches it
// afresh: kept, it would fail the same way on every attempt and every later
// run.
std::string verifiedChunk(Engine& e, const ChunkRef& ref, std::string stored, const std::optional<std::string>& digest,
                          int64_t length, const std::string& part, int64_t total) {
  const auto storedSize = static_cast<int64_t>(stored.size());
  auto discard = [&] {
    e.addDownloaded(-storedSize, total);
    removeQuietly(*e.fm, part);
  };
  std::string plain;
  try {
    plain = decodeObject(ref.codec, std::move(stored), length >= 0 ? static_cast<size_t>(length) : 0);
  } catch (const LauncherError&) {  // not an object of its codec
    discard();
    throw;
  } catch (const InflateError&) {
    discard();
    throw;
  }
  if (static_cast<int64_t>(plain.size()) == length && (digest ? *digest : Engine::sha256(plain)) == ref.hash)
    return plain;
  discard();
  throw LauncherError::checksum(ref.hash);
}

}  // namespace

std::string Engine::fetchFrom(const ChunkRef& ref, int64_t length, int64_t total, Cancel& cancel, int first) {
  // The hash names a file and a URL: anything but a digest is refused before
  // it can reach either, and retrying would not change it.
  if (!validHash(ref.hash)) throw LauncherError::checksum(ref.hash);
  const std::string part = joinPath(partsDir(), ref.hash);
  std::exception_ptr error = std::make_exception_ptr(LauncherError::short_(ref.hash));
  // A partial file left by an earlier attempt here (a batch's first one)
  // was counted for every byte it holds.
  bool partCountedWhole = first > 0;
  for (int n = first; n < attempts; ++n) {
    if (cancel.isSet()) throw CancellationError();
    if (auto slow = pace.verdict()) std::rethrow_exception(slow);
    try {
      const int64_t have = resumable(*this, ref, part, total, partCountedWhole);
      partCountedWhole = true;
      // No object is shorter than nothing: a negative size can never be met.
      if (ref.stored < 0) throw LauncherError::short_(ref.hash);
      std::optional<std::string> digest;  // of the kept bytes, taken while they arrived
      std::string stored = storedBytes(*this, ref, part, have, total, cancel, digest);
      return verifiedChunk(*this, ref, std::move(stored), digest, length, part, total);
    } catch (const CancellationError&) {
      throw CancellationError();
    } catch (const std::exception&) {
      error = std::current_exception();
      attemptFailed(ref, n, error);
      sleep(pauseAfter(n));
    }
  }
  std::rethrow_exception(error);
}

namespace {

// One object of a batch: its transfer, what arrived, how it ended. The
// transfer pool's thread writes it until the transfer's end, the batch's
// caller reads it after.
struct Small {
  const Engine::Wanted* want = nullptr;
  std::string url;
  http::Transfer transfer;
  std::string body;
  bool responded = false;
  bool refused = false;  // a status other than 200 or 206 (error holds it)
  bool started = false;  // its transfer runs on the pool (not refused at once)
  http::Outcome out;
  std::exception_ptr error;
};

}  // namespace

// One batch of fetchSmall: its objects' transfers on the pool, then each
// object handled on the caller's thread as its transfer ends (its place
// taken at once by the next one `more` gives), then the further attempts of
// those that failed.
class SmallBatch {
 public:
  using Got = std::function<void(size_t, std::string&, bool)>;
  SmallBatch(Engine& engine, const std::vector<Engine::Wanted>& objects, int64_t total, Cancel& cancel,
             const Got& got, const Engine::More& more)
      : e_(engine), objects_(objects.begin(), objects.end()), total_(total), cancel_(cancel), got_(got),
        more_(more) {}

  void run() {
    if (cancel_.isSet()) throw CancellationError();
    startAll();
    handleAll();
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_ || cancel_.isSet()) throw CancellationError();
    for (size_t i : retry_) {
      const Engine::Wanted& w = *smalls_[i].want;
      if (Engine::validHash(w.ref.hash) && w.ref.stored >= 0) e_.sleep(pauseAfter(0));
      std::string plain = e_.fetchFrom(w.ref, w.length, total_, cancel_, 1);
      got_(i, plain, true);
    }
  }

 private:
  Engine& e_;
  // Deques: a transfer refers to its object and its Small, which must stay
  // where they are while more are added behind them.
  std::deque<Engine::Wanted> objects_;
  const int64_t total_;
  Cancel& cancel_;
  const Got& got_;
  const Engine::More& more_;
  std::deque<Small> smalls_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<size_t> ended_;  // indices in the order their transfers ended; guarded by lock_
  std::atomic<bool> stop_{false};  // the caller gave up: transfers still running end
  size_t launched_ = 0;  // transfers started and objects refused at once; each ends up in ended_
  size_t inFlight_ = 0;
  int64_t inFlightBytes_ = 0;
  std::exception_ptr failure_;
  std::vector<size_t> retry_;  // what failed waits for its next attempt
  bool cancelled_ = false;

  static bool respond(Small& s, long status) {
    s.responded = true;
    if (status == 200 || status == 206) return true;
    s.refused = true;
    s.error = std::make_exception_ptr(LauncherError::http(status));
    return false;
  }

  void startAll() {
    for (size_t i = 0; i < objects_.size() && !failure_; ++i) start(i);
  }

  void start(size_t i) {
    Small& s = smalls_.emplace_back();
    s.want = &objects_[i];
    const ChunkRef& ref = s.want->ref;
    if (!Engine::validHash(ref.hash) || ref.stored < 0) {
      // Left to fetch, which refuses them as it refuses any such object.
      s.error = std::make_exception_ptr(LauncherError::checksum(ref.hash));
      std::lock_guard<std::mutex> hold(lock_);
      ended_.push_back(i);
      ++launched_;
      return;
    }
    prepare(s);
    try {
      // The pool's thread holds the object by its address: the deque may
      // grow on this thread meanwhile.
      e_.startObject(s.transfer, [this, i, sp = &s](const http::Outcome& out, std::exception_ptr error) {
        Small& done = *sp;
        done.out = out;
        if (error && !done.error) done.error = error;
        if (!done.error && !done.responded && out.responded) respond(done, out.status);
        std::lock_guard<std::mutex> hold(lock_);
        ended_.push_back(i);
        wake_.notify_one();
      });
      s.started = true;
      ++launched_;
      ++inFlight_;
      inFlightBytes_ += ref.stored;
    } catch (...) {
      failure_ = std::current_exception();
      stop_ = true;
    }
  }

  // An object that ended makes room for the next one the caller has, at
  // once, before it is verified and placed, until one has failed: its next
  // attempt is not to wait behind new ones.
  void refill(const Small& ended) {
    if (ended.started) {
      --inFlight_;
      inFlightBytes_ -= ended.want->ref.stored;
    }
    for (Engine::Wanted next; more_ && !ended.error && !failure_ && !stop_ && !cancelled_ && retry_.empty() &&
                              !cancel_.isSet() && more_(next, inFlight_, inFlightBytes_);) {
      objects_.push_back(next);
      start(objects_.size() - 1);
    }
  }

  void prepare(Small& s) {
    http::Transfer& t = s.transfer;
    t.url = e_.objectURL(s.want->ref);
    t.idleTimeout = 30;
    t.lowSpeedLimit = e_.objectLowSpeedLimit();
    t.lowSpeedTime = e_.lowSpeedTime;
    t.headers.push_back("Accept-Encoding: identity");
    // A small object needs no large receive buffer (libcurl's is one
    // allocation per transfer).
    t.blockSize = e_.rateLimit ? e_.rateLimit->blockSize() : smallBlock;
    s.body.reserve(static_cast<size_t>(s.want->ref.stored));
    t.onResponse = [&s](long status) { return respond(s, status); };
    t.onTick = [this, &s] {
      if (cancel_.isSet()) s.error = std::make_exception_ptr(CancellationError());
      return !cancel_.isSet() && !stop_.load();
    };
    t.onBody = [this, &s](long status, std::string_view block) { return receive(s, status, block); };
  }

  bool receive(Small& s, long status, std::string_view block) {
    if (!s.responded && !respond(s, status)) return false;
    if (cancel_.isSet()) {
      s.error = std::make_exception_ptr(CancellationError());
      return false;
    }
    if (stop_.load()) return false;
    // One byte past the object is enough to know it is too long.
    const int64_t stored = s.want->ref.stored;
    const int64_t room = std::max<int64_t>(0, stored + 1 - static_cast<int64_t>(s.body.size()));
    const bool full = static_cast<int64_t>(block.size()) > room;
    if (full) block = block.substr(0, static_cast<size_t>(room));
    s.body.append(block);
    e_.addDownloaded(static_cast<int64_t>(block.size()), total_);
    if (e_.rateLimit && !e_.rateLimit->take(static_cast<int64_t>(block.size()), cancel_)) {
      s.error = std::make_exception_ptr(CancellationError());
      return false;
    }
    return !full;
  }

  // Each object as its transfer ends.
  void handleAll() {
    size_t handled = 0;
    std::unique_lock<std::mutex> hold(lock_);
    while (handled < launched_) {
      wake_.wait(hold, [&] { return handled < ended_.size(); });
      const size_t i = ended_[handled++];
      hold.unlock();
      refill(smalls_[i]);
      handle(i);
      hold.lock();
    }
  }

  void handle(size_t i) {
    Small& s = smalls_[i];
    const ChunkRef& ref = s.want->ref;
    try {
      if (s.error) std::rethrow_exception(s.error);
      if (failure_) throw CancellationError();  // given up: not placed, but kept
      std::string plain = verified(s);
      try {
        got_(i, plain, false);
      } catch (...) {
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
    } catch (const CancellationError&) {
      cancelled_ = true;
      keepPartial(s);
    } catch (const std::exception&) {
      if (!Engine::validHash(ref.hash) || ref.stored < 0) {
        retry_.push_back(i);  // fetch refuses it
      } else {
        keepPartial(s);
        try {
          e_.attemptFailed(ref, 0, std::current_exception());
          retry_.push_back(i);
        } catch (...) {
          if (!failure_) failure_ = std::current_exception();
          stop_ = true;
        }
      }
    }
  }

  // The plain bytes of an object that arrived whole; what is not its chunk
  // is dropped, with what it was counted as.
  std::string verified(Small& s) {
    const ChunkRef& ref = s.want->ref;
    const int64_t storedBytes = static_cast<int64_t>(s.body.size());
    if (storedBytes != ref.stored) throw LauncherError::short_(ref.hash);
    auto discard = [&] {
      e_.addDownloaded(-storedBytes, total_);
      s.body.clear();
    };
    std::string plain;
    try {
      plain = decodeObject(ref.codec, std::move(s.body), s.want->length >= 0 ? static_cast<size_t>(s.want->length) : 0);
    } catch (const LauncherError&) {
      discard();
      throw;
    } catch (const InflateError&) {
      discard();
      throw;
    }
    if (static_cast<int64_t>(plain.size()) != s.want->length || Engine::sha256(plain) != ref.hash) {
      discard();
      throw LauncherError::checksum(ref.hash);
    }
    return plain;
  }

  // What arrived of an object that failed becomes its partial file, as it
  // would have been, so that its next attempt (or run) resumes from there.
  void keepPartial(Small& s) {
    if (s.body.empty() || s.refused) return;
    try {
      e_.fm->writeAll(joinPath(e_.partsDir(), s.want->ref.hash), s.body);
    } catch (...) {
      e_.addDownloaded(-static_cast<int64_t>(s.body.size()), total_);  // starts from nothing again
    }
  }
};

void Engine::fetchSmall(const std::vector<Wanted>& objects, int64_t total, Cancel& cancel,
                        const std::function<void(size_t, std::string&, bool)>& got, const More& more) {
  SmallBatch(*this, objects, total, cancel, got, more).run();
}

}  // namespace zv
