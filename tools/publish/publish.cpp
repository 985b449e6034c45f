// The publishing pipeline: readers stream files in chunks into a bounded pool
// of buffers, workers hash, compress and store each distinct chunk once, and
// the manifest is assembled in build order at the end, so the result does not
// depend on how many threads ran.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "engine/codec.h"
#include "engine/errors.h"
#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/hash.h"
#include "engine/manifest.h"
#include "engine/platform/platform.h"
#include "tools/publish/diff.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/publish.h"
#include "tools/publish/scan.h"
#include "tools/publish/sequence.h"
#include "tools/publish/signing.h"

namespace zv::publish {

namespace {

// At most `count` equal buffers, made on first need. Two pools (chunks read,
// chunks compressed) share one budget: the bound on chunk memory in flight.
class BufferPool {
 public:
  BufferPool(size_t count, size_t size) : count_(count), size_(size) {}
  // nullptr once the run is aborted.
  unsigned char* acquire(const std::atomic<bool>& aborted) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !free_.empty() || owned_.size() < count_ || aborted.load(); });
    if (aborted.load()) return nullptr;
    if (free_.empty()) {
      // Not zero-filled: every byte handed out is overwritten by a read first.
      owned_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size_));
      return owned_.back().get();
    }
    unsigned char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void release(unsigned char* b) {
    {
      std::lock_guard<std::mutex> g(m_);
      free_.push_back(b);
    }
    cv_.notify_one();
  }
  void wakeAll() {
    { std::lock_guard<std::mutex> g(m_); }
    cv_.notify_all();
  }

 private:
  size_t count_;
  size_t size_;
  std::vector<std::unique_ptr<unsigned char[]>> owned_;
  std::vector<unsigned char*> free_;
  std::mutex m_;
  std::condition_variable cv_;
};

struct Job {
  size_t slot = 0;  // global chunk index in build order
  unsigned char* buf = nullptr;
  size_t len = 0;
};

struct Stored {
  int64_t stored = 0;
  Codec codec = Codec::plain;
};

[[noreturn]] void failErrno(const std::string& op, const std::string& rel, int code) {
  throw PublishError("cannot " + op + " " + printable(rel) + ": " + std::strerror(code));
}

[[noreturn]] void changed(const std::string& rel) {
  throw PublishError("file changed while publishing: " + printable(rel));
}

// The folder a path names once links are resolved, also when its last parts
// do not exist yet.
std::string resolved(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  auto r = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal().string();
  std::string out = r.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool inside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string prefix = outer == "/" ? "/" : outer + "/";
  return inner.starts_with(prefix);
}

// The manifest's header fields from the settings, with no files yet.
Manifest draftOf(const Settings& s) {
  Manifest m;
  m.version = s.version;
  m.title = s.title;
  m.run = s.run;
  m.chunk = s.chunk;
  return m;
}

FileEntry& addFile(Manifest& m, bool exec, int64_t size, std::string_view hash, std::string_view path) {
  return m.add(path, size, hash, exec);
}

std::shared_ptr<Manifest> tryParse(const std::string& text) {
  try {
    return Manifest::parse(text);
  } catch (const LauncherError&) {
    return nullptr;
  }
}

// The launcher reads manifests with its own grammar (user-perceived
// characters, so a name starting with a combining mark glues onto the space
// before it). Rather than second-guess that grammar, write a draft manifest
// with the real names and check that the parser reads back exactly them.
// The real manifest differs from the draft only in digits, so it reads back
// as written too.
void checkNamesSurviveParsing(const Settings& s, const std::vector<BuildFile>& files) {
  const std::string zero(64, '0');
  Manifest draft = draftOf(s);
  for (const auto& f : files) addFile(draft, f.exec, f.size, zero, f.path);
  auto same = [&](const Manifest& m, size_t from, size_t count) {
    if (m.version != s.version || m.title != s.title || m.run != s.run || m.chunk != s.chunk) return false;
    if (m.files.size() != count) return false;
    for (size_t i = 0; i < count; ++i) {
      const auto& e = *m.files[i];
      const auto& f = files[from + i];
      if (e.path != f.path || e.size != f.size || e.exec != f.exec || e.hash != zero) return false;
    }
    return true;
  };
  if (auto m = tryParse(draft.write()); m && same(*m, 0, files.size())) return;
  // Find the culprit for a useful message.
  Manifest lone = draftOf(s);
  addFile(lone, false, 0, zero, "x");
  auto m = tryParse(lone.write());
  if (!m || m->version != s.version) throw PublishError("--version value does not survive the manifest format");
  if (m->title != s.title) throw PublishError("--title value does not survive the manifest format");
  if (m->run != s.run) throw PublishError("--run value does not survive the manifest format");
  for (size_t i = 0; i < files.size(); ++i) {
    Manifest one = draftOf(s);
    addFile(one, files[i].exec, files[i].size, zero, files[i].path);
    auto mi = tryParse(one.write());
    if (!mi || !same(*mi, i, 1)) {
      throw PublishError("file name does not survive the manifest format: " + printable(files[i].path));
    }
  }
  throw PublishError("the manifest for this build does not read back as written");
}

// Objects a previous publish recorded, so unchanged chunks need no compression
// to learn their stored form. Only trusted where the object is present with
// the recorded size.
std::unordered_map<std::string, Stored> previousObjects(const std::optional<std::string>& text) {
  std::unordered_map<std::string, Stored> known;
  if (!text) return known;
  auto m = tryParse(*text);
  if (!m) return known;
  for (const auto& f : m->files) {
    for (const auto& c : f->chunks) {
      if (validHash(c.hash) && c.stored >= 0) known.emplace(c.hash, Stored{c.stored, c.codec});
    }
  }
  return known;
}

class Pipeline {
 public:
  // Without `out` (a dry run) nothing is written: objects OUT lacks are only
  // counted.
  Pipeline(const Settings& s, const std::vector<BuildFile>& files, int buildFd, OutTree* out,
           std::unordered_map<std::string, Stored> known)
      : s_(s), files_(files), buildFd_(buildFd), out_(out), known_(std::move(known)) {
    firstSlot_.resize(files.size() + 1);
    size_t slots = 0;
    int64_t largest = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      firstSlot_[i] = slots;
      slots += static_cast<size_t>((files[i].size + s.chunk - 1) / s.chunk);
      total_ += files[i].size;
      largest = std::max(largest, files[i].size);
    }
    firstSlot_[files.size()] = slots;
    chunkHash_.resize(slots);
    fileHash_.resize(files.size());
    bufSize_ = static_cast<size_t>(std::max<int64_t>(1, std::min(largest, s.chunk)));
  }

  int64_t total() const { return total_; }

  void run(const ProgressFn& progress, const std::atomic<bool>* stop) {
    const int jobs = s_.jobs;
    int nonEmpty = 0;
    for (const auto& f : files_) nonEmpty += f.size > 0 ? 1 : 0;
    const int readers = std::max(1, std::min({jobs / 4, 4, nonEmpty}));
    // Enough buffers that workers rarely wait for a reader, and one output
    // buffer per compressing worker, within a fixed budget: with huge chunks
    // fewer workers compress at once rather than memory growing with --jobs.
    const size_t budget = (size_t{1} << 30) / bufSize_;
    const size_t compressing = std::max<size_t>(1, std::min<size_t>(jobs, budget / 2));
    const size_t count = std::max<size_t>(2, std::min<size_t>(2 * jobs + readers, budget - std::min(budget, compressing)));
    pool_ = std::make_unique<BufferPool>(count, bufSize_);
    packedPool_ = std::make_unique<BufferPool>(compressing, codecRow(packCodec).encoder()->bound(bufSize_));

    std::vector<std::thread> threads;
    readersLeft_ = readers;
    for (int i = 0; i < readers; ++i) threads.emplace_back([this] { guarded([this] { readLoop(); }, true); });
    for (int i = 0; i < jobs; ++i) threads.emplace_back([this] { guarded([this] { workLoop(); }, false); });

    const auto tick = std::chrono::milliseconds(100);
    {
      std::unique_lock<std::mutex> g(doneLock_);
      const size_t all = threads.size();
      while (finished_ < all) {
        doneCv_.wait_for(g, tick, [&] { return finished_ == all; });
        if (stop && stop->load() && !aborted_.load()) {
          g.unlock();
          fail(std::make_exception_ptr(PublishError("interrupted; the served build is unchanged")));
          g.lock();
        }
        if (progress && finished_ < all) {
          g.unlock();
          progress(done_.load(), total_);
          g.lock();
        }
      }
    }
    for (auto& t : threads) t.join();
    if (error_) std::rethrow_exception(error_);
    if (progress) progress(done_.load(), total_);
  }

  // After run(): the manifest text and the figures.
  std::string manifest(Report& r) const {
    int64_t packed = 0;
    for (const auto& [hash, st] : objects_) packed += st.stored;
    r.objects = static_cast<int64_t>(objects_.size());
    r.packed = packed;
    r.files = static_cast<int64_t>(files_.size());
    r.size = total_;
    r.newObjects = newObjects_;
    r.newBytes = newBytes_;

    Manifest m = draftOf(s_);
    m.size = total_;
    m.packed = packed;
    for (size_t i = 0; i < files_.size(); ++i) {
      const auto& f = files_[i];
      auto& chunks = addFile(m, f.exec, f.size, fileHash(i), f.path).chunks;
      for (size_t c = firstSlot_[i]; c < firstSlot_[i + 1]; ++c) {
        const std::string h = hex(chunkHash_[c]);
        const Stored& st = objects_.at(h);
        chunks.push_back(ChunkRef{m.keep(h), st.stored, st.codec});
      }
    }
    return m.write();
  }

 private:
  std::string fileHash(size_t i) const {
    const size_t first = firstSlot_[i], end = firstSlot_[i + 1];
    if (end == first) return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // no bytes
    if (end - first == 1) return hex(chunkHash_[first]);  // one chunk: the chunk is the file
    return hex(fileHash_[i]);
  }

  template <class F>
  void guarded(F body, bool reader) {
    try {
      body();
    } catch (...) {
      fail(std::current_exception());
    }
    if (reader) {
      std::lock_guard<std::mutex> g(queueLock_);
      --readersLeft_;
      queueCv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> g(doneLock_);
      ++finished_;
    }
    doneCv_.notify_all();
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> g(errorLock_);
      if (!error_) error_ = e;
      aborted_ = true;
    }
    {
      std::lock_guard<std::mutex> g(queueLock_);
      queueCv_.notify_all();
    }
    pool_->wakeAll();
    packedPool_->wakeAll();
  }

  void push(Job j) {
    {
      std::lock_guard<std::mutex> g(queueLock_);
      queue_.push_back(j);
    }
    queueCv_.notify_one();
  }

  bool pop(Job& j) {
    std::unique_lock<std::mutex> g(queueLock_);
    queueCv_.wait(g, [&] { return !queue_.empty() || readersLeft_ == 0 || aborted_.load(); });
    if (aborted_.load() || queue_.empty()) return false;
    j = queue_.front();
    queue_.pop_front();
    return true;
  }

  void readLoop() {
    Digest whole;
    for (;;) {
      const size_t fi = nextFile_.fetch_add(1);
      if (fi >= files_.size() || aborted_.load()) return;
      const BuildFile& f = files_[fi];
      if (f.size == 0) continue;
      // Non-blocking, so that a named pipe put where a scanned file stood
      // cannot hang the open (the check below refuses it); reads of a
      // regular file are not affected.
      int fd = ::openat(buildFd_, f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) failErrno("open", f.path, errno);
      try {
        readFile(fd, fi, whole);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
  }

  void readFile(int fd, size_t fi, Digest& whole) {
    const BuildFile& f = files_[fi];
    struct stat st {};
    if (::fstat(fd, &st) != 0) failErrno("inspect", f.path, errno);
    if (!S_ISREG(st.st_mode) || st.st_size != f.size) changed(f.path);
    platform::adviseSequentialRead(fd);
    const size_t first = firstSlot_[fi], end = firstSlot_[fi + 1];
    const bool multi = end - first > 1;
    if (multi) whole.reset();
    int64_t offset = 0;
    for (size_t slot = first; slot < end; ++slot) {
      const size_t len = static_cast<size_t>(std::min<int64_t>(s_.chunk, f.size - offset));
      unsigned char* buf = pool_->acquire(aborted_);
      if (!buf) return;
      try {
        size_t got = 0;
        while (got < len) {
          ssize_t r = ::read(fd, buf + got, len - got);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) failErrno("read", f.path, errno);
          if (r == 0) changed(f.path);
          got += static_cast<size_t>(r);
        }
        if (multi) whole.update(buf, len);
      } catch (...) {
        pool_->release(buf);
        throw;
      }
      push(Job{slot, buf, len});
      offset += static_cast<int64_t>(len);
    }
    char extra;
    ssize_t r;
    do {
      r = ::read(fd, &extra, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 0) changed(f.path);
    if (multi) fileHash_[fi] = whole.bytes();
  }

  void workLoop() {
    Digest sha;
    const std::unique_ptr<Encoder> pack = codecRow(packCodec).encoder();
    Job j;
    while (pop(j)) {
      try {
        processChunk(j, sha, *pack);
      } catch (...) {
        pool_->release(j.buf);
        throw;
      }
      pool_->release(j.buf);
      done_ += static_cast<int64_t>(j.len);
    }
  }

  void processChunk(const Job& j, Digest& sha, Encoder& pack) {
    sha.reset();
    sha.update(j.buf, j.len);
    const Sha256Bytes d = sha.bytes();
    chunkHash_[j.slot] = d;
    const std::string hash = hex(d);
    {
      std::lock_guard<std::mutex> g(objectsLock_);
      // The first chunk with these bytes stores them; later ones only refer.
      if (!objects_.emplace(hash, Stored{}).second) return;
    }
    Stored result;
    bool present = false;
    if (auto k = known_.find(hash); k != known_.end()) {
      if (const std::string rel = layout::objectName(hash, k->second.codec); sizeOf(rel) == k->second.stored) {
        result = k->second;
        present = true;
        if (out_) out_->vouchFor(rel);
      }
    }
    if (!present) {
      unsigned char* packed = packedPool_->acquire(aborted_);
      if (!packed) return;  // the run is being abandoned
      struct Give {
        BufferPool& pool;
        unsigned char* buf;
        ~Give() { pool.release(buf); }
      } give{*packedPool_, packed};
      const size_t n = pack.write(j.buf, j.len, packed, pack.bound(j.len));
      const bool worth = n > 0 && worthPacking(static_cast<int64_t>(n), static_cast<int64_t>(j.len));
      result.codec = worth ? packCodec : Codec::plain;
      result.stored = worth ? static_cast<int64_t>(n) : static_cast<int64_t>(j.len);
      const std::string rel = layout::objectName(hash, result.codec);
      if (sizeOf(rel) != result.stored) {
        if (out_) out_->install(rel, worth ? packed : j.buf, static_cast<size_t>(result.stored));
        std::lock_guard<std::mutex> g(objectsLock_);
        ++newObjects_;
        newBytes_ += result.stored;
      } else if (out_) {
        out_->vouchFor(rel);
      }
    }
    std::lock_guard<std::mutex> g(objectsLock_);
    objects_[hash] = result;
  }

  std::optional<int64_t> sizeOf(const std::string& rel) const {
    return out_ ? out_->sizeOf(rel) : treeFileSize(s_.outDir + "/" + rel);
  }

  const Settings& s_;
  const std::vector<BuildFile>& files_;
  int buildFd_;
  OutTree* out_;
  const std::unordered_map<std::string, Stored> known_;

  std::vector<size_t> firstSlot_;
  std::vector<Sha256Bytes> chunkHash_;
  std::vector<Sha256Bytes> fileHash_;
  int64_t total_ = 0;
  size_t bufSize_ = 1;

  std::unique_ptr<BufferPool> pool_;
  std::unique_ptr<BufferPool> packedPool_;
  std::atomic<size_t> nextFile_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<bool> aborted_{false};

  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::deque<Job> queue_;
  int readersLeft_ = 0;

  std::mutex objectsLock_;
  std::unordered_map<std::string, Stored> objects_;
  int64_t newObjects_ = 0;
  int64_t newBytes_ = 0;

  std::mutex errorLock_;
  std::exception_ptr error_;

  std::mutex doneLock_;
  std::condition_variable doneCv_;
  size_t finished_ = 0;
};

void checkSettings(Settings& s) {
  if (s.chunk < 1) throw PublishError("--chunk must be at least 1 byte");
  if (s.chunk > maxChunk) throw PublishError("--chunk must be at most " + std::to_string(maxChunk) + " bytes");
  if (s.jobs < 0) throw PublishError("--jobs must be at least 1");
  if (s.jobs == 0) s.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  s.jobs = std::min(s.jobs, 1024);
  if (s.version.empty()) throw PublishError("--version must not be empty");
  if (auto p = valueProblem(s.version); !p.empty()) throw PublishError("--version " + p);
  if (auto p = valueProblem(s.title); !p.empty()) throw PublishError("--title " + p);
  while (s.run.size() > 1 && s.run.back() == '/') s.run.pop_back();
  if (auto p = pathProblem(s.run); !p.empty()) throw PublishError("--run " + p + ": " + printable(s.run));
  if (s.buildDir.empty()) throw PublishError("no build folder given");
  if (s.outDir.empty()) throw PublishError("no output folder given");
  if (s.expiresDays < 1 || s.expiresDays > maxExpiresDays)
    throw PublishError("--expires must be from 1 to " + std::to_string(maxExpiresDays) + " days");
}

// What a launcher starts is --run itself when it is a file, else --run/AppRun
// (an AppDir) on Linux, or the application bundle on macOS. A release whose
// start cannot work is refused; one that only macOS launchers can start is
// published with a warning, since the build may well be a bundle for them.
void checkRun(const Settings& s, const std::vector<BuildFile>& files, std::vector<std::string>& warnings) {
  const std::string prefix = s.run + "/";
  const BuildFile* appRun = nullptr;
  bool inside = false, bundle = false;
  for (const auto& f : files) {
    if (f.path == s.run) {
      if (!f.exec) {
        throw PublishError("--run names a file without its execute bit, which no launcher can start (chmod +x it "
                           "in the build): " + printable(s.run));
      }
      return;
    }
    if (!f.path.starts_with(prefix)) continue;
    inside = true;
    if (f.path == prefix + "AppRun") appRun = &f;
    bundle = bundle || f.path.starts_with(prefix + "Contents/MacOS/");
  }
  if (!inside) throw PublishError("--run names no file or non-empty folder of the build: " + printable(s.run));
  if (appRun && !appRun->exec) {
    throw PublishError("--run folder's AppRun has no execute bit, so Linux launchers cannot start it (chmod +x it "
                       "in the build): " + printable(appRun->path));
  }
  if (!appRun) {
    warnings.push_back("--run folder " + printable(s.run) + " has no AppRun: launchers on Linux start " +
                       printable(prefix + "AppRun") + " and will fail to start the game" +
                       (bundle ? std::string(" (macOS launchers start the bundle)") : std::string()));
  }
}

}  // namespace

Report publishBuild(const Settings& given, const ProgressFn& progress, const std::atomic<bool>* stop) {
  Settings s = given;
  checkSettings(s);
  // A key that will not do is refused before any work is done.
  std::optional<SigningKey> key;
  if (!s.signKey.empty()) key = loadSigningKey(s.signKey);

  const std::string buildReal = resolved(s.buildDir);
  const std::string outReal = resolved(s.outDir);
  if (inside(outReal, buildReal)) throw PublishError("output folder lies inside the build folder: " + printable(s.outDir));
  if (inside(buildReal, outReal)) throw PublishError("build folder lies inside the output folder: " + printable(s.buildDir));

  const std::vector<BuildFile> files = scanBuild(s.buildDir);
  if (files.empty()) throw PublishError("build folder holds no files: " + printable(s.buildDir));
  std::vector<std::string> warnings;
  checkRun(s, files, warnings);
  checkNamesSurviveParsing(s, files);
  {
    // Each chunk line takes at least 71 bytes; launchers refuse larger manifests.
    int64_t lines = 0;
    for (const auto& f : files) lines += (f.size + s.chunk - 1) / s.chunk;
    if (lines > maxManifestBytes / 71) {
      throw PublishError("the manifest would exceed " + std::to_string(maxManifestBytes) +
                         " bytes; use a larger --chunk");
    }
  }

  int buildFd = ::open(s.buildDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (buildFd < 0) failErrno("open build folder", s.buildDir, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closeBuild{buildFd};

  // A dry run takes no lock and makes nothing: OUT may not even exist.
  std::optional<OutTree> out;
  if (!s.dryRun) out.emplace(s.outDir);
  const auto previous = readTreeFile(joinPath(s.outDir, layout::manifestFile), maxManifestBytes);
  Pipeline pipeline(s, files, buildFd, out ? &*out : nullptr, previousObjects(previous));
  pipeline.run(progress, stop);

  Report report;
  report.warnings = std::move(warnings);
  std::string text = pipeline.manifest(report);
  if (auto before = previous ? tryParse(*previous) : nullptr) {
    report.previousVersion = before->version;
    if (auto after = tryParse(text)) report.changes = diffReleases(*before, *after);
  }
  report.sequence = nextSequence(s.outDir);
  if (s.dryRun) {
    report.dryRun = true;
    return report;
  }
  if (key) {
    auto signed_ = signRelease(text, *key, report.sequence, s.expiresDays, s.channel);
    text = std::move(signed_.text);
    report.keyId = std::move(signed_.keyId);
    report.expiry = signed_.expiry;
  }
  if (static_cast<int64_t>(text.size()) > maxManifestBytes) {
    throw PublishError("the manifest would exceed " + std::to_string(maxManifestBytes) +
                       " bytes; use a larger --chunk");
  }
  if (stop && stop->load()) throw PublishError("interrupted; the served build is unchanged");

  // Every object the manifest names must be durable before the manifest is.
  out->syncFolders();
  // Taken before the manifest changes: a run killed between the two skips a
  // number instead of handing the same one to two different manifests.
  if (!previous || *previous != text) {
    commitRelease(*out, s.outDir, report.sequence, s.version, text);
  } else {
    saveSequence(s.outDir, report.sequence);
  }
  report.manifestPath = out->path(layout::manifestFile);
  return report;
}

}  // namespace zv::publish
