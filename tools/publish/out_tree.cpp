#include "tools/publish/out_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/platform/platform.h"
#include "tools/publish/publish.h"

namespace zv::publish {

namespace {

constexpr const char* tmpName = ".publish-tmp";
constexpr const char* lockName = ".publish.lock";

[[noreturn]] void failErrno(const std::string& op, const std::string& path, int code) {
  throw PublishError("cannot " + op + " " + printable(path) + ": " + std::strerror(code));
}

}  // namespace

void mkdirOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  failErrno("create folder", path, e == EEXIST ? ENOTDIR : e);
}

static void mkdirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdirOne(path.substr(0, i));
  }
  mkdirOne(path);
}

void requireFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw PublishError("no such folder: " + printable(path) + " (publishing makes it)");
    failErrno("read folder", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) throw PublishError("not a folder: " + printable(path));
}

void syncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failErrno("open folder", path, errno);
  // Some file systems cannot flush a folder; the data itself is flushed already.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int e = errno;
    ::close(fd);
    failErrno("flush folder", path, e);
  }
  ::close(fd);
}

namespace {

// Our own temporary folder holds only flat files.
void clearFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT) return;
    failErrno("read folder", path, errno);
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string p = path + "/" + n;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) failErrno("remove", p, errno);
  }
}

void writeAllFd(int fd, const void* data, size_t n, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      failErrno("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

OutTree::OutTree(const std::string& outDir, Missing missing) : out_(outDir) {
  while (out_.size() > 1 && out_.back() == '/') out_.pop_back();
  if (missing == Missing::refuse) {
    requireFolder(out_);
  } else {
    mkdirs(out_);
  }
  const std::string lockPath = out_ + "/" + lockName;
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lockFd_ < 0) failErrno("create", lockPath, errno);
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (e == EWOULDBLOCK) throw PublishError("another publish into " + printable(out_) + " is running");
    failErrno("lock", lockPath, e);
  }
  tmp_ = out_ + "/" + tmpName;
  try {
    // The temporary folder is ours and is emptied: whatever else stands at
    // its name (a link to a folder whose files would be deleted, say) goes.
    struct stat st {};
    if (::lstat(tmp_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(tmp_.c_str()) != 0)
      failErrno("remove", tmp_, errno);
    mkdirOne(tmp_);
    clearFolder(tmp_);
  } catch (...) {
    ::close(lockFd_);
    throw;
  }
  made_.insert("");
}

OutTree::~OutTree() {
  try {
    clearFolder(tmp_);
  } catch (...) {
    // Left-overs are cleared by the next run.
  }
  ::rmdir(tmp_.c_str());
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string OutTree::path(std::string_view rel) const { return out_ + "/" + std::string(rel); }

std::optional<int64_t> OutTree::sizeOf(std::string_view rel) const { return treeFileSize(path(rel)); }

std::optional<std::string> OutTree::read(std::string_view rel, int64_t limit) const {
  return readTreeFile(path(rel), limit);
}

std::optional<int64_t> treeFileSize(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> readTreeFile(const std::string& p, int64_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

void OutTree::makeFolders(const std::string& relDir) {
  if (made_.count(relDir)) return;
  const size_t slash = relDir.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : relDir.substr(0, slash);
  makeFolders(parent);
  const std::string full = path(relDir);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    mkdirOne(full);
    touched_.insert(parent);
  } else if (!S_ISDIR(st.st_mode)) {
    failErrno("create folder", full, ENOTDIR);
  }
  made_.insert(relDir);
}

void OutTree::install(std::string_view relView, const void* data, size_t n) {
  const std::string rel(relView);
  const size_t slash = rel.rfind('/');
  const std::string relDir = slash == std::string::npos ? "" : rel.substr(0, slash);
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(dirsLock_);
    makeFolders(relDir);
    id = counter_++;
  }
  const std::string tmp = tmp_ + "/" + std::to_string(id) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) failErrno("create", tmp, errno);
  try {
    writeAllFd(fd, data, n, tmp);
    if (int e = platform::flushFileData(fd); e != 0) failErrno("flush", tmp, e);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    failErrno("write", tmp, e);
  }
  const std::string dest = path(rel);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    failErrno("rename into", dest, e);
  }
  std::lock_guard<std::mutex> g(dirsLock_);
  touched_.insert(relDir);
}

void OutTree::vouchFor(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  std::lock_guard<std::mutex> g(dirsLock_);
  touched_.insert(slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash)));
}

void OutTree::syncFolders() {
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> g(dirsLock_);
    dirs.swap(touched_);
  }
  // With every folder on the way up: a folder an earlier, killed run made
  // may itself not be durable in its parent yet.
  std::set<std::string> all;
  for (std::string d : dirs) {
    for (;;) {
      if (!all.insert(d).second || d.empty()) break;
      const size_t slash = d.rfind('/');
      d = slash == std::string::npos ? std::string() : d.substr(0, slash);
    }
  }
  for (const auto& d : all) syncFolder(d.empty() ? out_ : path(d));
}

}  // namespace zv::publish
