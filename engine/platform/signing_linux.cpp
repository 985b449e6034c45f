// Linux starts any executable as it is: there is no signature to keep valid.
#include "engine/platform/platform.h"

namespace zv::platform {

bool signsApplications() { return false; }

}  // namespace zv::platform
