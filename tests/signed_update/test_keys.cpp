// The release keys of zelvanor-update-testkeys: this definition, in the
// program itself, keeps the linker from taking the build setting's.
#include <string>

#include "engine/signature.h"
#include "tests/support/release_test_keys.h"

namespace zv {

std::string_view builtInReleaseKeys() {
  static const std::string keys = std::string(test::releasePublicA) + "," + test::releasePublicB;
  return keys;
}

}  // namespace zv
