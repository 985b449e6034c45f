// macOS: posix_spawn closes the descriptors itself when asked to (there is no
// closefrom action); no call ties a child to its parent; sysctl tells when
// this process started.
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine/platform/platform.h"
#include "engine/platform/spawn.h"

namespace zv::platform {

int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags) {
  // Every descriptor without a file action closes in the child; standard
  // output and error have theirs, standard input is named to stay.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
}

void endWithParent(int) {}

double processAge() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, ::getpid()};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return -1;
  const timeval start = info.kp_proc.p_starttime;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return double(now.tv_sec - start.tv_sec) + double(now.tv_usec - start.tv_usec) / 1e6;
}

}  // namespace zv::platform
