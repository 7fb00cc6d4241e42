// The guest C runtime glue, built only with the guest runtime libraries. The
// test kit ships none of those, so this file only has to compile.
#include "guest_abi.h"

extern "C" int GuestCrtPresent() { return 1; }
