/*
 * Runs rclone as a child process and turns its output into an exit status, the printed text and a
 * list of error messages. Rclone::run builds the argument list, spawn forks and execs, pump drains
 * both pipes until they close, and waitpid then collects the status. Stdout is gathered as it is,
 * while stderr goes through LogReader, which reports byte counts and keeps errors. The functions
 * after run build on its result: failed turns it into an exception and remoteFiles parses a
 * listing.
 */
#include "tools/publish/rclone.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/platform/platform.h"
#include "engine/text.h"
#include "tools/publish/errors.h"
#include "tools/publish/files.h"

namespace zv::publish {

namespace {

// A JSON string value after `key` in a log line, with the escapes rclone uses
// undone; nullopt when the key is not there.
std::optional<std::string> jsonString(std::string_view line, std::string_view key) {
  // A plain text search, not a JSON parser: the first match counts, and the value must follow the
  // colon without a space. With key msg, the text "msg":"a\nb" gives "a b", since line feeds and
  // tabs become spaces to keep a message on one line.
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
        // Skips the four hex digits; the escaped character itself is not decoded.
        i += 4;
        v += '?';
      } else {
        v += e;
      }
      continue;
    }
    v += c;
  }
  // A line cut off before the closing quote still yields what was read of the value.
  return v;
}

std::optional<int64_t> statsBytes(std::string_view line) {
  size_t at = line.find("\"stats\":{");
  if (at == std::string_view::npos) return std::nullopt;
  // Searching from the stats object onward keeps a bytes field earlier in the line from being
  // taken.
  at = line.find("\"bytes\":", at);
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  size_t end = at;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  int64_t n = 0;
  if (!parseInt64(line.substr(at, end - at), n)) return std::nullopt;
  return n;
}

// Reads rclone's JSON log (its stderr) line by line: stats lines give the
// bytes moved so far, error lines (and any line that is no JSON) the messages
// a failure is reported with.
class LogReader {
 public:
  // Both references are kept, so the callback and the error list must outlive the reader.
  LogReader(const std::function<void(int64_t)>& onBytes, std::vector<std::string>& errors)
      : onBytes_(onBytes), errors_(errors) {}

  void feed(const char* data, size_t n) {
    buf_.append(data, n);
    // A read may end in the middle of a line. Feeding "ab\ncd" takes "ab" and keeps "cd" until its
    // line feed or finish() comes.
    for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
      take(buf_.substr(0, nl));
      buf_.erase(0, nl + 1);
    }
  }
  // The last line, also without its line feed.
  void finish() {
    if (!buf_.empty()) take(buf_);
    buf_.clear();
  }

 private:
  void take(const std::string& line) {
    // Stats are tested before the level, so a progress line never lands among the errors.
    if (auto b = statsBytes(line)) {
      if (onBytes_) onBytes_(*b);
      return;
    }
    auto level = jsonString(line, "level");
    if (!level) {
      if (!line.empty()) errors_.push_back(line);
    } else if (*level == "error" || *level == "critical" || *level == "fatal") {
      errors_.push_back(jsonString(line, "msg").value_or(line));
    }
  }

  const std::function<void(int64_t)>& onBytes_;
  std::vector<std::string>& errors_;
  std::string buf_;
};

// A started rclone: its id and the reading ends of its stdout and stderr.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

[[noreturn]] void failPipe(int e) { throw PublishError(std::string("cannot make a pipe: ") + std::strerror(e)); }

// Starts argv with stdin on /dev/null and stdout and stderr on pipes.
Child spawn(std::vector<char*>& argv) {
  int outPipe[2], errPipe[2];
  if (int e = platform::closeOnExecPipe(outPipe); e != 0) failPipe(e);
  if (int e = platform::closeOnExecPipe(errPipe); e != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    failPipe(e);
  }
  // Taken before the fork, so the child can compare it with its own parent's id.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    throw PublishError(std::string("cannot start rclone: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // rclone ends with us: a killed upload must not go on behind our back.
    platform::endWithParent(SIGTERM);
    // If the parent died before the line above took effect, no signal will follow; the changed
    // parent id shows it.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. The message has the form of a log line, so LogReader stores
    // its text as an error. _exit skips the exit handlers and stream buffers copied from the
    // parent.
    const char msg[] = "{\"level\":\"error\",\"msg\":\"cannot run rclone\"}\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends must be closed by now, or its reads would never see end of file. The
  // caller owns the two reading ends and must reap the process.
  return Child{pid, outPipe[0], errPipe[0]};
}

// Reads both pipes until rclone closes them, stopping it (SIGTERM) once
// `stop` is set; true when it was stopped.
bool pump(const Child& child, std::string& out, LogReader& log, const std::atomic<bool>* stop) {
  bool outOpen = true, errOpen = true, stopped = false;
  while (outOpen || errOpen) {
    // poll ignores a negative descriptor, so a finished stream drops out while the other goes on.
    // Waiting on both keeps rclone from blocking on a full pipe nobody reads.
    pollfd fds[2] = {{outOpen ? child.out : -1, POLLIN, 0}, {errOpen ? child.err : -1, POLLIN, 0}};
    // The 100 ms limit bounds how long a stop request waits while rclone prints nothing.
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (!stopped && stop && stop->load()) {
      ::kill(child.pid, SIGTERM);
      // The signal is sent once; reading continues until rclone has closed its pipes.
      stopped = true;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file and read errors both end this stream.
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else if (i == 0) {
        out.append(buf, static_cast<size_t>(got));
      } else {
        log.feed(buf, static_cast<size_t>(got));
      }
    }
  }
  log.finish();
  return stopped;
}

}  // namespace

RunResult Rclone::run(const std::vector<std::string>& args, const std::function<void(int64_t)>& onBytes) const {
  std::vector<std::string> full{program_, "--use-json-log", "--stats", "250ms", "--stats-log-level", "NOTICE"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of full, which must stay unchanged until spawn returns.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);

  const Child child = spawn(argv);
  RunResult r;
  LogReader log(onBytes, r.errors);
  const bool stopped = pump(child, r.out, log, stop_);
  ::close(child.out);
  ::close(child.err);
  int st = 0;
  // Waits again when a signal interrupts the call. This comes before the throw below, so a stopped
  // child is reaped too.
  while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (stopped) throw PublishError("interrupted; the destination serves a complete release, run the upload again");
  // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

[[noreturn]] void failed(const std::string& what, const RunResult& r) {
  std::string msg = what + " failed (rclone exit status " + std::to_string(r.status) + ")";
  if (r.status == 127 && r.errors.empty()) msg += ": rclone not found (install the rclone package)";
  if (!r.errors.empty()) msg += ": " + printable(r.errors.back());
  throw PublishError(msg);
}

std::map<std::string, int64_t> remoteFiles(const Rclone& rclone, const std::string& remote) {
  RunResult r = rclone.run({"lsf", "-R", "--files-only", "--format", "sp", "--", remote});
  std::map<std::string, int64_t> files;
  if (r.status == rcloneDirNotFound) return files;
  if (r.status != 0) failed("listing " + printable(remote), r);
  forEachOutputLine(r.out, [&](const std::string& line) {
    // Format "sp" prints size, semicolon, path. Splitting at the first semicolon leaves later ones
    // in the name: "12;a;b" is file "a;b" of 12 bytes.
    const size_t semi = line.find(';');
    int64_t size = 0;
    if (semi != std::string::npos && parseInt64(line.substr(0, semi), size)) files[line.substr(semi + 1)] = size;
  });
  return files;
}

ListFile::ListFile(const OutTree& out, const std::string& name, const std::vector<std::string>& rels)
    : path_(out.path(".publish-tmp/" + name)) {
  // One name per line. The file goes away with this object, which must therefore outlive the
  // rclone run that reads it.
  std::string text;
  for (const auto& r : rels) text += r + "\n";
  onTree("write", path_, [&] { files().writeAll(path_, text); });
}

ListFile::~ListFile() {
  try {
    removeFile(path_);
  } catch (const PublishError&) {
    // The next run clears the temporary folder.
  }
}

}  // namespace zv::publish
