// Linux: fsync and fdatasync reach the disk itself; sync_file_range starts
// write-back early; syncfs flushes a whole file system at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/platform.h"

namespace zv::platform {

int flushFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flushFileData(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void startWriteback(int fd, int64_t offset, int64_t length) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

int flushVolume(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::syncfs(fd);
  int e = errno;
  ::close(fd);
  return rc != 0 ? e : 0;
}

FileTime modifiedTime(const struct stat& st) {
  // tv_nsec is always 0..999999999, so tv_sec is already the floor, also
  // for times before 1970.
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

int closeOnExecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

void adviseSequentialRead(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace zv::platform
