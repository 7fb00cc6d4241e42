// The Vulkan back end keeps its pipeline and shader caches in userdata: for a
// suite built with this file (every one that starts the back end), a folder of
// the run's own, never the one beside the executable.
#include "tests/fixtures/OwnUserdata.h"

namespace {

const bool kOwnUserdata = (fixtures::UseOwnUserdata(), true);

}  // namespace
