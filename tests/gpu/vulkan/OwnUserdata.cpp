// The back end keeps its pipeline and shader caches in userdata: for this
// suite, a folder of the run's own, never the one beside the executable.
#include "tests/fixtures/OwnUserdata.h"

namespace {

const bool kOwnUserdata = (fixtures::UseOwnUserdata(), true);

}  // namespace
