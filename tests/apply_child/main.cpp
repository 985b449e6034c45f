// zv_apply_child SERVER ROOT MANIFEST-FILE EVENT-FD
//
// Checks ROOT against the manifest and, as an update run does, applies the
// plan, or records the build as installed when there is nothing to do. Writes one byte to EVENT-FD before each
// file-system step and an "I" when the install phase begins: nothing of the
// installed game may change before that byte is on the pipe. Exit status 0
// once installed, 1 on an error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/engine.h"

namespace {

using zv::FileInfo;
using zv::FileSystem;

class EventFs : public FileSystem {
 public:
  EventFs(std::shared_ptr<FileSystem> base, int fd) : base_(std::move(base)), fd_(fd) {}

  std::unique_ptr<zv::File> open(const std::string& p, Open m) override { return tick(), base_->open(p, m); }
  std::string readAll(const std::string& p) override { return tick(), base_->readAll(p); }
  void writeAll(const std::string& p, std::string_view d) override { tick(), base_->writeAll(p, d); }
  void writeAtomic(const std::string& p, std::string_view d) override { tick(), base_->writeAtomic(p, d); }
  void append(const std::string& p, std::string_view d) override { tick(), base_->append(p, d); }
  std::optional<FileInfo> lstat(const std::string& p) override { return tick(), base_->lstat(p); }
  std::optional<FileInfo> stat(const std::string& p) override { return tick(), base_->stat(p); }
  void mkdirs(const std::string& p) override { tick(), base_->mkdirs(p); }
  void remove(const std::string& p) override { tick(), base_->remove(p); }
  void removeAll(const std::string& p) override { tick(), base_->removeAll(p); }
  void rename(const std::string& f, const std::string& t) override { tick(), base_->rename(f, t); }
  void chmod(const std::string& p, uint32_t m) override { tick(), base_->chmod(p, m); }
  std::optional<int64_t> freeSpace(const std::string& p) override { return tick(), base_->freeSpace(p); }
  void syncFs(const std::string& p) override { tick(), base_->syncFs(p); }
  void syncDir(const std::string& p) override { tick(), base_->syncDir(p); }
  std::unique_ptr<zv::FileLock> openLock(const std::string& p) override { return tick(), base_->openLock(p); }

 private:
  void tick() {
    if (::write(fd_, ".", 1) != 1) std::_Exit(3);
  }
  std::shared_ptr<FileSystem> base_;
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zv_apply_child SERVER ROOT MANIFEST-FILE EVENT-FD\n");
    return 2;
  }
  const int fd = std::atoi(argv[4]);
  try {
    std::string text = zv::defaultFileSystem()->readAll(argv[3]);
    zv::Engine e(argv[1], argv[2]);
    e.fm = std::make_shared<EventFs>(zv::defaultFileSystem(), fd);
    e.sleep = [](double) {};
    e.onProgress = [fd](const zv::Progress& p) {
      if (p.phase == zv::Phase::installing && ::write(fd, "I", 1) != 1) std::_Exit(3);
    };
    zv::Cancel cancel;
    auto manifest = zv::Manifest::parse(text);
    auto plan = e.check(manifest, false, cancel);
    if (plan->nothing()) {
      e.recordInstalled(*manifest);
    } else {
      e.apply(plan, cancel);
    }
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "zv_apply_child: %s\n", ex.what());
    return 1;
  }
}
