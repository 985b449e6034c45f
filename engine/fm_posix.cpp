// The POSIX file system behind FileSystem, and the whole-file helpers every
// implementation shares (they only use open(), so a wrapping test file system
// sees and can fail every read and write they make).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/errors.h"
#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/platform/platform.h"

namespace zv {

namespace {

// Writes go to the kernel in pieces of at most this size. One large write
// lets the kernel back the file with huge page-cache folios, and finding
// those (compaction, or on a virtual machine memory the host has taken back)
// made a 4 MiB pwrite into a fresh file about ten times slower than the same
// bytes in 256 KiB pieces; small pieces cost a few more system calls.
constexpr size_t writePiece = size_t{256} << 10;

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  size_t read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) throwFileError(errno, "read", path_);
    }
  }

  size_t readAt(int64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) throwFileError(errno, "read", path_);
    }
  }

  void write(const char* buf, size_t n) override { writeAll(buf, n, std::nullopt); }

  void writeAt(int64_t offset, const char* buf, size_t n) override { writeAll(buf, n, offset); }

  void seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throwFileError(errno, "seek", path_);
  }

  int64_t seekEnd() override {
    off_t at = ::lseek(fd_, 0, SEEK_END);
    if (at < 0) throwFileError(errno, "seek", path_);
    return static_cast<int64_t>(at);
  }

  void truncate(int64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) throwFileError(errno, "truncate", path_);
    }
  }

  void sync() override {
    if (int e = platform::flushFile(fd_); e != 0) throwFileError(e, "sync", path_);
  }

  void dataSync() override {
    if (int e = platform::flushFileData(fd_); e != 0) throwFileError(e, "sync", path_);
  }

  void startFlush(int64_t offset, int64_t length) override { platform::startWriteback(fd_, offset, length); }

  void close() override {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried; the error itself still matters (NFS, quota).
    if (::close(fd) != 0 && errno != EINTR) throwFileError(errno, "close", path_);
  }

 private:
  // All n bytes, in pieces, at offset or (without one) at the position.
  void writeAll(const char* buf, size_t n, std::optional<int64_t> offset) {
    while (n > 0) {
      const size_t piece = std::min(n, writePiece);
      ssize_t w = offset ? ::pwrite(fd_, buf, piece, static_cast<off_t>(*offset)) : ::write(fd_, buf, piece);
      if (w < 0) {
        if (errno == EINTR) continue;
        throwFileError(errno, "write", path_);
      }
      if (w == 0) throwFileError(EIO, "write", path_);
      buf += w;
      n -= static_cast<size_t>(w);
      if (offset) *offset += w;
    }
  }

  int fd_;
  std::string path_;
};

FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::file;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::symlink;
  } else {
    info.type = FileInfo::Type::other;
  }
  info.size = static_cast<int64_t>(st.st_size);
  const platform::FileTime mtime = platform::modifiedTime(st);
  info.mtimeSec = mtime.sec;
  info.mtimeNsec = mtime.nsec;
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.allocated = static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
  return info;
}

// Removes everything below the open folder dirfd, never following a link.
void removeContents(int dirfd, const std::string& path) {
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    int e = errno;
    ::close(dirfd);
    throwFileError(e, "remove", path);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) throwFileError(errno, "remove", path);
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string child = joinPath(path, name);
    if (::unlinkat(dirfd, name, 0) == 0) continue;
    if (errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) throwFileError(errno, "remove", child);
    int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) throwFileError(errno, "remove", child);
    removeContents(sub, child);
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
      throwFileError(errno, "remove", child);
  }
}

class PosixLock final : public FileLock {
 public:
  PosixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLock() override { ::close(fd_); }  // closing releases the lock
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

  bool tryTake() override {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) throwFileError(errno, "lock", path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  using FileSystem::mkdirs;
  using FileSystem::open;

  std::unique_ptr<File> open(const std::string& path, Open mode, uint32_t perms) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case Open::read: flags |= O_RDONLY; break;
      case Open::write: flags |= O_RDWR; break;
      case Open::create: flags |= O_RDWR | O_CREAT; break;
      case Open::replace: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    // Nothing is ever written through a link: one planted at the name fails
    // the open (ELOOP) instead of carrying the write elsewhere.
    if (mode != Open::read) flags |= O_NOFOLLOW;
    for (;;) {
      int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
      if (fd >= 0) return std::make_unique<PosixFile>(fd, path);
      if (errno != EINTR) throwFileError(errno, "open", path);
    }
  }

  std::optional<FileInfo> lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throwFileError(errno, "lstat", path);
    }
    return toInfo(st);
  }

  std::optional<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throwFileError(errno, "stat", path);
    }
    return toInfo(st);
  }

  void mkdirs(const std::string& path, uint32_t perms) override {
    if (path.empty()) return;
    if (::mkdir(path.c_str(), static_cast<mode_t>(perms)) == 0) return;
    int e = errno;
    if (e == EEXIST) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      throwFileError(ENOTDIR, "mkdir", path);
    }
    if (e != ENOENT) throwFileError(e, "mkdir", path);
    std::string parent = parentPath(path);
    if (parent.empty() || parent == path) throwFileError(e, "mkdir", path);
    mkdirs(parent, perms);
    if (::mkdir(path.c_str(), static_cast<mode_t>(perms)) == 0) return;
    e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throwFileError(e, "mkdir", path);
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return;
    if (errno != EISDIR && errno != EPERM) throwFileError(errno, "remove", path);
    if (::rmdir(path.c_str()) != 0) throwFileError(errno, "remove", path);
  }

  void removeAll(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return;
    if (errno == ENOENT || errno == ENOTDIR) return;
    if (errno != EISDIR && errno != EPERM) throwFileError(errno, "remove", path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwFileError(errno, "remove", path);
    removeContents(fd, path);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throwFileError(errno, "remove", path);
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) throwFileError(errno, "rename", from + " -> " + to);
  }

  void chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throwFileError(errno, "chmod", path);
  }

  std::optional<int64_t> freeSpace(const std::string& path) override {
    struct statvfs vs;
    if (::statvfs(path.c_str(), &vs) != 0) return std::nullopt;
    return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  }

  void syncFs(const std::string& path) override {
    if (int e = platform::flushVolume(path); e != 0) throwFileError(e, "syncfs", path);
  }

  void syncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwFileError(errno, "sync", dir);
    int e = platform::flushFile(fd);
    ::close(fd);
    // A file system that cannot flush a folder on its own (EINVAL) keeps
    // its names with the data it flushes.
    if (e != 0 && e != EINVAL) throwFileError(e, "sync", dir);
  }

  std::unique_ptr<FileLock> openLock(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwFileError(errno, "open", path);
    return std::make_unique<PosixLock>(fd, path);
  }
};

}  // namespace

std::vector<std::string> FileSystem::list(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throwFileError(errno, "opendir", dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err) throwFileError(err, "readdir", dir);
  return names;
}

std::string FileSystem::readAll(const std::string& path) {
  auto f = open(path, Open::read);
  std::string data;
  // Room for the whole file at once: growing by doubling would need up to
  // three times a large file's size on the way.
  try {
    const int64_t size = f->seekEnd();
    f->seek(0);
    if (size > 0) data.reserve(static_cast<size_t>(size));
  } catch (const FileError&) {
    f = open(path, Open::read);  // not seekable: read it as it comes
  }
  char buf[65536];
  for (;;) {
    size_t n = f->read(buf, sizeof buf);
    if (n == 0) break;
    data.append(buf, n);
  }
  f->close();
  return data;
}

bool FileSystem::holds(const std::string& path, std::string_view data) {
  auto f = open(path, Open::read);
  std::vector<char> buf(1 << 20);
  size_t at = 0;
  for (;;) {
    const size_t n = f->read(buf.data(), buf.size());
    if (n == 0) break;
    if (n > data.size() - at || std::memcmp(buf.data(), data.data() + at, n) != 0) return false;
    at += n;
  }
  f->close();
  return at == data.size();
}

void FileSystem::writeAll(const std::string& path, std::string_view data) {
  auto f = open(path, Open::replace);
  f->write(data.data(), data.size());
  f->close();
}

void FileSystem::writeAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + std::string(layout::atomicTmpSuffix);
  try {
    // Writing opens never follow a link: one planted at the temporary name
    // would fail every write, so it goes first.
    if (auto info = lstat(tmp); info && info->type != FileInfo::Type::file) removeAll(tmp);
    auto f = open(tmp, Open::replace);
    f->write(data.data(), data.size());
    f->dataSync();
    f->close();
    rename(tmp, path);
  } catch (...) {
    // The leftover is overwritten by the next write; the first error matters.
    bestEffort([&] { remove(tmp); });
    throw;
  }
}

void FileSystem::append(const std::string& path, std::string_view data) {
  std::unique_ptr<File> f;
  try {
    f = open(path, Open::write);
  } catch (...) {
    bestEffort([&] { writeAll(path, data); });
    return;
  }
  f->seekEnd();
  f->write(data.data(), data.size());
  bestEffort([&] { f->close(); });
}

bool FileSystem::keepsModes(const std::string& dir) {
  const std::string probe = joinPath(dir, layout::modesProbe);
  try {
    if (auto info = lstat(probe); info && info->type != FileInfo::Type::file) removeAll(probe);
    open(probe, Open::replace)->close();
  } catch (const FileError&) {
    return true;  // cannot tell
  }
  bool kept = true;
  try {
    for (uint32_t mode : {0644u, 0755u}) {
      chmod(probe, mode);
      auto info = lstat(probe);
      if (!info || (info->mode & 0777) != mode) kept = false;
    }
  } catch (const FileError&) {
    kept = false;  // a volume that refuses chmod keeps no modes either
  }
  bestEffort([&] { remove(probe); });
  return kept;
}

void FileSystem::move(const std::string& from, const std::string& to) {
  try {
    rename(from, to);
    return;
  } catch (const FileError& e) {
    if (e.code() != EXDEV) throw;
  }
  const std::string tmp = to + std::string(layout::moveTmpSuffix);
  try {
    if (auto info = lstat(tmp); info && info->type != FileInfo::Type::file) removeAll(tmp);
    auto in = open(from, Open::read);
    auto out = open(tmp, Open::replace);
    std::string buf(size_t{1} << 20, '\0');
    for (;;) {
      const size_t n = in->read(buf.data(), buf.size());
      if (n == 0) break;
      out->write(buf.data(), n);
    }
    out->sync();
    out->close();
    bestEffort([&] { in->close(); });
    if (auto info = lstat(from)) chmod(tmp, info->mode);
    rename(tmp, to);
  } catch (...) {
    bestEffort([&] { remove(tmp); });
    throw;
  }
  // Only the staged copy is left; the staging folder goes with it anyway.
  bestEffort([&] { remove(from); });
}

std::shared_ptr<FileSystem> defaultFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

std::string joinPath(std::string_view dir, std::string_view rel) {
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  out += dir;
  if (!dir.empty() && !rel.empty() && dir.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string parentPath(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" has the parent "a"
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace zv
