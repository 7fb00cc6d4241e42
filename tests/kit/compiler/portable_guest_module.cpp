// The module's glue: binding hands the translator's tables to the host and
// keeps the host interface for every translated function.
#include "guest_abi.h"

const HostInterface* GuestHost = nullptr;

// Filled by the translator's x86_func_mapping output.
extern const GuestFunctionRecord GuestFunctionTable[];
extern const uint32_t GuestResumeTable[];
extern const uint32_t GuestCodeLow, GuestCodeHigh, GuestEntry;
// How binding answers: 0 normally; the other values describe deliberately
// broken modules the runtime must refuse.
extern const int GuestBindVariant;

// From the C runtime; the module is built without system headers.
extern "C" char* getenv(const char* name);
extern "C" int setenv(const char* name, const char* value, int overwrite);

extern "C" __attribute__((visibility("default"))) bool XbeBindGuest(uint32_t version, const HostInterface* host,
                                                                    GuestBinding* binding) {
  if (version != 1 || !host || host->hookCount != GUEST_HOOK_COUNT || GuestBindVariant == 1) return false;
  // Binds once per process only: the process environment outlives an unload.
  if (GuestBindVariant == 6) {
    if (getenv("KIT_GUEST_BOUND_BEFORE")) return false;
    setenv("KIT_GUEST_BOUND_BEFORE", "1", 1);
  }
  GuestHost = host;
  binding->functions = GuestFunctionTable;
  binding->resumes = GuestResumeTable;
  binding->low = GuestCodeLow;
  binding->high = GuestCodeHigh;
  binding->entry = GuestEntry;
  switch (GuestBindVariant) {
    case 2: binding->functions = nullptr; break;
    case 3: binding->low = binding->high; break;
    case 4: binding->entry = binding->high; break;
    case 5: binding->resumes = nullptr; break;
    default: break;
  }
  return true;
}
