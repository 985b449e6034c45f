// Linux: glibc's spawn extension closes the descriptors; prctl ties a child to
// its parent; /proc tells when this process started.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/platform/platform.h"
#include "engine/platform/spawn.h"

namespace zv::platform {

int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short&) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

void endWithParent(int signal) { ::prctl(PR_SET_PDEATHSIG, signal); }

namespace {

// Seconds since boot at which this process started, from /proc/self/stat.
double processStartSinceBoot() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces; fields resume after its closing paren.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 3 is the state; starttime is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return -1;
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

double sinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

double processAge() {
  const double start = processStartSinceBoot();
  return start >= 0 ? sinceBoot() - start : -1;
}

}  // namespace zv::platform
