// Real power cuts on real file systems (scripts/powercut): a couple of cuts
// per file system where loop devices can be used, each followed by one honest
// run that must heal the folder. Skipped, with the reason, elsewhere.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/tempdir.h"

namespace zv::test {
namespace {

TEST(SlowPowerCut, DISABLED_RealFileSystemsHealInOneRunAfterACut) {
  TempDir tmp;
  const std::string log = tmp / "powercut.log";
  const std::string cmd = "BUILD_DIR='" ZV_BINARY_DIR "' SEED=20261221 '" ZV_SOURCE_DIR
                          "/scripts/powercut' 2 >'" + log + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::string out;
  try {
    out = readFile(log);
  } catch (...) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out.substr(0, out.find('\n'));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  std::printf("%s", out.substr(out.find("file system") == std::string::npos ? 0 : out.find("file system")).c_str());
}

}  // namespace
}  // namespace zv::test
