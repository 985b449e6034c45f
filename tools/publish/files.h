// The publisher's door to its output tree: the engine's FileSystem, so that a
// test can count its steps and end the run at any one of them, as the
// engine's are; failures come out as PublishError in the publisher's words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/errors.h"
#include "engine/fm.h"
#include "tools/publish/errors.h"

namespace zv::publish {

// What the publisher creates in an output tree, less the umask: a tree that
// is served must not turn writable to the group under a umask of 002.
inline constexpr uint32_t fileMode = 0644, folderMode = 0755;

// The file system every step on an output tree goes through: the POSIX one
// unless useFiles replaced it.
FileSystem& files();
// Replaces it for the whole process, before any run starts (a test's
// counting wrapper).
void useFiles(std::shared_ptr<FileSystem> fs);

// "cannot <op> <path>: <the system's reason>".
[[noreturn]] void failFile(const std::string& op, const std::string& path, int code);

// Runs step(), a FileError becoming failFile(op, path, its code).
template <class Step>
auto onTree(const std::string& op, const std::string& path, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const FileError& e) {
    failFile(op, path, e.code());
  }
}

// Removes a file or empty folder; false when there was none. Throws PublishError.
bool removeFile(const std::string& path);

}  // namespace zv::publish
