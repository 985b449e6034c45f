// The few things the engine does differently per operating system. One
// implementation file per system (process_linux.cpp, ...), chosen by CMake
// (engine/CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Where on the update server the builds this launcher installs are published:
// the manifest is <server>/channels/mac/manifest.txt. The Linux layer installs
// the build published for macOS.
inline constexpr std::string_view channelPath = "/channels/mac/";

// Runs the program at `path` (an absolute path; no PATH search) with `args`
// (the program path is not repeated among them). Its standard output and
// standard error go to the null device; standard input is inherited. Blocks
// until the program has ended and returns its exit status, 128 + the signal
// number when a signal ended it, or -1 when it could not be started.
int runProcess(const std::string& path, const std::vector<std::string>& args);

// True where applications carry code signatures that the system checks before
// starting them, so an installed game must be cleared and re-signed.
bool signsApplications();

}  // namespace zv::platform
