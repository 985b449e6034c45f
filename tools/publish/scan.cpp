// Walking a build folder and deciding which names a manifest can carry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/manifest.h"
#include "tools/publish/publish.h"

namespace zv::publish {

std::string printable(std::string_view s) {
  // Valid UTF-8 stays as it is (names in messages should read naturally);
  // control bytes and stray bytes become escapes so a message stays one line.
  std::string out;
  const bool utf8 = validUtf8(s);
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string valueProblem(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return "contains a line break";
  if (!validUtf8(value)) return "is not valid UTF-8";
  return {};
}

std::string pathProblem(std::string_view path) {
  if (auto p = valueProblem(path); !p.empty()) return p;
  if (!Manifest::safe(path)) return "is not a safe relative path";
  // The launcher keeps its own state in <game>/.zv; a build file there would
  // be refused by every launcher.
  if (path == ".zv" || path.starts_with(".zv/")) return "lies inside .zv, the launcher's state folder";
  return {};
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

[[noreturn]] void fail(const std::string& what, const std::string& rel) {
  throw PublishError(what + ": " + (rel.empty() ? std::string(".") : printable(rel)));
}

[[noreturn]] void failErrno(const std::string& op, const std::string& rel, int code) {
  throw PublishError("cannot " + op + " " + (rel.empty() ? std::string(".") : printable(rel)) +
                     ": " + std::strerror(code));
}

// Depth-first walk; `dirFd` is owned by the caller. Files end up in `out`
// in walk order and are sorted afterwards.
void walk(int dirFd, const std::string& rel, std::vector<BuildFile>& out, int depth) {
  if (depth > 256) fail("folders nested too deeply", rel);
  int fd = ::dup(dirFd);
  if (fd < 0) failErrno("read folder", rel, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int e = errno;
    ::close(fd);
    failErrno("read folder", rel, e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) failErrno("read folder", rel, errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) failErrno("inspect", path, errno);
    if (S_ISLNK(st.st_mode)) fail("symbolic link in the build (publish its target instead)", path);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) failErrno("open folder", path, errno);
      try {
        walk(sub, path, out, depth + 1);
      } catch (...) {
        ::close(sub);
        throw;
      }
      ::close(sub);
      continue;
    }
    if (!S_ISREG(st.st_mode)) fail("not a regular file (device, socket or pipe)", path);
    if (auto p = pathProblem(path); !p.empty()) fail("file name " + p, path);
    out.push_back({path, static_cast<int64_t>(st.st_size), (st.st_mode & S_IXUSR) != 0});
  }
}

}  // namespace

std::vector<BuildFile> scanBuild(const std::string& buildDir) {
  int root = ::open(buildDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    throw PublishError("cannot open build folder " + printable(buildDir) + ": " + std::strerror(errno));
  }
  std::vector<BuildFile> files;
  try {
    walk(root, "", files, 0);
  } catch (...) {
    ::close(root);
    throw;
  }
  ::close(root);
  std::sort(files.begin(), files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace zv::publish
