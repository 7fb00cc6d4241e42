// A stand-in compiler module whose answer is chosen by the first line of the
// source, so tests can drive the runtime through results the real compiler
// does not give on demand:
//   "call-fails"        no result at all
//   "odd-object"        success with an object of 22 bytes
//   "invalid-object"    success with 20 bytes that are not SPIR-V
//   "old-record"        refuses the request as from an unknown record version
// anything else: a compile error with the diagnostics "fake: <first line>".
// It describes itself as "fake compiler" and finds every SPIR-V valid.
#include <cstring>
#include <string>

#include "gpu/shaders/ShadercModule.h"

extern "C" __attribute__((visibility("default"))) int KestrelShadercCompile(const KestrelShadercRequest* request) {
  if (request->operation == KESTREL_SHADERC_DESCRIBE) {
    static const char kIdentity[] = "fake compiler";
    request->onObject(request->context, kIdentity, sizeof(kIdentity) - 1);
    return KESTREL_SHADERC_OK;
  }
  if (request->operation == KESTREL_SHADERC_VALIDATE) return KESTREL_SHADERC_OK;
  const std::string source(request->source, request->sourceSize);
  const std::string first = source.substr(0, source.find('\n'));
  if (first == "old-record") return KESTREL_SHADERC_UNAVAILABLE;
  if (first == "call-fails") return KESTREL_SHADERC_CALL_FAILED;
  if (first == "odd-object") {
    unsigned char bytes[22] = {0x03, 0x02, 0x23, 0x07};
    request->onObject(request->context, bytes, sizeof(bytes));
    return KESTREL_SHADERC_OK;
  }
  if (first == "invalid-object") {
    unsigned char bytes[20] = {1, 2, 3, 4};
    request->onObject(request->context, bytes, sizeof(bytes));
    request->onDiagnostics(request->context, "warning: odd", 12);
    return KESTREL_SHADERC_OK;
  }
  const std::string text = "fake: " + first;
  request->onDiagnostics(request->context, text.data(), text.size());
  return KESTREL_SHADERC_COMPILE_FAILED;
}
