// Walking a build folder and deciding which names a manifest can carry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>

#include "engine/layout.h"
#include "engine/manifest.h"
#include "tools/publish/scan.h"
#include "engine/text.h"

namespace zv::publish {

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
  if (path.substr(0, path.find('/')) == layout::zvDir)
    return "lies inside " + std::string(layout::zvDir) + ", the launcher's state folder";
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

// A name as macOS's default volume compares it: case folded and composed,
// so "A.txt" and "a.txt", or a composed "é" and "e" + combining accent, are
// one name there. (Names reaching this are valid UTF-8.)
std::string folded(const std::string& name) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return name;
  std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

// Two names the game's volume would take for one would install as one file
// (or a file where a folder goes), and every check would then find it wrong.
void refuseLookalikes(const std::vector<BuildFile>& files) {
  std::map<std::string, std::string> seen;     // folded file path -> path
  std::map<std::string, std::string> folders;  // folded folder path -> a path under it
  for (const auto& f : files) {
    const std::string key = folded(f.path);
    if (auto [it, fresh] = seen.emplace(key, f.path); !fresh)
      fail("file name differs only in case or Unicode form from " + printable(it->second) +
               " (one name on the game's volume)",
           f.path);
    for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
      folders.emplace(folded(f.path.substr(0, slash)), f.path);
  }
  for (const auto& [key, path] : seen)
    if (auto it = folders.find(key); it != folders.end())
      fail("file name is, but for case or Unicode form, the folder of " + printable(it->second) +
               " (one name on the game's volume)",
           path);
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
  refuseLookalikes(files);
  return files;
}

}  // namespace zv::publish
