// macOS: fsync leaves the data in the drive's cache, F_FULLFSYNC empties it;
// there is no syncfs, so a volume flush is an fsync of each file under the
// folder and one F_FULLFSYNC at the end, which takes the drive's whole cache.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/platform.h"

namespace zv::platform {

namespace {

int fsyncRetried(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int fullSync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno == EINTR) continue;
    // Some file systems (network, FAT) take no F_FULLFSYNC: fsync is all
    // they offer.
    if (errno == ENOTSUP || errno == EINVAL) return fsyncRetried(fd);
    return errno;
  }
  return 0;
}

// fsync of every file and folder below the open folder `dirFd` (which stays
// open); links are not followed. The first failure is returned.
int fsyncTree(int dirFd, int depth) {
  if (depth > 256) return ELOOP;
  int fd = ::dup(dirFd);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int result = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    int child = ::openat(dirFd, ent->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    int e = S_ISDIR(st.st_mode) ? fsyncTree(child, depth + 1) : 0;
    if (e == 0) e = fsyncRetried(child);
    ::close(child);
    if (result == 0) result = e;
  }
  ::closedir(d);
  return result;
}

}  // namespace

int flushFile(int fd) { return fullSync(fd); }

int flushFileData(int fd) { return fullSync(fd); }

void startWriteback(int, int64_t, int64_t) {}

int flushVolume(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = fsyncTree(fd, 0);
  if (e == 0) e = fullSync(fd);
  ::close(fd);
  return e;
}

FileTime modifiedTime(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtimespec.tv_sec), static_cast<int64_t>(st.st_mtimespec.tv_nsec)};
}

int closeOnExecPipe(int fds[2]) {
  // No pipe2 here: a fork on another thread between the two steps can hand
  // its child these ends, which then keep the pipe open until that child ends.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return e;
    }
  }
  return 0;
}

void adviseSequentialRead(int fd) { ::fcntl(fd, F_RDAHEAD, 1); }

}  // namespace zv::platform
