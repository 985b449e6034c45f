#include "tests/support/nginx.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zv::test {

namespace {

const char* const script = ZV_SOURCE_DIR "/scripts/nginx-serve";

// Runs the script with arguments (no shell in between) and returns its stdout.
std::string runScript(const std::vector<std::string>& args, int& status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> argv{"/bin/bash", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + std::string(script));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

Nginx::Nginx(const std::string& root, Scheme scheme, const std::string& extraConfig, bool dav) {
  std::vector<std::string> args{"start", root};
  if (scheme != Scheme::http) args.push_back("--tls");
  if (scheme == Scheme::https2) args.push_back("--h2");
  if (dav) args.push_back("--dav");
  if (!extraConfig.empty()) {
    args.push_back("--extra");
    args.push_back(extraConfig);
  }
  start(args);
}

Nginx::Nginx(const Site& site) { start({"start", "--site", site.file}); }

void Nginx::start(const std::vector<std::string>& args) {
  int status = 0;
  std::string out = runScript(args, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("nginx-serve start failed");
  std::map<std::string, std::string> vars;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  port_ = std::stoi(vars["PORT"]);
  if (!vars["PORT2"].empty()) port2_ = std::stoi(vars["PORT2"]);
  url_ = vars["URL"];
  pidFile_ = vars["PIDFILE"];
  logDir_ = vars["LOGDIR"];
  caFile_ = vars["CAFILE"];
  if (port_ <= 0 || (url_.empty() && port2_ <= 0) || pidFile_.empty()) throw std::runtime_error("nginx-serve: unexpected output: " + out);
}

Nginx::~Nginx() {
  int status = 0;
  try {
    runScript({"stop", pidFile_}, status);
  } catch (...) {
    // A server that cannot be stopped dies with the test process.
  }
}

std::vector<AccessLine> Nginx::accessLog() const {
  std::vector<AccessLine> result;
  std::ifstream in(logDir_ + "/access.log");
  // <status> <bytes> "<method> <target> <protocol>", and from a WebDAV
  // origin: <received> "<cache-control>" "<content-type>" "<content-encoding>".
  // nginx writes a quote inside a value as \x22, so quotes delimit.
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    AccessLine a;
    if (!(s >> a.status >> a.bytes)) continue;
    std::vector<std::string> quoted;
    std::string between;
    for (size_t open = line.find('"'); open != std::string::npos;) {
      const size_t close = line.find('"', open + 1);
      if (close == std::string::npos) break;
      quoted.push_back(line.substr(open + 1, close - open - 1));
      if (quoted.size() == 1) {
        const size_t next = line.find('"', close + 1);
        between = line.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
      }
      open = line.find('"', close + 1);
    }
    if (quoted.empty()) continue;
    std::istringstream r(quoted[0]);
    r >> a.method >> a.path;
    if (quoted.size() >= 4) {
      std::istringstream(between) >> a.received;
      a.cacheControl = quoted[1];
      a.contentType = quoted[2];
      a.contentEncoding = quoted[3];
    }
    result.push_back(std::move(a));
  }
  return result;
}

std::set<int64_t> Nginx::connections() const {
  std::set<int64_t> out;
  std::ifstream in(logDir_ + "/connections.log");
  for (int64_t n = 0; in >> n;) out.insert(n);
  return out;
}

std::vector<AccessLine> Nginx::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = accessLog();
    if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zv::test
