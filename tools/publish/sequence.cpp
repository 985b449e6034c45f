#include "tools/publish/sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "engine/text.h"
#include "tools/publish/publish.h"

namespace zv::publish {

namespace {

[[noreturn]] void fail(const std::string& op, const std::string& path, int code) {
  throw PublishError("cannot " + op + " " + printable(path) + ": " + std::strerror(code));
}

// The whole of a regular file (links not followed), nothing when it is missing.
std::optional<std::string> readSmall(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("inspect", path, errno);
  if (!S_ISREG(st.st_mode)) throw PublishError("not a regular file: " + printable(path));
  if (st.st_size > limit) throw PublishError("too large: " + printable(path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) throw PublishError("too large: " + printable(path));
  }
  return out;
}

void makeFolder(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("create folder", part, errno);
  }
}

}  // namespace

int64_t nextSequence(const std::string& outDir) {
  int64_t last = 0;
  const std::string seqPath = joinPath(outDir, layout::sequenceFile);
  if (auto text = readSmall(seqPath, 64)) {
    std::string_view digits = *text;
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    if (!parseInt64(digits, last) || last < 0 || digits.empty() || digits[0] < '0' || digits[0] > '9')
      throw PublishError("the release sequence file holds no number: " + printable(seqPath));
  }
  if (auto manifest = readSmall(joinPath(outDir, layout::manifestFile), maxManifestBytes))
    last = std::max(last, sequenceOf(*manifest));
  if (last == INT64_MAX) throw PublishError("the release sequence cannot go higher");
  return last + 1;
}

void saveSequence(const std::string& outDir, int64_t sequence) {
  const std::string path = joinPath(outDir, layout::sequenceFile);
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string tmp = dir + "/.sequence.tmp";
  makeFolder(dir);
  const std::string text = std::to_string(sequence) + "\n";
  ::unlink(tmp.c_str());  // whatever an earlier run left there, a link included
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      fail("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    fail("flush", tmp, e);
  }
  if (::close(fd) != 0) fail("write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", tmp, errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail("open folder", dir, errno);
  // Some file systems cannot flush a folder; the file itself is flushed already.
  if (::fsync(dfd) != 0 && errno != EINVAL && errno != EROFS) {
    const int e = errno;
    ::close(dfd);
    fail("flush folder", dir, e);
  }
  ::close(dfd);
}

}  // namespace zv::publish
