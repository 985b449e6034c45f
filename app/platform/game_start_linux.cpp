// Linux: the game is an executable file, or an AppDir whose entry is AppRun.
// It is started in a session of its own through a double fork, so the launcher
// neither waits for it nor leaves a zombie, and it outlives the launcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/game_start.h"

namespace zv {

const char* const gameStartFailedDetail = "Система не открыла приложение. Попробуйте «Проверить файлы».";

namespace {

std::string programOf(const std::string& app) {
  struct stat st {};
  if (::stat(app.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(app.c_str(), X_OK) == 0) return app;
  return app + "/AppRun";
}

std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
  return buf;
}

// Why an executable that exists would not run: its own error, or, for a
// script whose interpreter is missing (ENOENT then, like a missing file),
// that interpreter.
std::string execFailure(const std::string& program, const std::string& shown, int err) {
  if (err == ENOENT) {
    std::ifstream in(program);
    std::string first;
    if (std::getline(in, first) && first.rfind("#!", 0) == 0) {
      // A line end of CR LF leaves a CR in the name, which is just as missing.
      const size_t from = std::min(first.size(), first.find_first_not_of(" \t", 2));
      std::string interpreter;
      for (char c : first.substr(from, first.find_first_of(" \t", from) - from))
        interpreter += c == '\r' ? std::string("\\r") : std::string(1, static_cast<unsigned char>(c) < 0x20 ? '?' : c);
      return shown + ": its interpreter " + interpreter + " is missing";
    }
  }
  return shown + ": " + std::strerror(err);
}

// What stood in the way, looked at once the start has failed: `err` is the
// exec's errno (0 when it never got that far).
std::string whyNotStarted(const std::string& app, const std::string& program, int err) {
  struct stat st {};
  if (::stat(app.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) {
    if (::access(app.c_str(), X_OK) != 0)
      return (st.st_mode & 0111) ? "cannot be executed here (mode " + octalMode(st.st_mode) + "; a volume mounted noexec?)"
                                 : "not executable (mode " + octalMode(st.st_mode) + ")";
    return err ? execFailure(program, "exec failed", err) : "did not start";
  }
  if (!S_ISDIR(st.st_mode)) return "neither a file nor a folder";
  if (::stat(program.c_str(), &st) != 0)
    return errno == ENOENT ? "a folder without AppRun" : "AppRun: " + std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "AppRun is not a file";
  if (::access(program.c_str(), X_OK) != 0)
    return (st.st_mode & 0111) ? "AppRun cannot be executed here (mode " + octalMode(st.st_mode) + "; a volume mounted noexec?)"
                               : "AppRun is not executable (mode " + octalMode(st.st_mode) + ")";
  return err ? execFailure(program, "exec of AppRun failed", err) : "did not start";
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execGame(const char* program, char* const* argv, int reportFd) {
  // The launcher's signal mask and ignored signals would survive exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(sig, &dfl, nullptr);

  // A launcher started with its standard descriptors closed got the report
  // pipe among them; it must not be replaced by /dev/null below, or a failed
  // exec would go unreported.
  if (reportFd <= 2) reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  ::execv(program, argv);
  int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int startGame(const std::string& app, const std::vector<std::string>& gameArgs, std::string* why) {
  // Everything the children need is prepared before fork: the launcher has
  // other threads, so the children may not allocate.
  const std::string program = programOf(app);
  std::vector<std::string> args{program};
  args.insert(args.end(), gameArgs.begin(), gameArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The write end closes on a successful exec, so an empty read means the
  // game's program is running; a failed exec writes its errno first.
  auto failed = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(std::string("pipe: ") + std::strerror(errno));

  pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]), ::close(report[1]);
    return failed(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t game = ::fork();
    if (game == 0) execGame(program.c_str(), argv.data(), report[1]);
    // The game, if forked, is adopted by init once this child is gone.
    ::_exit(game < 0 ? 1 : 0);
  }
  ::close(report[1]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;

  int err = 0;  // the errno of a failed exec
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Anything but a clean end of file (an errno from the failed exec, a read
  // error) means the game did not start.
  if (forked && n == 0) return 0;
  if (!forked) return failed("the second fork failed");
  return failed(whyNotStarted(app, program, n == sizeof err ? err : 0));
}

}  // namespace zv
