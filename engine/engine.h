// The update engine: one object doing all update work for one game folder
// against one update server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/errors.h"
#include "engine/flat_index.h"
#include "engine/fm.h"
#include "engine/gzip.h"
#include "engine/layout.h"
#include "engine/hash.h"
#include "engine/http.h"
#include "engine/manifest.h"
#include "engine/pace_watch.h"
#include "engine/platform/platform.h"
#include "engine/progress.h"
#include "engine/rate_limit.h"
#include "engine/signature.h"

namespace zv {

inline constexpr int launcherVersion = 1;
// "ZelvanorLauncher/1 macOS": the peer expects exactly this value.
std::string userAgent();

// What the state remembers of one installed file. Read from a State, `hash`
// is a view into that State's own copy of the text; made by a caller, it
// views the caller's string, which State::set copies.
struct Seen {
  std::string_view hash;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since 1970 UTC, floor
  bool operator==(const Seen&) const = default;
};

// The records of state.txt, one per path. A huge build has a record for
// each of its files, so a record is a few numbers and views into the text it
// was read from (or into the State's own copies of what was set later), and
// paths are found through a flat index rather than a tree of nodes.
class State {
 public:
  State() = default;
  // Reads the records of a state file's text, the last line of a path winning.
  explicit State(std::string text);
  // These records (copied), a later one for a path replacing an earlier one.
  State(std::initializer_list<std::pair<std::string_view, Seen>> records);
  State(const State& other);
  State& operator=(const State& other);
  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;

  // The record of path, or null. Valid until the State changes or goes.
  const Seen* find(std::string_view path) const;
  // The same, throwing std::out_of_range when there is none.
  const Seen& at(std::string_view path) const;
  size_t count(std::string_view path) const { return find(path) ? 1 : 0; }
  // Records seen for path (its hash is copied), replacing any record it had.
  void set(std::string_view path, const Seen& seen);
  // Drops path's record, if it has one.
  void erase(std::string_view path);
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Calls fn(path, seen) for every record, in byte order of the paths.
  void forEach(const std::function<void(std::string_view path, const Seen& seen)>& fn) const;
  // The same paths with the same records.
  bool operator==(const State& other) const;

 private:
  struct Record {
    std::string_view path;
    Seen seen;
    bool live = true;
  };
  void put(std::string_view path, const Seen& seen, bool copy);
  std::string_view copy(std::string_view s);

  std::unique_ptr<std::string> text_;  // what the records were read from
  std::vector<std::unique_ptr<char[]>> blocks_;  // copies of what was set later
  char* free_ = nullptr;                         // the unused end of the last block
  size_t left_ = 0;
  std::vector<Record> records_;
  FlatIndex index_;
  size_t live_ = 0;
  bool ordered_ = true;  // records_ is in byte order of the paths
};

// Size and mtime (whole seconds, floor) of an item, not following a final link.
struct FileStat {
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const FileStat&) const = default;
};

// Where a chunk's bytes may be found on disk (a claim, verified before use).
struct Source {
  std::string url;  // a file path in the game folder
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const Source&) const = default;
};
// Chunk hash to source; looked up with the views of a manifest's records.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LocalChunks = std::unordered_map<std::string, Source, TextHash, std::equal_to<>>;

struct Plan {
  explicit Plan(std::shared_ptr<Manifest> target) : target(std::move(target)) {}
  std::shared_ptr<Manifest> target;
  std::vector<std::shared_ptr<FileEntry>> changed;  // the same objects as target->files
  std::vector<std::string> obsolete;
  int64_t downloadBytes = 0;
  bool nothing() const { return changed.empty() && obsolete.empty(); }
};

class Engine {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr int workers = 4;

  Engine(std::string server, std::string root);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& server() const { return server_; }
  const std::string& root() const { return root_; }

  // Set once by the owner right after construction; called on whatever
  // thread produced the report.
  std::function<void(const Progress&)> onProgress = [](const Progress&) {};
  std::shared_ptr<FileSystem> fm;
  // A cap on the bytes per second of all downloads together; none when null.
  // Set by the owner before any work starts.
  std::shared_ptr<RateLimit> rateLimit;

  // What a slow server may take before the run gives up on it and the
  // installed game can be started: the whole manifest request (seconds from
  // the request), and the rate of the object transfers. An apply whose
  // transfers together receive less than lowSpeedLimit bytes a second for
  // lowSpeedTime seconds, while any is under way, ends at once with that
  // timeout (no further attempts or pauses); one transfer that stays below
  // its share of lowSpeedLimit (divided among the transfers beside it on the
  // pool) for as long fails and is retried like any transfer error. Tests
  // shorten them.
  double manifestDeadline = 30;
  int64_t lowSpeedLimit = 1024;
  double lowSpeedTime = 30;
  // lowSpeedLimit for the object transfers together: a quarter of the
  // owner's rate limit when that is less, so a chosen slow pace is never
  // taken for a slow server.
  int64_t objectLowSpeedLimit() const;

  // Injectable for tests: the wall clock of the byte counter, the pause
  // between object fetch attempts (seconds), and how the application's
  // preparation runs the system's tools (sh by default).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(double seconds)> sleep;
  // An apply makes what it has placed durable (the staged bytes, then
  // done.txt) after about this many bytes, so that a power cut loses at most
  // that much of the download, and after this many seconds (by `now`) on a
  // slow link, so that it loses at most that much of the time either.
  int64_t checkpointBytes = int64_t{64} << 20;
  double checkpointSeconds = 5;
  std::function<int(const std::string& path, const std::vector<std::string>& args)> runTool = &Engine::sh;
  // Whether this system signs application bundles (and has the tools that
  // clear, verify and re-sign them); tests follow either path anywhere.
  bool signsApplications = platform::signsApplications();

  // Folders and files.
  std::string zvDir() const;
  std::string statePath() const;
  std::string installedPath() const;
  // The highest release a launcher with release keys has verified.
  std::string floorPath() const;
  std::string stageDir() const;
  std::string partsDir() const;
  std::string asideDir() const;
  std::string local(std::string_view path) const;

  // The releases whose install may have moved files into the game that
  // neither installed.txt nor a record names: the staging folder's, the one
  // set aside, and those of staging folders set aside before them (each
  // keeps the manifests of the one it replaced, layout::earlierManifestsDir).
  std::vector<std::shared_ptr<Manifest>> interruptedReleases();

  // Creates <root>/.zv with its parents. The state folder must be a real
  // folder: a symbolic link planted there would carry the engine's writes
  // outside the game folder, so that is a FileError (ELOOP).
  void makeZvDir();

  // Appends one time-stamped line to <root>/.zv/launcher.log. Never throws.
  void log(const std::string& message);

  // HTTP text requests.
  // Builds the request address with the cache-defeating t= parameter.
  static std::string withTimestamp(const std::string& url, Clock::time_point at);
  // One GET; 200 only; body as UTF-8 with invalid bytes replaced by U+FFFD.
  // Throws TransportError, LauncherError::http(status), or LauncherError::badManifest
  // for a body above maxManifestBytes. A deadline above 0 bounds the whole
  // request (seconds), however steadily the server trickles.
  static std::string getText(const std::string& url, double timeout = 10, double deadline = 0);
  // getText's body as served, not decoded: what a release signature covers.
  static std::string getBytes(const std::string& url, double timeout = 10, double deadline = 0);
  // Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD; moved
  // unchanged when there is none. badManifest when the replacements would
  // take the text past maxManifestBytes.
  static std::string decodeText(std::string bytes);
  std::shared_ptr<Manifest> fetchManifest();

  // Local state and installed manifest.
  State loadState();
  // Writes state.txt in one step, its records flushed before the rename; the
  // caller flushes the state folder (syncDir) once its renames are done.
  void saveState(const State& state);
  std::optional<FileStat> stat(const std::string& path);
  std::shared_ptr<Manifest> installed();
  // The release sequence of installed.txt, trusted as it is on disk (it was
  // checked when it was installed); 0 when there is none or it is unsigned.
  int64_t installedSequence();
  // The installed release's sequence, expiry and the digest its signature
  // covers (nothing when there is none, or it is unsigned).
  ReleaseFloor installedFloor();
  // The floor record: nothing when there is none, or it is damaged (then it
  // is set aside and logged). Throws FileError when it cannot be read.
  std::optional<ReleaseFloor> recordedFloor();
  // What a launcher with release keys holds a fetched manifest to: the
  // higher of the record and the installed release.
  ReleaseFloor releaseFloor(const std::optional<ReleaseFloor>& recorded);
  // Makes `release` the record, flushed and renamed into place and its
  // folder flushed, unless `recorded` is already that release.
  void recordFloor(const VerifiedRelease& release, const std::optional<ReleaseFloor>& recorded);

  // Hashing (engine/hash.h).
  static std::string hex(std::string_view bytes) { return zv::hex(bytes); }
  static std::string sha256(std::string_view bytes) { return zv::sha256(bytes); }
  using Digest = zv::Digest;
  std::string hashFile(const std::string& path, int64_t& done, int64_t total, Cancel& cancel);

  // Check and plan.
  std::shared_ptr<Plan> check(std::shared_ptr<Manifest> m, bool deep, Cancel& cancel);
  LocalChunks localChunks(const Manifest& m, const Plan& p, const State& state);

  // Transfer accounting.
  void addDownloaded(int64_t n, int64_t total);
  // Apply's reset before its workers start (no lock needed then).
  void resetCounter(int64_t downloaded);
  int64_t downloaded() const;
  // What a partial object of `have` bytes counts for before it is fetched
  // further: its bytes, but never more than the object's stored size and
  // never less than nothing, whatever size the manifest claims.
  static int64_t countedPart(int64_t have, int64_t stored);

  // Objects.
  // The transfers of objects: side by side over few connections, one
  // connection in all where the server speaks HTTP/2. Made on first use.
  http::Pool& transfers();
  // Starts an object transfer on the pool, watched by the apply's pace: once
  // the apply is judged too slow, it ends (and one started later ends at
  // once) with that timeout.
  void startObject(http::Transfer& t, http::Pool::Done done);
  // The apply's pace over all its object transfers.
  PaceWatch pace;
  std::string objectURL(const ChunkRef& ref) const;
  std::string fetch(const ChunkRef& ref, int64_t length, int64_t total, Cancel& cancel);
  // Objects small enough to be fetched several at once, held in memory
  // without a partial file; at most this many at once per caller, together
  // at most this many stored bytes.
  static constexpr int64_t smallObject = int64_t{1} << 20;
  static constexpr size_t batchObjects = 16;
  static constexpr int64_t batchBytes = int64_t{4} << 20;
  // Over HTTPS, where the server may multiplex every object on one
  // connection (HTTP/2 by ALPN), more: 96 streams in all, under the 100 a
  // connection may carry at once by libcurl's default and most servers'
  // (nginx allows 128); past that libcurl would open further connections.
  // A long round trip is then paid two thirds as often.
  static constexpr size_t multiplexedBatchObjects = 24;
  size_t batchObjectsHere() const;
  struct Wanted {
    ChunkRef ref;
    int64_t length = 0;  // of the plain chunk
  };
  // Asked for the next object each time one of a batch has ended while
  // `inFlight` objects of `bytes` stored bytes are still under way: true
  // with `next` set to have it fetched too, false for none now.
  using More = std::function<bool(Wanted& next, size_t inFlight, int64_t bytes)>;
  // Fetches objects that have no partial file side by side on the transfer
  // pool, and hands each to got(index, bytes, partial) on the calling thread
  // once it is verified, in the order they complete (`partial`: it came
  // through a partial file, which is still there). As each ends, `more` (if
  // any) may add further objects (their indices follow), so that as many as
  // the caller allows stay in flight; it is asked no more once an object has
  // failed. Each object's first attempt runs with the others; one whose first
  // attempt fails is logged as fetch logs it, keeps what arrived as its
  // partial file, and goes on with fetch's later attempts and pauses, after
  // the others. Throws what fetch throws once no transfer of the batch runs
  // any more: the error of an object that used up its attempts (objects
  // after it are not handed over), CancellationError, or what got threw.
  void fetchSmall(const std::vector<Wanted>& objects, int64_t total, Cancel& cancel,
                  const std::function<void(size_t index, std::string& bytes, bool partial)>& got,
                  const More& more = {});
  // engine/gzip.h and engine/hash.h.
  static std::string gunzip(std::string_view data, size_t limit = SIZE_MAX) { return zv::gunzip(data, limit); }
  static bool validHash(std::string_view hash) { return zv::validHash(hash); }

  // Apply.
  void apply(std::shared_ptr<Plan> plan, Cancel& cancel);
  // For a check that found nothing to do: the game folder holds m, but an
  // install killed after its moves (or a build that changes only its version
  // or title) can leave installed.txt naming another build, or none. Brings
  // the state and installed.txt up to date (flushed first, each replaced in
  // one step) and removes work folders left by an apply of m.
  void recordInstalled(const Manifest& m);
  std::string staged(const FileEntry& e) const;

  // Game application preparation.
  void prepareApp(const Manifest& m);
  // Runs a program with stdout and stderr to /dev/null; exit status or -1.
  static int sh(const std::string& path, const std::vector<std::string>& args);

 private:
  // hashFile's digest, with the bytes of every block read (4 MiB, the last
  // one shorter) handed to onBlock instead of a progress report.
  std::string hashBlocks(const std::string& path, Cancel& cancel,
                         const std::function<void(int64_t bytes)>& onBlock);
  friend class Check;
  friend class SmallBatch;
  // fetch's attempts from attempt `first` on.
  std::string fetchFrom(const ChunkRef& ref, int64_t length, int64_t total, Cancel& cancel, int first);
  // Logs that attempt n of ref failed with `error`, and throws it again
  // when retrying cannot help (our own disk refuses the partial file).
  void attemptFailed(const ChunkRef& ref, int n, std::exception_ptr error);

  // localChunks with the installed manifest already read (nullptr: none), so
  // that one check reads and parses installed.txt only once.
  // With `wanted`, only sources for those chunk hashes are looked for.
  LocalChunks localChunksFrom(const Manifest& m, const Plan& p, const State& state,
                              const Manifest* old,
                              const std::unordered_set<std::string_view>* wanted = nullptr);

  std::string server_;
  std::string root_;
  std::mutex logLock_;
  // Manifest::adopt, giving the last manifest it made again, while anyone
  // holds it, for the same text.
  std::shared_ptr<Manifest> parseShared(std::string text);
  // The kept parse when installed.txt (at path, of that status) holds its
  // very text; null otherwise.
  std::shared_ptr<Manifest> keptIfInstalled(const std::string& path, const FileInfo& info);
  std::mutex manifestLock_;
  std::weak_ptr<Manifest> manifestKept_;
  mutable std::mutex counterLock_;
  int64_t downloaded_ = 0;
  int64_t lastBytes_ = 0;
  Clock::time_point lastTick_;
  double speed_ = 0;
  std::mutex poolLock_;
  std::unique_ptr<http::Pool> pool_;  // last: it goes first, before what its transfers use
};

}  // namespace zv
