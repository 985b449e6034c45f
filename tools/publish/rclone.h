// Running rclone: an argument list (never a shell), its JSON log read for the
// bytes moved and the error messages, and its listings read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/publish/out_tree.h"

namespace zv::publish {

// rclone's exit statuses for "directory not found" and "file not found".
inline constexpr int rcloneDirNotFound = 3;
inline constexpr int rcloneFileNotFound = 4;

struct RunResult {
  int status = -1;
  std::string out;
  std::vector<std::string> errors;  // rclone's error messages, oldest first
};

class Rclone {
 public:
  // `stop` ends a run early: rclone is stopped and run() throws PublishError.
  Rclone(std::string program, const std::atomic<bool>* stop) : program_(std::move(program)), stop_(stop) {}

  // Runs rclone with `args` (options, then "--" and the paths). onBytes gets
  // the bytes this run has moved so far.
  RunResult run(const std::vector<std::string>& args, const std::function<void(int64_t)>& onBytes = {}) const;

 private:
  std::string program_;
  const std::atomic<bool>* stop_;
};

// Throws the PublishError for a failed run of `what`, with rclone's last message.
[[noreturn]] void failed(const std::string& what, const RunResult& r);

// Each line of what rclone printed (a name may hold any byte but a line feed).
template <class Fn>
void forEachOutputLine(const std::string& out, Fn&& fn) {
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    fn(out.substr(pos, end - pos));
    pos = end + 1;
  }
}

// A list of names for rclone's --files-from-raw, in OUT's temporary folder
// while it lives.
class ListFile {
 public:
  ListFile(const OutTree& out, const std::string& name, const std::vector<std::string>& rels);
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Files under a remote folder with their sizes; empty when it does not exist.
std::map<std::string, int64_t> remoteFiles(const Rclone& rclone, const std::string& remote);

}  // namespace zv::publish
