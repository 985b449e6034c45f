// A FileSystem around the POSIX one that fails on request: disk full on the
// Nth write (optionally after part of it reached the disk), failing renames,
// opens, reads or syncs, short reads, and a made-up free-space figure. It also
// counts calls, so tests can assert how often something was done.
// All settings may change while other threads use the file system.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/fm.h"

namespace zv::test {

class FaultyFs : public FileSystem {
 public:
  explicit FaultyFs(std::shared_ptr<FileSystem> base = defaultFileSystem());

  // The nth write or writeAt from now (1 = the next one) fails with err after
  // writing the first `partial` bytes of its data. 0 turns it off.
  void failWrite(int nth, int err = ENOSPC, size_t partial = 0);
  // Every write from now on fails with err (a full disk that stays full).
  void failAllWrites(int err = ENOSPC);
  // Renames whose destination contains `toSubstring` fail with err ("" = all).
  void failRenames(std::string toSubstring = "", int err = EIO);
  // Opens of paths containing `substring` fail with err.
  void failOpens(std::string substring, int err = EACCES);
  // Reads from files whose path contains `substring` fail with err once
  // `afterBytes` bytes have been read from that open file.
  void failReads(std::string substring, int64_t afterBytes, int err = EIO);
  // File::sync and syncFs fail with err.
  void failSyncs(int err = EIO);
  // Every read returns at most n bytes (0 = no limit): a legal short read.
  void limitReads(size_t n);
  // A volume that keeps no modes (exFAT, FAT): chmod does nothing and every
  // item shows mode 0777.
  void dropModes(bool on = true);
  // What freeSpace answers instead of asking the volume (nullopt: unknown).
  void setFreeSpace(std::optional<int64_t> bytes);
  // Called with "open" and the path before every open, and with "close"
  // after a file's close, on the calling thread: lets a test hold one step
  // until another has happened. Not cleared by clearFaults.
  void setHook(std::function<void(const std::string& event, const std::string& path)> hook);
  // Back to a faultless file system; counters are kept.
  void clearFaults();

  // Call counters.
  std::atomic<int> opens{0}, writes{0}, renames{0}, lstats{0}, stats{0}, removes{0}, appends{0};
  // Every successful rename as "from -> to", oldest first.
  std::vector<std::string> renameLog() const;
  std::vector<std::string> removeLog() const;  // paths given to remove/removeAll
  // The steps that decide what a power cut keeps, oldest first: "rename F -> T",
  // "remove P" (remove or removeAll), "sync P" (File::sync or dataSync of a
  // file opened as P), "syncfs P", "syncdir P".
  std::vector<std::string> durabilityLog() const;

  using FileSystem::mkdirs;
  using FileSystem::open;
  std::unique_ptr<File> open(const std::string& path, Open mode, uint32_t perms) override;
  // The shared append, whose opens and writes go through this file system's
  // faults.
  void append(const std::string& path, std::string_view data) override;
  std::optional<FileInfo> lstat(const std::string& path) override;
  std::optional<FileInfo> stat(const std::string& path) override;
  void mkdirs(const std::string& path, uint32_t perms) override;
  void remove(const std::string& path) override;
  void removeAll(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void chmod(const std::string& path, uint32_t mode) override;
  std::optional<int64_t> freeSpace(const std::string& path) override;
  void syncFs(const std::string& path) override;
  void syncDir(const std::string& dir) override;
  // Opening a lock file is an open: failOpens applies to it.
  std::unique_ptr<FileLock> openLock(const std::string& path) override;

 private:
  friend class FaultyFile;
  // Decides the fate of one write: -1 = write it all, else bytes to write
  // before failing with *err.
  int64_t writeFault(size_t n, int* err);
  int syncFault();
  void note(std::string event);
  void callHook(const char* event, const std::string& path);
  std::optional<FileInfo> withModes(std::optional<FileInfo> info);

  std::shared_ptr<FileSystem> base_;
  mutable std::mutex lock_;
  int writeCountdown_ = 0, writeErr_ = 0;
  size_t writePartial_ = 0;
  bool allWritesFail_ = false;
  std::optional<std::string> renameFault_;
  int renameErr_ = 0;
  std::optional<std::string> openFault_;
  int openErr_ = 0;
  std::optional<std::string> readFault_;
  int64_t readAfter_ = 0;
  int readErr_ = 0;
  int syncErr_ = 0;
  size_t readLimit_ = 0;
  bool freeSpaceSet_ = false;
  bool modesDropped_ = false;
  std::optional<int64_t> freeSpace_;
  std::vector<std::string> renameLog_;
  std::vector<std::string> removeLog_;
  std::vector<std::string> durabilityLog_;
  std::function<void(const std::string&, const std::string&)> hook_;
};

}  // namespace zv::test
