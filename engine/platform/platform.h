// The few things the engine and the programs over it do differently per
// operating system, each behind one function here. One implementation file
// per system and job (process_linux.cpp, files_mac.cpp, ...), listed in
// sources.cmake, which CMake and CI's check of the macOS list both read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Runs the program at `path` (an absolute path; no PATH search) with `args`
// (the program path is not repeated among them). Its standard output and
// standard error go to the null device; standard input is inherited; no other
// descriptor of ours reaches it. Blocks until the program has ended and
// returns its exit status, the signal's number (not the shell's 128 + n) when
// a signal ended it, or -1 when it could not be started.
int runProcess(const std::string& path, const std::vector<std::string>& args);

// In a child between fork and exec: asks the system to send `signal` to it
// when its parent ends, so a helper never outlives a killed program. Where the
// system has no such request (macOS), nothing; the caller's own check of the
// parent still holds. Only async-signal-safe calls inside.
void endWithParent(int signal);

// Seconds since this process started, or -1 when the system will not say
// (Linux: /proc/self/stat against CLOCK_BOOTTIME; macOS: sysctl's start time).
double processAge();

// True where applications carry code signatures that the system checks before
// starting them, so an installed game must be cleared and re-signed.
bool signsApplications();

// Durable flushes: the bytes on the disk itself, past its write cache. Each
// returns 0 or the errno value of the failure (EINTR is retried inside).
//
// The open file's data and attributes (Linux fsync; macOS F_FULLFSYNC, since
// fsync there stops at the drive's cache). Works on an open folder too.
int flushFile(int fd);
// The open file's data and what reading it back needs (Linux fdatasync;
// macOS F_FULLFSYNC).
int flushFileData(int fd);
// Starts writing the open file's changed pages from offset on (length
// bytes; 0: to the end) to the disk without waiting (Linux sync_file_range);
// a later flush then finds little left. Where the system has no such call
// (macOS), nothing. Failures are ignored: durability comes from the flushes.
void startWriteback(int fd, int64_t offset, int64_t length);
// Everything written under the folder `dir` at once (Linux syncfs: the whole
// file system holding it; macOS: each file and folder under it, then the
// drive's cache once).
int flushVolume(const std::string& dir);

// A file's modification time, whole seconds since 1970 (the floor, also before
// it) and nanoseconds 0..999999999.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};
FileTime modifiedTime(const struct stat& st);

// A pipe whose two ends close on exec. 0 or an errno value.
int closeOnExecPipe(int fds[2]);

// Tells the system the open file will be read once from start to end (a
// hint; nothing where the system takes none).
void adviseSequentialRead(int fd);

}  // namespace zv::platform
