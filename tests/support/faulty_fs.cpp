/*
 * Wraps another file system and makes chosen calls fail, fall short or report made-up values,
 * passing the rest on. The setters store fault settings under one mutex, and later operations look
 * them up there on whichever thread they run. An opened file is a wrapper too, which checks for
 * faults before it reads, writes or syncs the real one. Counters go up before a fault is checked,
 * so failed attempts count, while the durability log gains an entry only after the wrapped call
 * has returned.
 */
#include "tests/support/faulty_fs.h"

#include <algorithm>

#include "engine/errors.h"

namespace zv::test {

// One open file. Its read fault is copied in at open, so changing or clearing that fault later
// leaves this file as it was, whereas write faults, sync faults and the read limit are looked up
// in fs_ at each call.
class FaultyFile final : public File {
 public:
  FaultyFile(FaultyFs& fs, std::unique_ptr<File> inner, std::string path, bool readFault,
             int64_t readAfter, int readErr)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)), readFault_(readFault),
        readAfter_(readAfter), readErr_(readErr) {}

  size_t read(char* buf, size_t n) override {
    n = limit(n);
    size_t got = inner_->read(buf, n);
    readSoFar_ += static_cast<int64_t>(got);
    return got;
  }
  size_t readAt(int64_t offset, char* buf, size_t n) override {
    n = limit(n);
    size_t got = inner_->readAt(offset, buf, n);
    readSoFar_ += static_cast<int64_t>(got);
    return got;
  }
  void write(const char* buf, size_t n) override {
    int err = 0;
    int64_t keep = fs_.writeFault(n, &err);
    // A negative keep means no fault. Otherwise the first keep bytes really go to the inner file
    // before the error is thrown, so the caller is left with a partly written file.
    if (keep < 0) return inner_->write(buf, n);
    if (keep > 0) inner_->write(buf, static_cast<size_t>(keep));
    throwFileError(err, "write", path_);
  }
  void writeAt(int64_t offset, const char* buf, size_t n) override {
    int err = 0;
    int64_t keep = fs_.writeFault(n, &err);
    if (keep < 0) return inner_->writeAt(offset, buf, n);
    if (keep > 0) inner_->writeAt(offset, buf, static_cast<size_t>(keep));
    throwFileError(err, "write", path_);
  }
  void seek(int64_t offset) override { inner_->seek(offset); }
  int64_t seekEnd() override { return inner_->seekEnd(); }
  void truncate(int64_t length) override { inner_->truncate(length); }
  void sync() override {
    if (int err = fs_.syncFault()) throwFileError(err, "sync", path_);
    inner_->sync();
    fs_.note("sync " + path_);
  }
  void dataSync() override {
    if (int err = fs_.syncFault()) throwFileError(err, "sync", path_);
    inner_->dataSync();
    fs_.note("sync " + path_);
  }
  void startFlush(int64_t offset, int64_t length) override { inner_->startFlush(offset, length); }
  void close() override {
    inner_->close();
    // Comes after the inner close, so the hook finds the file already closed, and is not called if
    // that close threw.
    fs_.callHook("close", path_);
  }

 private:
  // Applies the short-read limit and the read fault; returns the bytes to ask for.
  size_t limit(size_t n) {
    {
      std::lock_guard<std::mutex> hold(fs_.lock_);
      if (fs_.readLimit_ > 0) n = std::min(n, fs_.readLimit_);
    }
    if (readFault_) {
      if (readSoFar_ >= readAfter_) throwFileError(readErr_, "read", path_);
      // With readAfter_ 10 and 8 bytes read so far, a request for 4096 is cut to 2; the next read
      // finds 10 >= 10 and throws. Without the cut, one large read could run past the chosen byte.
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), readAfter_ - readSoFar_));
    }
    return n;
  }

  // A plain reference, so the FaultyFs must outlive the files opened through it.
  FaultyFs& fs_;
  std::unique_ptr<File> inner_;
  std::string path_;
  bool readFault_;
  int64_t readAfter_;
  int readErr_;
  // Shared by read and readAt and untouched by seek: it counts bytes delivered, not a position, so
  // reading the same range twice counts twice.
  int64_t readSoFar_ = 0;
};

FaultyFs::FaultyFs(std::shared_ptr<FileSystem> base) : base_(std::move(base)) {}

void FaultyFs::failWrite(int nth, int err, size_t partial) {
  std::lock_guard<std::mutex> hold(lock_);
  writeCountdown_ = nth;
  writeErr_ = err;
  writePartial_ = partial;
}

void FaultyFs::failAllWrites(int err) {
  std::lock_guard<std::mutex> hold(lock_);
  allWritesFail_ = true;
  writeErr_ = err;
}

void FaultyFs::failRenames(std::string toSubstring, int err) {
  std::lock_guard<std::mutex> hold(lock_);
  renameFault_ = std::move(toSubstring);
  renameErr_ = err;
}

void FaultyFs::failOpens(std::string substring, int err) {
  std::lock_guard<std::mutex> hold(lock_);
  openFault_ = std::move(substring);
  openErr_ = err;
}

void FaultyFs::failReads(std::string substring, int64_t afterBytes, int err) {
  std::lock_guard<std::mutex> hold(lock_);
  readFault_ = std::move(substring);
  readAfter_ = afterBytes;
  readErr_ = err;
}

void FaultyFs::failSyncs(int err) {
  std::lock_guard<std::mutex> hold(lock_);
  syncErr_ = err;
}

void FaultyFs::limitReads(size_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  readLimit_ = n;
}

void FaultyFs::dropModes(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  modesDropped_ = on;
}

void FaultyFs::setFreeSpace(std::optional<int64_t> bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // A separate flag is needed because nullopt is itself a possible answer.
  freeSpaceSet_ = true;
  freeSpace_ = bytes;
}

void FaultyFs::setHook(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  hook_ = std::move(hook);
}

void FaultyFs::callHook(const char* event, const std::string& path) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Copied under the lock but called outside it: a hook may block for long or call back into
    // this object, and lock_ is not recursive.
    hook = hook_;
  }
  if (hook) hook(event, path);
}

void FaultyFs::clearFaults() {
  std::lock_guard<std::mutex> hold(lock_);
  // The error codes and sizes left behind have no effect until a setter turns its fault on again,
  // and that setter overwrites them.
  writeCountdown_ = 0;
  allWritesFail_ = false;
  renameFault_.reset();
  openFault_.reset();
  readFault_.reset();
  syncErr_ = 0;
  readLimit_ = 0;
  freeSpaceSet_ = false;
}

std::vector<std::string> FaultyFs::renameLog() const {
  std::lock_guard<std::mutex> hold(lock_);
  return renameLog_;
}

std::vector<std::string> FaultyFs::removeLog() const {
  std::lock_guard<std::mutex> hold(lock_);
  return removeLog_;
}

std::vector<std::string> FaultyFs::durabilityLog() const {
  std::lock_guard<std::mutex> hold(lock_);
  return durabilityLog_;
}

void FaultyFs::note(std::string event) {
  std::lock_guard<std::mutex> hold(lock_);
  durabilityLog_.push_back(std::move(event));
}

int64_t FaultyFs::writeFault(size_t n, int* err) {
  ++writes;
  std::lock_guard<std::mutex> hold(lock_);
  *err = writeErr_;
  if (allWritesFail_) return 0;
  // After failWrite(2, ENOSPC, 5) the first write takes the countdown from 2 to 1 and passes; the
  // second takes it to 0 and, for 8 bytes, returns min(5, 8) = 5; the third finds 0 and passes.
  // The min keeps a shorter write from being read beyond its buffer.
  if (writeCountdown_ > 0 && --writeCountdown_ == 0)
    return static_cast<int64_t>(std::min(writePartial_, n));
  return -1;
}

int FaultyFs::syncFault() {
  std::lock_guard<std::mutex> hold(lock_);
  return syncErr_;
}

std::unique_ptr<File> FaultyFs::open(const std::string& path, Open mode, uint32_t perms) {
  ++opens;
  // Runs before the fault check and without the lock, so the hook also sees opens that then fail,
  // and may itself set a fault that this open meets.
  callHook("open", path);
  bool readFault = false;
  int64_t readAfter = 0;
  int readErr = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (openFault_ && path.find(*openFault_) != std::string::npos) throwFileError(openErr_, "open", path);
    if (readFault_ && path.find(*readFault_) != std::string::npos) {
      readFault = true;
      readAfter = readAfter_;
      readErr = readErr_;
    }
  }
  return std::make_unique<FaultyFile>(*this, base_->open(path, mode, perms), path, readFault, readAfter, readErr);
}

std::unique_ptr<FileLock> FaultyFs::openLock(const std::string& path) {
  ++opens;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (openFault_ && path.find(*openFault_) != std::string::npos) throwFileError(openErr_, "open", path);
  }
  return base_->openLock(path);
}

void FaultyFs::append(const std::string& path, std::string_view data) {
  ++appends;
  FileSystem::append(path, data);
}

std::optional<FileInfo> FaultyFs::lstat(const std::string& path) {
  ++lstats;
  return withModes(base_->lstat(path));
}

std::optional<FileInfo> FaultyFs::stat(const std::string& path) {
  ++stats;
  return withModes(base_->stat(path));
}

std::optional<FileInfo> FaultyFs::withModes(std::optional<FileInfo> info) {
  std::lock_guard<std::mutex> hold(lock_);
  // A nullopt passes through unchanged, and the mode is altered in the returned copy, not on disk.
  if (info && modesDropped_) info->mode = 0777;
  return info;
}

void FaultyFs::mkdirs(const std::string& path, uint32_t perms) { base_->mkdirs(path, perms); }

void FaultyFs::remove(const std::string& path) {
  ++removes;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Recorded before the base call, so this log also keeps attempts that throw, unlike the
    // durability log.
    removeLog_.push_back(path);
  }
  base_->remove(path);
  note("remove " + path);
}

void FaultyFs::removeAll(const std::string& path) {
  ++removes;
  {
    std::lock_guard<std::mutex> hold(lock_);
    removeLog_.push_back(path);
  }
  base_->removeAll(path);
  note("remove " + path);
}

void FaultyFs::rename(const std::string& from, const std::string& to) {
  ++renames;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (renameFault_ && to.find(*renameFault_) != std::string::npos)
      throwFileError(renameErr_, "rename", from + " -> " + to);
  }
  base_->rename(from, to);
  // Both logs grow under one hold of the lock. Calling note() here would lock lock_ a second time
  // on the same thread and deadlock.
  std::lock_guard<std::mutex> hold(lock_);
  renameLog_.push_back(from + " -> " + to);
  durabilityLog_.push_back("rename " + from + " -> " + to);
}

void FaultyFs::chmod(const std::string& path, uint32_t mode) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (modesDropped_) return;
  }
  base_->chmod(path, mode);
}

std::optional<int64_t> FaultyFs::freeSpace(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (freeSpaceSet_) return freeSpace_;
  }
  return base_->freeSpace(path);
}

void FaultyFs::syncFs(const std::string& path) {
  if (int err = syncFault()) throwFileError(err, "syncfs", path);
  base_->syncFs(path);
  note("syncfs " + path);
}

void FaultyFs::syncDir(const std::string& dir) {
  if (int err = syncFault()) throwFileError(err, "sync", dir);
  base_->syncDir(dir);
  note("syncdir " + dir);
}

}  // namespace zv::test
