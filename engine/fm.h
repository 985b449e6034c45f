// The engine's one door to the file system. Every file operation of the engine
// goes through a FileSystem, so tests can wrap the POSIX one and inject faults
// (disk full, failed rename, short write) without a special disk.
// All throwing calls throw zv::FileError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct FileInfo {
  enum class Type { file, directory, symlink, other };
  Type type = Type::other;
  int64_t size = 0;
  int64_t mtimeSec = 0;   // floor of the exact time, seconds since 1970 UTC
  int64_t mtimeNsec = 0;  // 0..999999999, added to mtimeSec
  uint32_t mode = 0;      // permission bits
  int64_t allocated = 0;  // bytes of the volume the item occupies (a sparse file: only what was written)
};

// An open file. Closing happens in the destructor (errors ignored) or in close().
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at the current position; returns bytes read, 0 at end.
  virtual size_t read(char* buf, size_t n) = 0;
  // Reads up to n bytes at offset without moving the position.
  virtual size_t readAt(int64_t offset, char* buf, size_t n) = 0;
  // Writes all n bytes at the current position (a short write throws).
  virtual void write(const char* buf, size_t n) = 0;
  // Writes all n bytes at offset.
  virtual void writeAt(int64_t offset, const char* buf, size_t n) = 0;
  virtual void seek(int64_t offset) = 0;
  virtual int64_t seekEnd() = 0;  // returns the new position (the size)
  virtual void truncate(int64_t length) = 0;
  // Flushes the file's data and its metadata to the disk (fsync).
  virtual void sync() = 0;
  // Flushes the file's data and what is needed to read it back, such as its
  // size, but not its times (fdatasync): what a record that vouches for the
  // bytes needs. A file that cannot tell the two apart flushes everything.
  virtual void dataSync() { sync(); }
  // Asks the system to start writing the file's dirty pages from offset on
  // (length bytes; 0: to the end) to disk without waiting for them; a hint,
  // so a file system that cannot does nothing. Durability still comes from
  // sync(), dataSync() or FileSystem::syncFs.
  virtual void startFlush(int64_t /*offset*/, int64_t /*length*/) {}
  virtual void close() = 0;  // throws on failure; a second close does nothing
};

// An exclusive advisory lock on one file between processes (flock), released
// when the handle is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Tries once: true once the lock is held, false while another holder has
  // it. Throws when the file cannot be locked at all.
  virtual bool tryTake() = 0;
};

class FileSystem {
 public:
  enum class Open {
    read,        // existing file, read only
    write,       // existing file, read/write, no truncation
    create,      // read/write, created if missing, kept if present
    replace,     // read/write, created or truncated to 0
  };

  virtual ~FileSystem() = default;

  // A file it creates gets the permission bits perms less the umask (0666
  // where none are named, as for any file a program makes).
  virtual std::unique_ptr<File> open(const std::string& path, Open mode, uint32_t perms) = 0;
  std::unique_ptr<File> open(const std::string& path, Open mode) { return open(path, mode, 0666); }

  // Whole-file helpers.
  virtual std::string readAll(const std::string& path);
  // Whether the file's content is exactly `data`, read a block at a time
  // rather than into memory whole (a huge manifest is most of a run's memory).
  virtual bool holds(const std::string& path, std::string_view data);
  virtual void writeAll(const std::string& path, std::string_view data);  // plain, not atomic
  // Write to path + ".tmp~", flush to disk, rename over path. The new name
  // itself is only durable once the folder is flushed (syncDir).
  virtual void writeAtomic(const std::string& path, std::string_view data);
  // Appends at the end of an append-only record (the staging folder's list
  // of placed chunks, the log). A file that cannot be opened (it may not
  // exist yet, or a link stands at the name) gets data as its whole new
  // content instead. A record is only ever read back as a whole, so only a
  // failing write into the opened file throws; closing after it, and the
  // fresh write, may fail without a word: the line is then missing, which
  // the reader survives.
  virtual void append(const std::string& path, std::string_view data);

  // Item status without following a final symbolic link; nullopt if absent.
  virtual std::optional<FileInfo> lstat(const std::string& path) = 0;
  // Item status following links; nullopt if absent (or a dangling link).
  virtual std::optional<FileInfo> stat(const std::string& path) = 0;

  // Names in a folder, without "." and "..".
  virtual std::vector<std::string> list(const std::string& dir);
  // With parents; existing is fine. The folders it makes get perms less the umask.
  virtual void mkdirs(const std::string& path, uint32_t perms) = 0;
  void mkdirs(const std::string& path) { mkdirs(path, 0777); }
  virtual void remove(const std::string& path) = 0;      // a file, link or empty folder
  virtual void removeAll(const std::string& path) = 0;   // recursive; absent is fine
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // rename, also across volumes (a game folder whose sub-folder the player
  // linked to another disk): there the file is copied to a temporary name
  // beside `to` with from's mode, flushed, renamed over `to`, and `from` is
  // removed. `to` is replaced in one step either way.
  virtual void move(const std::string& from, const std::string& to);
  virtual void chmod(const std::string& path, uint32_t mode) = 0;
  // Whether the volume holding folder dir keeps permission bits: exFAT and
  // FAT show every file with one mode whatever chmod set. Found by setting
  // two modes on a probe file in dir and looking; true when that cannot be
  // tried (dir not writable), so modes are then compared as anywhere else.
  virtual bool keepsModes(const std::string& dir);
  // Bytes available to an unprivileged user on the volume holding path.
  virtual std::optional<int64_t> freeSpace(const std::string& path) = 0;
  // Flushes the file system that holds path (syncfs); used before state is claimed.
  virtual void syncFs(const std::string& path) = 0;
  // Makes the entries of folder dir durable: the creates, renames and
  // deletes made in it so far survive a power cut (a flush of a file's data
  // does not cover its name).
  virtual void syncDir(const std::string& dir) = 0;
  // The lock file at path, created (mode 0644) if missing; a link planted at
  // the name is not followed. A file that cannot be opened for writing (another
  // user's, or in a read-only folder) is opened for reading: a lock needs no
  // writing. Throws when it cannot be opened at all.
  virtual std::unique_ptr<FileLock> openLock(const std::string& path) = 0;
};

// The process-wide POSIX implementation.
std::shared_ptr<FileSystem> defaultFileSystem();

// "a/b" + "c" -> "a/b/c"; the parent folder of "a/b/c" is "a/b".
std::string joinPath(std::string_view dir, std::string_view rel);
std::string parentPath(const std::string& path);

}  // namespace zv
