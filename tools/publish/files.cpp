/*
 * Holds the one file system the process uses for output trees and rewords its errors.
 */
#include "tools/publish/files.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zv::publish {

namespace {

// Created at first use; returning a reference to the pointer lets useFiles replace it.
std::shared_ptr<FileSystem>& current() {
  static std::shared_ptr<FileSystem> fs = defaultFileSystem();
  return fs;
}

}  // namespace

FileSystem& files() { return *current(); }

void useFiles(std::shared_ptr<FileSystem> fs) { current() = std::move(fs); }

void failFile(const std::string& op, const std::string& path, int code) {
  throw PublishError("cannot " + op + " " + printable(path) + ": " + std::strerror(code));
}

bool removeFile(const std::string& path) {
  try {
    files().remove(path);
    return true;
  } catch (const FileError& e) {
    // Already gone is an answer, not a failure.
    if (e.code() == ENOENT) return false;
    failFile("remove", path, e.code());
  }
}

}  // namespace zv::publish
