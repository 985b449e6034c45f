// What differs between the systems' posix_spawn: how a child is kept from
// every descriptor of ours but the three standard ones.
#pragma once

#include <spawn.h>

namespace zv::platform {

// Adds to `actions`/`flags` what closes, in the child, every descriptor above
// standard error while standard input stays inherited. 0 or an error number.
int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace zv::platform
