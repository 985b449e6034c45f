// The configure-time check of the ZV_RELEASE_KEYS build setting: a weak key
// (which would let a signature made without a private key pass) or a list
// separated by anything but commas stops the configure, before any build.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"

namespace {

using zv::test::runProgram;

const std::string source = ZV_SOURCE_DIR;

zv::test::ProgramResult check(const std::string& keys) {
  return runProgram({"cmake", "-DZV_RELEASE_KEYS=" + keys, "-P", source + "/cmake/release_keys.cmake"});
}

TEST(ReleaseKeysSetting, WeakKeysAndOtherSeparatorsStopTheConfigure) {
  const std::string a = zv::test::releasePublicA, b = zv::test::releasePublicB;
  struct Case {
    const char* name;
    std::string keys;
    std::string says;  // empty: accepted
  } cases[] = {
      {"none", "", ""},
      {"one", a, ""},
      {"two, spaces around", " " + a + " , " + b, ""},
      {"all zero (order 4)", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "small order"},
      {"the identity", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "small order"},
      {"the identity, sign bit set", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", "small order"},
      {"p - 1 (order 2)", "7P///////////////////////////////////////38=", "small order"},
      {"order 8", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=", "small order"},
      {"order 8, the other", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=", "small order"},
      {"a weak key after a good one", a + "," + "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "small order"},
      {"y = p", "7f///////////////////////////////////////38=", "not a canonical"},
      {"y = 2^255 - 1", "//////////////////////////////////////////8=", "not a canonical"},
      {"separated by ;", a + ";" + b, "separated by commas"},
      {"separated by a space", a + " " + b, "not a base64"},
      {"not base64", "not a key", "not a base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check(c.keys);
    EXPECT_EQ(r.exit == 0, c.says.empty()) << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

// The top CMakeLists.txt runs the same check: a weak key stops a real configure.
TEST(ReleaseKeysSetting, AConfigureWithAWeakKeyFails) {
  zv::test::TempDir t;
  const auto r = runProgram({"cmake", "--preset", "default", "-S", source, "-B", t / "build",
                             "-DZV_RELEASE_KEYS=AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.err.find("ZV_RELEASE_KEYS: a point of small order"), std::string::npos) << r.err;
}

}  // namespace
