// scripts/test configures the build folder the tests run in; what a user once
// configured there by hand must not decide whether the tests pass.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"

namespace {

using zv::test::readFile;
using zv::test::runProgram;
using zv::test::TempDir;

const std::string source = ZV_SOURCE_DIR;

std::string cacheLine(const std::string& build, const std::string& name) {
  const std::string cache = readFile(build + "/CMakeCache.txt");
  const size_t at = cache.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  return cache.substr(at + 1, cache.find('\n', at + 1) - at - 1);
}

// A build folder configured with a release key (as a studio would for the
// launcher it ships) is configured again without it, and the script says so;
// one configured without a key is left to speak for itself.
TEST(TestScript, ConfiguresTheBuildFolderWithoutReleaseKeysWhateverItHeld) {
  struct Case {
    const char* name;
    std::string keys;
    bool told;
  };
  const Case cases[] = {
      {"keyed by hand", zv::test::releasePublicA, true},
      {"keyed with two keys", std::string(zv::test::releasePublicA) + "," + zv::test::releasePublicB, true},
      {"without a key", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string build = t / "build";
    auto first = runProgram({"cmake", "--preset", "default", "-S", source, "-B", build, "-DZV_RELEASE_KEYS=" + c.keys});
    ASSERT_EQ(first.exit, 0) << first.err;
    ASSERT_EQ(cacheLine(build, "ZV_RELEASE_KEYS"), "ZV_RELEASE_KEYS:STRING=" + c.keys);

    auto r = runProgram({source + "/scripts/test", "--configure-only"}, {"BUILD_DIR=" + build, "PRESET=default"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(cacheLine(build, "ZV_RELEASE_KEYS"), "ZV_RELEASE_KEYS:STRING=");
    EXPECT_NE(readFile(build + "/generated/build_config.h").find("#define ZV_RELEASE_KEYS \"\"\n"), std::string::npos);
    EXPECT_EQ(r.err.find("configured with ZV_RELEASE_KEYS") != std::string::npos, c.told) << r.err;
  }
}

TEST(TestScript, RefusesAnUnknownArgument) {
  auto r = runProgram({source + "/scripts/test", "--confgure-only"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

}  // namespace
