// macOS refuses a bundle whose signature no longer matches its files.
#include "engine/platform/platform.h"

namespace zv::platform {

bool signsApplications() { return true; }

}  // namespace zv::platform
