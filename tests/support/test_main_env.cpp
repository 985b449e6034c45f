// Test processes never inherit a server address from the developer's shell.
#include <cstdlib>

namespace {
struct ClearLauncherEnvironment {
  ClearLauncherEnvironment() { ::unsetenv("ZV_SERVER"); }
} clearLauncherEnvironment;
}  // namespace
