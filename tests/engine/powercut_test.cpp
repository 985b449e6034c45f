// Real power cuts on real file systems (scripts/powercut): a few cuts per file
// system where loop devices can be used, each followed by one honest run that
// must heal the folder; and the script itself, stopped part way in each way a
// parent stops it, leaves no process, mount, loop device, folder or changed
// setting behind. Skipped, with the reason, where it cannot run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zv::test {
namespace {

const std::string kScript = ZV_SOURCE_DIR "/scripts/powercut";

// The script in a process group of its own, its output read as it comes.
class Script {
 public:
  explicit Script(const std::string& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      const std::string cmd = "BUILD_DIR='" ZV_BINARY_DIR "' SEED=20261221 exec '" + kScript + "' " + args;
      execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Script() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until a line holding `what` has come (true) or the output ended.
  bool readUntil(const std::string& what) {
    for (;;) {
      if (out_.find(what, scanned_) != std::string::npos) return true;
      scanned_ = out_.size() > what.size() ? out_.size() - what.size() : 0;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  int wait() {
    readUntil("\x01never");
    waitpid(pid_, &status_, 0);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  // The value after "NAME " on the output's first line that has one.
  std::string field(const std::string& name) const {
    const size_t at = out_.find(name + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return out_.substr(from, out_.find_first_of(" ;\n", from) - from);
  }
  std::string skipLine() const {
    const size_t at = out_.find("powercut: skipped:");
    return at == std::string::npos ? "" : out_.substr(at, out_.find('\n', at) - at);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
  size_t scanned_ = 0;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The settings a run found before it changed them, from its line
// "settings found: vm.dirty_expire_centisecs=3000 ...".
std::map<std::string, std::string> found(const std::string& out) {
  std::map<std::string, std::string> settings;
  const size_t at = out.find("settings found:");
  if (at == std::string::npos) return settings;
  std::istringstream line(out.substr(at + 15, out.find('\n', at) - at - 15));
  std::string kv;
  while (line >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) settings[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return settings;
}

// The same settings as the machine has them now.
std::map<std::string, std::string> current(const std::map<std::string, std::string>& like) {
  std::map<std::string, std::string> settings;
  for (const auto& [name, value] : like) {
    std::string file = "/proc/sys/" + name;
    for (size_t i = 10; i < file.size(); ++i)
      if (file[i] == '.') file[i] = '/';
    std::string now = readAll(file);
    while (!now.empty() && now.back() == '\n') now.pop_back();
    settings[name] = now;
  }
  return settings;
}

// What a run left behind, asked while no run of the script can start.
std::string leftovers() {
  const int lock = open("/tmp/zv-powercut.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  std::string out;
  if (FILE* p = popen(("'" + kScript + "' --leftovers 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  if (lock >= 0) close(lock);
  return out;
}

// Waits for a process that is not this one's child to end.
void waitForEnd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, -1);
  close(fd);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedLine =
    "real power cuts run in the plain build only: they test the file systems and the script, which a "
    "sanitizer's build only slows down (and LeakSanitizer cannot run under strace)";

TEST(SlowPowerCut, RealFileSystemsHealInOneRunAfterACut) {
  if (kSanitized) GTEST_SKIP() << kSanitizedLine;
  Script run("3");
  const int status = run.wait();
  if (status == 77) GTEST_SKIP() << run.skipLine();
  EXPECT_EQ(status, 0) << run.out();
  std::printf("%s", run.out().c_str());
  EXPECT_EQ(leftovers(), "");
  const auto before = found(run.out());
  EXPECT_EQ(before.size(), 3u) << run.out();
  EXPECT_EQ(current(before), before);
}

// Stopped once its cuts have begun (loop devices attached, images mounted,
// servers and runs going): by Ctrl-C, by a service manager's SIGTERM, and
// by SIGKILL to its whole process group, which only its watchdog survives.
TEST(SlowPowerCut, StoppedPartWayItLeavesNothingBehind) {
  if (kSanitized) GTEST_SKIP() << kSanitizedLine;
  for (const auto& [sig, group] : {std::pair{SIGINT, false}, {SIGTERM, false}, {SIGKILL, true}}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (group ? " to the process group" : " to the script"));
    Script run("50 ext4-ordered xfs btrfs");
    if (!run.readUntil("cutting")) {
      const int status = run.wait();
      if (status == 77) GTEST_SKIP() << run.skipLine();
      FAIL() << "the cuts never began (exit " << status << "):\n" << run.out();
    }
    const auto before = found(run.out());
    ASSERT_EQ(before.size(), 3u) << run.out();
    EXPECT_NE(current(before), before) << "the run changed no setting";
    const pid_t watchdog = std::atoi(run.field("watchdog").c_str());
    ASSERT_GT(watchdog, 0) << run.out();
    ::kill(group ? -run.pid() : run.pid(), sig);
    run.wait();
    waitForEnd(watchdog);
    EXPECT_EQ(leftovers(), "") << run.out();
    EXPECT_EQ(current(before), before);
  }
}

}  // namespace
}  // namespace zv::test
