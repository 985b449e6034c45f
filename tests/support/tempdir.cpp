#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/fm.h"

namespace zv::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/zv-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  try {
    defaultFileSystem()->removeAll(path_);
  } catch (...) {
    // A test that made its folder unremovable leaves it behind in /tmp.
  }
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void writeFile(const std::string& path, std::string_view data) {
  auto fs = defaultFileSystem();
  std::string parent = parentPath(path);
  if (!parent.empty()) fs->mkdirs(parent);
  fs->writeAll(path, data);
}

std::string readFile(const std::string& path) {
  try {
    return defaultFileSystem()->readAll(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("readFile: ") + e.what());
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void setMtime(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = nsec;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
}

}  // namespace zv::test
