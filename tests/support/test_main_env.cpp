// Test processes never inherit a server address or a download limit from the
// developer's shell.
#include <cstdlib>

namespace {
struct ClearLauncherEnvironment {
  ClearLauncherEnvironment() {
    ::unsetenv("ZV_SERVER");
    ::unsetenv("ZV_LIMIT_RATE");
  }
} clearLauncherEnvironment;
}  // namespace
