// rclone moves the bytes; the order is ours. Every rclone run gets an
// argument list (never a shell), paths after "--" so none is read as an
// option, and the local tree as an absolute path so no name in it is read as
// a remote.
#include "tools/publish/upload.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "engine/fm.h"
#include "engine/gzip.h"
#include "engine/hash.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/platform/platform.h"
#include "engine/signature.h"
#include "engine/text.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/sequence.h"

namespace zv::publish {

namespace {

// rclone's exit statuses for "directory not found" and "file not found".
constexpr int rcloneDirNotFound = 3;
constexpr int rcloneFileNotFound = 4;
// The tree's names as the upload steps take them.
const std::string channelRelDir(layout::channelDir);
const std::string manifestRelPath(layout::manifestFile);
const std::string sequenceRelPath(layout::sequenceFile);
const std::string historyRelDir(layout::historyDir);

struct RunResult {
  int status = -1;
  std::string out;
  std::vector<std::string> errors;  // rclone's error messages, oldest first
};

// A JSON string value after `key` in a log line, with the escapes rclone uses
// undone; nullopt when the key is not there.
std::optional<std::string> jsonString(std::string_view line, std::string_view key) {
  const std::string pat = "\"" + std::string(key) + "\":\"";
  size_t at = line.find(pat);
  if (at == std::string_view::npos) return std::nullopt;
  std::string v;
  for (size_t i = at + pat.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return v;
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      if (e == 'n') {
        v += ' ';
      } else if (e == 't') {
        v += ' ';
      } else if (e == 'u' && i + 4 < line.size()) {
        i += 4;
        v += '?';
      } else {
        v += e;
      }
      continue;
    }
    v += c;
  }
  return v;
}

std::optional<int64_t> statsBytes(std::string_view line) {
  size_t at = line.find("\"stats\":{");
  if (at == std::string_view::npos) return std::nullopt;
  at = line.find("\"bytes\":", at);
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  size_t end = at;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  int64_t n = 0;
  if (!parseInt64(line.substr(at, end - at), n)) return std::nullopt;
  return n;
}

class Rclone {
 public:
  Rclone(std::string program, const std::atomic<bool>* stop) : program_(std::move(program)), stop_(stop) {}

  // Runs rclone with `args` (options, then "--" and the paths). onBytes gets
  // the bytes this run has moved so far.
  RunResult run(const std::vector<std::string>& args, const std::function<void(int64_t)>& onBytes = {}) const {
    std::vector<std::string> full{program_, "--use-json-log", "--stats", "250ms", "--stats-log-level", "NOTICE"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (int e = platform::closeOnExecPipe(outPipe); e != 0)
      throw PublishError(std::string("cannot make a pipe: ") + std::strerror(e));
    if (int e = platform::closeOnExecPipe(errPipe); e != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      throw PublishError(std::string("cannot make a pipe: ") + std::strerror(e));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      throw PublishError(std::string("cannot start rclone: ") + std::strerror(errno));
    }
    if (pid == 0) {
      // rclone ends with us: a killed upload must not go on behind our back.
      platform::endWithParent(SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::execvp(argv[0], argv.data());
      const char msg[] = "{\"level\":\"error\",\"msg\":\"cannot run rclone\"}\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    RunResult r;
    std::string errBuf;
    bool outOpen = true, errOpen = true, stopped = false;
    auto takeLines = [&](bool all) {
      size_t nl;
      while ((nl = errBuf.find('\n')) != std::string::npos || (all && !errBuf.empty())) {
        std::string line = nl == std::string::npos ? errBuf : errBuf.substr(0, nl);
        errBuf.erase(0, nl == std::string::npos ? errBuf.size() : nl + 1);
        if (auto b = statsBytes(line)) {
          if (onBytes) onBytes(*b);
          continue;
        }
        auto level = jsonString(line, "level");
        if (!level) {
          if (!line.empty()) r.errors.push_back(line);
        } else if (*level == "error" || *level == "critical" || *level == "fatal") {
          r.errors.push_back(jsonString(line, "msg").value_or(line));
        }
      }
    };
    while (outOpen || errOpen) {
      pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
      fds[0].fd = outOpen ? outPipe[0] : -1;
      fds[1].fd = errOpen ? errPipe[0] : -1;
      int n = ::poll(fds, 2, 100);
      if (n < 0 && errno != EINTR) break;
      if (!stopped && stop_ && stop_->load()) {
        ::kill(pid, SIGTERM);
        stopped = true;
      }
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
          continue;
        }
        if (i == 0) {
          r.out.append(buf, static_cast<size_t>(got));
        } else {
          errBuf.append(buf, static_cast<size_t>(got));
          takeLines(false);
        }
      }
    }
    takeLines(true);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (stopped) throw PublishError("interrupted; the destination serves a complete release, run the upload again");
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
  }

 private:
  std::string program_;
  const std::atomic<bool>* stop_;
};

[[noreturn]] void failed(const std::string& what, const RunResult& r) {
  std::string msg = what + " failed (rclone exit status " + std::to_string(r.status) + ")";
  if (r.status == 127 && r.errors.empty()) msg += ": rclone not found (install the rclone package)";
  if (!r.errors.empty()) msg += ": " + printable(r.errors.back());
  throw PublishError(msg);
}

// Each line of what rclone printed (a name may hold any byte but a line feed).
template <class Fn>
void forEachOutputLine(const std::string& out, Fn&& fn) {
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    fn(out.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Files under a remote folder with their sizes; empty when it does not exist.
std::map<std::string, int64_t> remoteFiles(const Rclone& rclone, const std::string& remote) {
  RunResult r = rclone.run({"lsf", "-R", "--files-only", "--format", "sp", "--", remote});
  std::map<std::string, int64_t> files;
  if (r.status == rcloneDirNotFound) return files;
  if (r.status != 0) failed("listing " + printable(remote), r);
  forEachOutputLine(r.out, [&](const std::string& line) {
    const size_t semi = line.find(';');
    int64_t size = 0;
    if (semi != std::string::npos && parseInt64(line.substr(0, semi), size)) files[line.substr(semi + 1)] = size;
  });
  return files;
}

// A plain path is rclone's local backend, which writes a file in place: a
// reader could see half a manifest there, so the manifest goes to a
// temporary name first and is renamed. The path on this machine, or nullopt
// for any other remote.
std::optional<std::string> localDest(const std::string& dest) {
  if (dest.starts_with(":local:")) return dest.substr(7);
  if (dest.starts_with(":local,")) {
    const size_t colon = dest.find(':', 1);
    if (colon == std::string::npos) return std::nullopt;
    return dest.substr(colon + 1);
  }
  const size_t colon = dest.find(':');
  const size_t slash = dest.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return dest;
  return std::nullopt;
}

std::vector<std::string> headerArgs(const char* const (&headers)[2]) {
  std::vector<std::string> a;
  for (const char* h : headers) {
    a.push_back("--header-upload");
    a.push_back(h);
  }
  return a;
}

class ListFile {
 public:
  ListFile(const OutTree& out, const std::string& name, const std::vector<std::string>& rels)
      : path_(out.path(".publish-tmp/" + name)) {
    std::string text;
    for (const auto& r : rels) text += r + "\n";
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      throw PublishError("cannot write " + printable(path_));
    }
  }
  ~ListFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the manifests of OUT say of one object.
struct Promise {
  std::string_view hash;  // of the plain chunk
  int64_t stored = 0;
  int64_t length = 0;  // plain bytes
  bool gz = false;
};

void addPromises(const Manifest& m, std::map<std::string, Promise>& into) {
  for (const auto& f : m.files) {
    for (size_t i = 0; i < f->chunks.size(); ++i) {
      const ChunkRef& c = f->chunks[i];
      const int64_t offset = static_cast<int64_t>(i) * m.chunk;
      const Promise p{c.hash, c.stored, std::min(f->size - offset, m.chunk), c.gz};
      auto [it, fresh] = into.emplace(layout::objectName(c.hash, c.gz), p);
      if (!fresh && it->second.stored != p.stored) {
        throw PublishError("the manifests in OUT disagree on the size of " + it->first + " (" +
                           std::to_string(it->second.stored) + " and " + std::to_string(p.stored) +
                           " bytes); nothing was sent");
      }
    }
  }
}

// Whether `bytes`, stored as object `rel`, hold the chunk its name promises:
// the SHA-256 of the plain chunk, unpacked first where the name ends in .gz,
// as players check it.
bool holdsItsChunk(const std::string& rel, const std::string& bytes, int64_t length) {
  const std::string name = rel.substr(rel.rfind('/') + 1);
  const std::string hash = name.substr(0, 64);
  if (!name.ends_with(".gz")) return (length < 0 || static_cast<int64_t>(bytes.size()) == length) && sha256(bytes) == hash;
  try {
    const std::string plain = gunzip(bytes, length >= 0 ? static_cast<size_t>(length) : SIZE_MAX);
    return (length < 0 || static_cast<int64_t>(plain.size()) == length) && sha256(plain) == hash;
  } catch (const std::exception&) {
    return false;
  }
}

// Refuses an OUT whose objects are not what its manifests say: every one they
// name in its size and, with `deep`, every object in the chunk its name
// promises. Returns, with `deep`, the SHA-256 of each object's bytes as they
// are stored, which a copy at the destination must have too.
std::map<std::string, std::string> checkOutObjects(const OutTree& out, const std::vector<StoredObject>& objects,
                                                   const std::map<std::string, Promise>& promises, bool deep) {
  std::map<std::string, std::string> digests;
  for (const auto& o : objects) {
    const auto p = promises.find(o.rel);
    if (p != promises.end() && p->second.stored != o.size) {
      throw PublishError("damaged object in OUT: " + o.rel + " is " + std::to_string(o.size) +
                         " bytes, its manifest says " + std::to_string(p->second.stored) + "; nothing was sent");
    }
    if (!deep) continue;
    const auto bytes = out.read(o.rel, o.size);
    if (!bytes) throw PublishError("cannot read " + printable(out.path(o.rel)));
    if (!holdsItsChunk(o.rel, *bytes, p != promises.end() ? p->second.length : -1)) {
      throw PublishError("damaged object in OUT: " + o.rel + " does not hold the chunk its name promises; nothing was sent");
    }
    digests[o.rel] = sha256(*bytes);
  }
  return digests;
}

// The manifest DEST serves, nullopt when it serves none.
std::optional<std::string> servedManifest(const Rclone& rclone, const std::string& dest) {
  const std::string remote = remoteJoin(dest, manifestRelPath);
  RunResult r = rclone.run({"cat", "--count", std::to_string(maxManifestBytes + 1), "--", remote});
  if (r.status == rcloneDirNotFound || r.status == rcloneFileNotFound) return std::nullopt;
  if (r.status != 0) failed("reading " + printable(remote), r);
  if (static_cast<int64_t>(r.out.size()) > maxManifestBytes) throw PublishError("too large: " + printable(remote));
  return std::move(r.out);
}

// The release number of a manifest text: the N it is signed with, else that
// of the newest history entry (`entries`: name and size, `read` its text)
// holding that very text; 0 when none does.
int64_t releaseNumber(const std::string& text, const std::map<std::string, int64_t>& entries,
                      const std::function<std::optional<std::string>(const std::string&)>& read) {
  if (const int64_t n = sequenceOf(text); n > 0) return n;
  int64_t best = 0;
  for (const auto& [name, size] : entries) {
    const auto seq = layout::parseHistoryName(name);
    if (!seq || *seq <= best || size != static_cast<int64_t>(text.size())) continue;
    if (const auto t = read(name); t && *t == text) best = *seq;
  }
  return best;
}

// Players keep the highest release number they were served and refuse a lower
// one, or (with release keys) the same number for another text: an upload
// that would serve either is refused unless forced. A served release whose
// number cannot be told (no history beside it) is not compared.
void guardSequence(const std::optional<std::string>& served, int64_t there, const std::string& ours, int64_t here,
                   const UploadSettings& s) {
  if (!served || s.force || *served == ours || there == 0) return;
  if (there > here) {
    throw PublishError(printable(s.dest) + " serves release " + std::to_string(there) + ", newer than OUT's " +
                       std::to_string(here) +
                       ": players would refuse OUT's as a rollback; nothing was sent (--force uploads it anyway)");
  }
  if (there == here) {
    throw PublishError(printable(s.dest) + " serves another release under OUT's number " + std::to_string(here) +
                       "; nothing was sent (publish or promote in OUT for a new number, or --force)");
  }
}

// Of the objects DEST has at full size, those whose bytes differ from OUT's
// (`digests`): a write that went wrong in place. Hashed by rclone, which
// reads them back where the backend keeps no SHA-256.
std::vector<std::string> damagedThere(const Rclone& rclone, const OutTree& out, const std::string& remoteObjects,
                                      const std::vector<std::string>& names,
                                      const std::map<std::string, std::string>& digests) {
  if (names.empty()) return {};
  ListFile list(out, "check-objects.txt", names);
  RunResult r = rclone.run({"hashsum", "SHA256", "--download", "--files-from-raw", list.path(), "--", remoteObjects});
  if (r.status != 0) failed("reading back the objects at the destination", r);
  std::map<std::string, std::string> there;
  forEachOutputLine(r.out, [&](const std::string& line) {
    if (line.size() > 66 && line.compare(64, 2, "  ") == 0) there[line.substr(66)] = line.substr(0, 64);
  });
  std::vector<std::string> damaged;
  for (const auto& name : names) {
    const auto it = there.find(name);
    if (it == there.end() || it->second != digests.at(joinPath(layout::objectsDir, name))) damaged.push_back(name);
  }
  return damaged;
}

}  // namespace

bool isRemote(const std::string& dest) {
  const auto local = localDest(dest);
  return !local || *local != dest;
}

std::vector<Release> listDestination(const std::string& dest, const std::string& rclonePath) {
  const Rclone rclone(rclonePath, nullptr);
  std::string tmp = (std::filesystem::temp_directory_path() / "zelvanor-list.XXXXXX").string();
  if (!::mkdtemp(tmp.data())) throw PublishError(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{tmp};
  const std::string channel = remoteJoin(dest, channelRelDir);
  RunResult r = rclone.run({"copy", "--", channel, tmp + "/" + channelRelDir});
  if (r.status == rcloneDirNotFound) throw PublishError("nothing published at " + printable(dest));
  if (r.status != 0) failed("reading " + printable(channel), r);
  std::set<std::string> objects;
  for (const auto& [name, size] : remoteFiles(rclone, remoteJoin(dest, std::string(layout::objectsDir))))
    objects.insert(joinPath(layout::objectsDir, name));
  return listReleases(tmp, &objects);
}

std::string remoteJoin(const std::string& dest, const std::string& rel) {
  if (dest.empty() || dest.back() == '/' || dest.back() == ':') return dest + rel;
  return dest + "/" + rel;
}

UploadReport uploadTree(const UploadSettings& s, const ProgressFn& progress, const std::atomic<bool>* stop) {
  if (s.dest.empty()) throw PublishError("no destination given");
  std::error_code ec;
  std::string outAbs = std::filesystem::absolute(s.outDir, ec).lexically_normal().string();
  if (ec) throw PublishError("cannot resolve " + printable(s.outDir));
  while (outAbs.size() > 1 && outAbs.back() == '/') outAbs.pop_back();

  OutTree out(outAbs, OutTree::Missing::refuse);
  const auto manifestText = out.read(manifestRelPath, maxManifestBytes);
  auto current = readManifest(out, manifestRelPath);
  if (!manifestText || !current) throw PublishError("no readable current manifest in " + printable(s.outDir));

  // What players may still need, whatever the destination lacks: never deleted there.
  const auto history = listHistory(outAbs);
  std::set<std::string> needed;
  std::map<std::string, Promise> promises;
  addPromises(*current, promises);
  for (auto& rel : objectsOf(*current)) needed.insert(std::move(rel));
  std::vector<std::shared_ptr<Manifest>> kept;  // the promises' hashes point into these
  for (const auto& e : history) {
    if (auto m = readManifest(out, e.rel())) {
      addPromises(*m, promises);
      for (auto& rel : objectsOf(*m)) needed.insert(std::move(rel));
      kept.push_back(std::move(m));
    }
  }
  const auto localObjects = listObjects(outAbs);
  std::set<std::string> localObjectNames;
  for (const auto& o : localObjects) localObjectNames.insert(o.rel);
  for (const auto& rel : objectsOf(*current)) {
    if (!localObjectNames.count(rel)) throw PublishError("the current manifest names an object OUT lacks: " + rel);
  }
  const auto digests = checkOutObjects(out, localObjects, promises, s.check);

  const Rclone rclone(s.rclone, stop);
  const auto served = servedManifest(rclone, s.dest);
  UploadReport report;
  const std::string remoteObjects = remoteJoin(s.dest, "objects");
  const std::string remoteHistory = remoteJoin(s.dest, historyRelDir);

  // 1. Objects the destination lacks. One of another size is what an
  // interrupted write left behind (some backends write in place): it is
  // sent again; a complete one is never rewritten.
  // Both listings at once: on a large store each takes a request per folder.
  auto historyListing = std::async(std::launch::async, [&] { return remoteFiles(rclone, remoteHistory); });
  auto there = remoteFiles(rclone, remoteObjects);
  std::vector<std::string> send;
  int64_t objectBytes = 0;
  std::vector<std::string> complete;  // at the destination in full size
  std::map<std::string, int64_t> sizes;
  for (const auto& o : localObjects) {
    const std::string name = o.rel.substr(8);  // after "objects/"
    sizes[name] = o.size;
    auto it = there.find(name);
    if (it == there.end() || it->second != o.size) {
      send.push_back(name);
      objectBytes += o.size;
    } else {
      complete.push_back(name);
    }
  }
  if (s.check) {
    for (auto& name : damagedThere(rclone, out, remoteObjects, complete, digests)) {
      objectBytes += sizes[name];
      send.push_back(std::move(name));
      ++report.replaced;
    }
  }
  std::map<std::string, int64_t> remoteHist = historyListing.get();
  if (served && !s.force && *served != *manifestText) {
    std::map<std::string, int64_t> localHist;
    for (const auto& e : history) {
      if (const auto size = out.sizeOf(e.rel())) localHist[e.name] = *size;
    }
    const int64_t there = releaseNumber(*served, remoteHist, [&](const std::string& name) -> std::optional<std::string> {
      RunResult r = rclone.run({"cat", "--", remoteJoin(remoteHistory, name)});
      if (r.status != 0) return std::nullopt;
      return std::move(r.out);
    });
    const int64_t here = releaseNumber(*manifestText, localHist, [&](const std::string& name) {
      return out.read(std::string(historyRelDir) + "/" + name, maxManifestBytes);
    });
    guardSequence(served, there, *manifestText, here, s);
  }
  std::vector<std::string> sendHistory;
  int64_t historyBytes = 0;
  for (const auto& e : history) {
    const auto size = out.sizeOf(e.rel());
    if (!size) continue;
    auto it = remoteHist.find(e.name);
    if (it == remoteHist.end() || it->second != *size) {
      sendHistory.push_back(e.name);
      historyBytes += *size;
    }
  }
  const auto sequenceSize = out.sizeOf(sequenceRelPath);
  const int64_t total = objectBytes + historyBytes + static_cast<int64_t>(manifestText->size()) + sequenceSize.value_or(0);

  // With --prune: what DEST has and OUT no longer has, never an object any
  // kept manifest names.
  auto gone = [&](std::vector<std::string>& goneHistory, std::vector<std::string>& goneObjects, int64_t& goneBytes) {
    std::set<std::string> localHist;
    for (const auto& e : history) localHist.insert(e.name);
    for (const auto& [name, size] : remoteHist) {
      if (!localHist.count(name) && name.find('/') == std::string::npos) goneHistory.push_back(name);
    }
    for (const auto& [name, size] : there) {
      const std::string rel = "objects/" + name;
      if (!localObjectNames.count(rel) && !needed.count(rel)) {
        goneObjects.push_back(name);
        goneBytes += size;
      }
    }
  };
  if (s.dryRun) {
    report.objects = static_cast<int64_t>(send.size());
    report.history = static_cast<int64_t>(sendHistory.size());
    report.bytes = total;
    if (s.prune) {
      std::vector<std::string> goneHistory, goneObjects;
      gone(goneHistory, goneObjects, report.deletedBytes);
      report.deletedHistory = static_cast<int64_t>(goneHistory.size());
      report.deletedObjects = static_cast<int64_t>(goneObjects.size());
    }
    return report;
  }
  int64_t base = 0;
  auto show = [&](int64_t b) {
    if (progress) progress(std::min(total, base + b), total);
  };
  show(0);

  if (!send.empty()) {
    ListFile list(out, "upload-objects.txt", send);
    // Every listed object goes, also one DEST has in the same size (damaged).
    std::vector<std::string> args{"copy", "--ignore-times", "--files-from-raw", list.path()};
    for (auto& h : headerArgs(objectHeaders)) args.push_back(h);
    args.insert(args.end(), {"--", out.path("objects"), remoteObjects});
    // Nothing may name an object before it is certainly there: rclone ends
    // with a failure for any listed file it could not send, and checks the
    // size the destination reports for each one it sent.
    RunResult r = rclone.run(args, show);
    if (r.status != 0) failed("sending objects", r);
    for (const auto& o : localObjects) there[o.rel.substr(8)] = o.size;
    base += objectBytes;
    report.objects = static_cast<int64_t>(send.size());
  }

  // 2. History and the sequence number, which only tooling reads.
  std::vector<std::string> sendChannel;
  for (const auto& name : sendHistory) sendChannel.push_back("history/" + name);
  // The sequence file changes in place with every release, often keeping its
  // size: --ignore-times sends it whatever rclone would compare.
  if (sequenceSize) sendChannel.push_back("sequence");
  const auto localRoot = localDest(s.dest);
  const bool viaTemp = localRoot.has_value();
  if (!sendChannel.empty()) {
    ListFile list(out, "upload-history.txt", sendChannel);
    std::vector<std::string> args{"copy", "--ignore-times", "--files-from-raw", list.path()};
    for (auto& h : headerArgs(manifestHeaders)) args.push_back(h);
    args.insert(args.end(), {"--", out.path(channelRelDir), remoteJoin(s.dest, channelRelDir)});
    RunResult r = rclone.run(args, show);
    if (r.status != 0) failed("sending the history", r);
    base += historyBytes + sequenceSize.value_or(0);
    report.history = static_cast<int64_t>(sendHistory.size());
  }
  auto sendFile = [&](const std::string& rel, const std::string& what) {
    std::vector<std::string> args{"copyto", "--ignore-times"};
    for (auto& h : headerArgs(manifestHeaders)) args.push_back(h);
    const std::string slash = rel.substr(0, rel.rfind('/') + 1);
    const std::string target = remoteJoin(s.dest, rel);
    const std::string staged = viaTemp ? remoteJoin(s.dest, slash + ".upload-" + rel.substr(slash.size())) : target;
    args.insert(args.end(), {"--", out.path(rel), staged});
    RunResult r = rclone.run(args, show);
    if (r.status != 0) failed(what, r);
    // rclone's moveto deletes the old file before renaming the new one over
    // it, leaving no manifest for a moment (and for good, if the upload dies
    // there); rename(2) replaces it in one step.
    if (viaTemp) {
      const std::string from = remoteJoin(*localRoot, slash + ".upload-" + rel.substr(slash.size()));
      const std::string to = remoteJoin(*localRoot, rel);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        throw PublishError(what + " failed: cannot rename " + printable(from) + ": " + std::strerror(errno));
      }
    }
  };
  // 3. The manifest, last: from here on players get the new release.
  sendFile(manifestRelPath, "sending the manifest");
  base += static_cast<int64_t>(manifestText->size());
  report.bytes = base;
  show(0);

  // 4. What OUT no longer has, history first (as a local prune deletes).
  if (s.prune) {
    std::vector<std::string> goneHistory, goneObjects;
    gone(goneHistory, goneObjects, report.deletedBytes);
    if (!goneHistory.empty()) {
      ListFile list(out, "delete-history.txt", goneHistory);
      RunResult r = rclone.run({"delete", "--files-from-raw", list.path(), "--", remoteHistory});
      if (r.status != 0) failed("deleting old history", r);
      report.deletedHistory = static_cast<int64_t>(goneHistory.size());
    }
    if (!goneObjects.empty()) {
      ListFile list(out, "delete-objects.txt", goneObjects);
      RunResult r = rclone.run({"delete", "--files-from-raw", list.path(), "--", remoteObjects});
      if (r.status != 0) failed("deleting old objects", r);
      report.deletedObjects = static_cast<int64_t>(goneObjects.size());
    }
  }
  return report;
}

}  // namespace zv::publish
