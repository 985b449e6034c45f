#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "tests/support/tempdir.h"

extern char** environ;

namespace zv::test {

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool overridden = std::any_of(extra.begin(), extra.end(),
                                        [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& outPath,
            const std::string& errPath, bool ownGroup, int stepFd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = mergedEnv(extraEnv);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stepFd >= 0) posix_spawn_file_actions_adddup2(&fa, stepFd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

struct Ending {
  int exit = -1;
  bool killed = false;
};

Ending ending(int st) { return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), !WIFEXITED(st)}; }

Ending waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return ending(st);
}

std::string makeDir() {
  char tmpl[] = "/tmp/zv-prog.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

StepRun runToStep(const std::vector<std::string>& args, const std::vector<std::string>& env, size_t killAt, char kind) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  TempDir io;
  pid_t pid = -1;
  try {
    pid = start(args, env, io / "out", io / "err", true, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  StepRun r;
  bool sentKill = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program and all it started have gone
    for (ssize_t i = 0; i < n; ++i) {
      ++r.steps;
      if (kind && buf[i] == kind) ++r.kinds;
      if (!sentKill && killAt > 0 && (kind ? r.kinds : r.steps) >= killAt) {
        ::kill(-pid, SIGKILL);
        sentKill = true;
      }
    }
  }
  ::close(fds[0]);
  const Ending end = waitFor(pid);
  if (sentKill) ::kill(-pid, SIGKILL);  // anything of the group still holding on
  r.result.exit = end.exit;
  r.result.killed = end.killed;
  r.result.out = readFile(io / "out");
  r.result.err = readFile(io / "err");
  return r;
}

ProgramResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TempDir io;
  ProgramResult r;
  pid_t pid = -1;
  try {
    pid = start(args, env, io / "out", io / "err", false);
  } catch (const std::runtime_error&) {
    return r;
  }
  const Ending end = waitFor(pid);
  r.exit = end.exit;
  r.killed = end.killed;
  r.out = readFile(io / "out");
  r.err = readFile(io / "err");
  return r;
}

Background::Background(const std::vector<std::string>& args, const std::vector<std::string>& env) : dir_(makeDir()) {
  pid_ = start(args, env, dir_ + "/out", dir_ + "/err", true);
}

Background::~Background() {
  if (pid_ > 0) kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int Background::kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    const Ending end = waitFor(pid_);
    status_ = end.exit;
    killed_ = end.killed;
    pid_ = -1;
  }
  return status_;
}

void Background::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Background::wait() {
  if (pid_ > 0) {
    const Ending end = waitFor(pid_);
    status_ = end.exit;
    killed_ = end.killed;
    pid_ = -1;
  }
  return status_;
}

bool Background::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    const Ending end = ending(st);
    status_ = end.exit;
    killed_ = end.killed;
    pid_ = -1;
    return false;
  }
  return true;
}

std::string Background::out() const { return readFile(dir_ + "/out"); }
std::string Background::err() const { return readFile(dir_ + "/err"); }

std::map<std::string, std::pair<std::string, bool>> fileTree(const std::string& root,
                                                             const std::vector<std::string>& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<std::string, bool>> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    out[rel] = {readFile(it->path().string()), (st.st_mode & S_IXUSR) != 0};
  }
  return out;
}

}  // namespace zv::test
