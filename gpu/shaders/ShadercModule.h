#pragma once
// The one C entry of the shader compiler module libkestrel-shaderc.so, which
// the runtime loads at run time from the executable's folder. The module wraps
// shaderc (glslang's HLSL front end and SPIRV-Tools, linked in statically) and
// is the only place that knows shaderc's API; this header is shared by the
// module and by the loader, so both sides agree on the record below.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The exported symbol's name and the record version it understands. A module
// that lacks the symbol, or answers another version, is treated as missing.
#define KESTREL_SHADERC_ENTRY "KestrelShadercCompile"
#define KESTREL_SHADERC_VERSION 2u

// What a request asks for.
enum KestrelShadercOperation {
  // HLSL in source; the SPIR-V goes to onObject.
  KESTREL_SHADERC_COMPILE = 0,
  // SPIR-V words in source (sourceSize bytes) are checked with the SPIRV-Tools
  // validator for Vulkan 1.2; the validator's complaint goes to onDiagnostics.
  KESTREL_SHADERC_VALIDATE = 1,
  // onObject receives the module's identity text: its version, those of the
  // compiler libraries inside it and every compile option, so that SPIR-V
  // made by one module is never taken for that of another.
  KESTREL_SHADERC_DESCRIBE = 2,
};

enum KestrelShadercStatus {
  // SPIR-V (or the identity) handed to onObject, or the SPIR-V is valid.
  KESTREL_SHADERC_OK = 0,
  // The compiler could not be created, or the record version is not known.
  KESTREL_SHADERC_UNAVAILABLE = 1,
  // The compile call produced no result at all.
  KESTREL_SHADERC_CALL_FAILED = 2,
  // The compiler reported errors; onDiagnostics received its text.
  KESTREL_SHADERC_COMPILE_FAILED = 3,
  // The validator refused the SPIR-V; onDiagnostics received its text.
  KESTREL_SHADERC_INVALID = 4,
};

// One request. For a compile: HLSL source in UTF-8 (not NUL-terminated), an
// ASCII entry name, vertex (pixel 0) or pixel stage. The module targets Vulkan
// 1.2 (SPIR-V 1.5) with performance optimisation and maps the HLSL registers
// of space 0 onto descriptor set 0: b -> 0.., t -> 2.., s -> 6.., u -> 10...
// entry and pixel are not read by the other operations. The callbacks run on
// the calling thread before the call returns; the data they receive is valid
// only during the callback.
typedef struct KestrelShadercRequest {
  uint32_t version;  // KESTREL_SHADERC_VERSION
  uint32_t operation;  // KestrelShadercOperation
  const char* source;
  size_t sourceSize;
  const char* entry;
  int pixel;
  void* context;
  void (*onObject)(void* context, const void* bytes, size_t size);
  void (*onDiagnostics)(void* context, const char* text, size_t size);
} KestrelShadercRequest;

// Runs one request; returns a KestrelShadercStatus. Thread-safe.
typedef int (*KestrelShadercCompileFn)(const KestrelShadercRequest* request);

#ifdef __cplusplus
}
#endif
