// The product and channel whose releases this program takes, from the
// ZV_RELEASE_CHANNEL build setting. Beside the release keys, in their library,
// but in a file of its own: a program that brings its own keys still takes
// this one.
#include "build_config.h"
#include "engine/signature.h"

namespace zv {

std::string_view releaseChannel() { return ZV_RELEASE_CHANNEL; }

}  // namespace zv
