// The release keys this program trusts, from the ZV_RELEASE_KEYS build
// setting. Alone in its own library: a program of the same build that links
// a definition of its own (the tests' signed-release launcher) carries other keys.
#include "build_config.h"
#include "engine/signature.h"

namespace zv {

std::string_view builtInReleaseKeys() { return ZV_RELEASE_KEYS; }

}  // namespace zv
