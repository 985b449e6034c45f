// Running a tool to its end with posix_spawn, the same on every POSIX system
// but for the descriptor closing of spawn.h.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "engine/platform/platform.h"
#include "engine/platform/spawn.h"

extern char** environ;

namespace zv::platform {

namespace {

// Frees the spawn descriptions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false, attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

int runProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup s;
  if (posix_spawn_file_actions_init(&s.actions) != 0) return -1;
  s.actionsReady = true;
  if (posix_spawnattr_init(&s.attr) != 0) return -1;
  s.attrReady = true;
  if (posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
    return -1;
  // The tool gets no descriptor of ours beyond the three standard ones, even
  // one somebody opened without close-on-exec (a socket, a staged file).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (closeOtherDescriptors(s.actions, flags) != 0) return -1;
  // Signals the launcher ignores or blocks must not be inherited that way.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, flags);

  pid_t pid = -1;
  // glibc and macOS report a failed exec (missing file, not executable) here.
  if (posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ) != 0) return -1;

  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A process ended by a signal reports the signal's number as its status,
  // as the system's own process API does (not the shell's 128 + n).
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace zv::platform
