// A compiler module of an older record: it answers only record version 1, as
// a module built before the record gained its operations would.
#include "gpu/shaders/ShadercModule.h"

extern "C" __attribute__((visibility("default"))) int KestrelShadercCompile(const KestrelShadercRequest* request) {
  return request->version == 1 ? KESTREL_SHADERC_COMPILE_FAILED : KESTREL_SHADERC_UNAVAILABLE;
}
