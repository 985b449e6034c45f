// A FileSystem that announces each of its steps with one byte on a pipe
// before taking it ('x' for a removal, '.' for any other step), so that the
// test on the other end can kill the process at any counted step. Used by the
// helper programs the crash tests run (zv_apply_child, zv_publish_child).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/fm.h"

namespace zv::test {

class EventFs : public FileSystem {
 public:
  EventFs(std::shared_ptr<FileSystem> base, int fd) : base_(std::move(base)), fd_(fd) {}

  using FileSystem::mkdirs;
  using FileSystem::open;
  std::unique_ptr<File> open(const std::string& p, Open m, uint32_t perms) override {
    return tick(), base_->open(p, m, perms);
  }
  std::string readAll(const std::string& p) override { return tick(), base_->readAll(p); }
  void writeAll(const std::string& p, std::string_view d) override { tick(), base_->writeAll(p, d); }
  void writeAtomic(const std::string& p, std::string_view d) override { tick(), base_->writeAtomic(p, d); }
  void append(const std::string& p, std::string_view d) override { tick(), base_->append(p, d); }
  std::optional<FileInfo> lstat(const std::string& p) override { return tick(), base_->lstat(p); }
  std::optional<FileInfo> stat(const std::string& p) override { return tick(), base_->stat(p); }
  void mkdirs(const std::string& p, uint32_t perms) override { tick(), base_->mkdirs(p, perms); }
  void remove(const std::string& p) override { tick('x'), base_->remove(p); }
  void removeAll(const std::string& p) override { tick('x'), base_->removeAll(p); }
  void rename(const std::string& f, const std::string& t) override { tick(), base_->rename(f, t); }
  void chmod(const std::string& p, uint32_t m) override { tick(), base_->chmod(p, m); }
  std::optional<int64_t> freeSpace(const std::string& p) override { return tick(), base_->freeSpace(p); }
  void syncFs(const std::string& p) override { tick(), base_->syncFs(p); }
  void syncDir(const std::string& p) override { tick(), base_->syncDir(p); }
  std::unique_ptr<FileLock> openLock(const std::string& p) override { return tick(), base_->openLock(p); }

 private:
  void tick(char what = '.') {
    if (::write(fd_, &what, 1) != 1) std::_Exit(3);
  }
  std::shared_ptr<FileSystem> base_;
  int fd_;
};

}  // namespace zv::test
