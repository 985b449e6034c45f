/*
 * Writes files into the output tree so that a crash does not leave a half-written file under a
 * final name. The constructor takes the lock and then empties the temporary folder; install writes
 * and flushes there and renames into place; syncFolders flushes the folders that gained entries.
 * Callers put a syncFolders between files that must become durable in order. Threads share the
 * folder sets and the counter under dirsLock_, while the file writing itself runs outside it.
 */
#include "tools/publish/out_tree.h"

#include <cerrno>
#include <vector>

#include "tools/publish/files.h"
#include "tools/publish/publish.h"

namespace zv::publish {

namespace {

constexpr const char* tmpName = ".publish-tmp";
constexpr const char* lockName = ".publish.lock";

bool isFolder(const std::optional<FileInfo>& info) { return info && info->type == FileInfo::Type::directory; }

}  // namespace

void mkdirOne(const std::string& path) {
  onTree("create folder", path, [&] {
    // stat follows links, so a link to a folder is accepted. What lstat still finds after that,
    // such as a plain file or a dangling link, blocks the name.
    if (isFolder(files().stat(path))) return;
    if (files().lstat(path)) failFile("create folder", path, ENOTDIR);
    files().mkdirs(path, folderMode);
  });
}

static void mkdirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdirOne(path.substr(0, i));
  }
  mkdirOne(path);
}

void requireFolder(const std::string& path) {
  const auto info = onTree("read folder", path, [&] { return files().stat(path); });
  if (!info) throw PublishError("no such folder: " + printable(path) + " (publishing makes it)");
  if (!isFolder(info)) throw PublishError("not a folder: " + printable(path));
}

void syncFolder(const std::string& path) {
  try {
    files().syncDir(path);
  } catch (const FileError& e) {
    // Some file systems cannot flush a folder; the data itself is flushed already.
    if (e.code() != EINVAL && e.code() != EROFS) failFile("flush folder", path, e.code());
  }
}

namespace {

// Our own temporary folder holds only flat files.
void clearFolder(const std::string& path) {
  std::vector<std::string> names;
  try {
    names = files().list(path);
  } catch (const FileError& e) {
    if (e.code() == ENOENT) return;
    failFile("read folder", path, e.code());
  }
  for (const auto& n : names) removeFile(path + "/" + n);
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
  // Locked before the temporary folder is touched, since clearing it would delete files a running
  // publisher is still writing.
  lock_ = onTree("lock", lockPath, [&] {
    auto lock = files().openLock(lockPath);
    if (!lock->tryTake()) throw PublishError("another publish into " + printable(out_) + " is running");
    return lock;
  });
  tmp_ = out_ + "/" + tmpName;
  // The temporary folder is ours and is emptied: whatever else stands at
  // its name (a link to a folder whose files would be deleted, say) goes.
  const auto tmpInfo = onTree("read", tmp_, [&] { return files().lstat(tmp_); });
  if (tmpInfo && tmpInfo->type != FileInfo::Type::directory) removeFile(tmp_);
  mkdirOne(tmp_);
  clearFolder(tmp_);
  // The empty path stands for the output folder itself; having it here ends the recursion in
  // makeFolders.
  made_.insert("");
}

OutTree::~OutTree() {
  // Members are destroyed after this body, so the lock is still held while the folder is cleared.
  try {
    clearFolder(tmp_);
    removeFile(tmp_);
  } catch (...) {
    // Left-overs are cleared by the next run.
  }
}

std::string OutTree::path(std::string_view rel) const { return out_ + "/" + std::string(rel); }

std::optional<int64_t> OutTree::sizeOf(std::string_view rel) const { return treeFileSize(path(rel)); }

std::optional<std::string> OutTree::read(std::string_view rel, int64_t limit) const {
  return readTreeFile(path(rel), limit);
}

std::optional<int64_t> treeFileSize(const std::string& p) {
  std::optional<FileInfo> info;
  try {
    info = files().lstat(p);
  } catch (const FileError&) {
    return std::nullopt;
  }
  if (!info || info->type != FileInfo::Type::file) return std::nullopt;
  return info->size;
}

std::optional<std::string> readTreeFile(const std::string& p, int64_t limit) {
  const auto size = treeFileSize(p);
  if (!size || *size > limit) return std::nullopt;
  try {
    auto f = files().open(p, FileSystem::Open::read);
    std::string data(static_cast<size_t>(*size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const size_t r = f->read(data.data() + got, data.size() - got);
      // The file got shorter since its size was taken; what was read is returned, cut to length
      // below.
      if (r == 0) break;
      got += r;
    }
    data.resize(got);
    return data;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

void OutTree::makeFolders(const std::string& relDir) {
  if (made_.count(relDir)) return;
  const size_t slash = relDir.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : relDir.substr(0, slash);
  makeFolders(parent);
  const std::string full = path(relDir);
  // lstat, so unlike in mkdirOne a link inside the tree is refused even when it leads to a folder.
  const auto info = onTree("create folder", full, [&] { return files().lstat(full); });
  if (!info) {
    mkdirOne(full);
    touched_.insert(parent);
  } else if (!isFolder(info)) {
    failFile("create folder", full, ENOTDIR);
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
    // A number of its own for each call keeps two threads from sharing a temporary file, even for
    // the same rel.
    id = counter_++;
  }
  const std::string tmp = tmp_ + "/" + std::to_string(id) + ".tmp";
  try {
    auto f = onTree("create", tmp, [&] { return files().open(tmp, FileSystem::Open::replace, fileMode); });
    onTree("write", tmp, [&] { f->write(static_cast<const char*>(data), n); });
    // Flushed before the rename, or a crash could leave the final name on a file whose bytes never
    // reached the disk.
    onTree("flush", tmp, [&] { f->dataSync(); });
    onTree("write", tmp, [&] { f->close(); });
  } catch (const PublishError&) {
    try {
      removeFile(tmp);
    } catch (const PublishError&) {
      // The next run clears the temporary folder.
    }
    throw;
  }
  const std::string dest = path(rel);
  onTree("rename into", dest, [&] { files().rename(tmp, dest); });
  std::lock_guard<std::mutex> g(dirsLock_);
  // Noted after the rename: if noted earlier, a syncFolders in another thread could flush the
  // folder before the entry was there.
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
    // Swapped out so the flushes run without the lock; folders touched meanwhile wait for the next
    // call.
    dirs.swap(touched_);
  }
  // With every folder on the way up: a folder an earlier, killed run made
  // may itself not be durable in its parent yet.
  std::set<std::string> all;
  for (std::string d : dirs) {
    for (;;) {
      // A folder already in the set has its parents there too, so the walk can stop. With
      // objects/ab and objects/cd, the second walk stops at objects, and four folders are flushed,
      // the output folder among them.
      if (!all.insert(d).second || d.empty()) break;
      const size_t slash = d.rfind('/');
      d = slash == std::string::npos ? std::string() : d.substr(0, slash);
    }
  }
  for (const auto& d : all) syncFolder(d.empty() ? out_ : path(d));
}

}  // namespace zv::publish
