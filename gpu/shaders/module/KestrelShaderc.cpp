// libkestrel-shaderc.so: HLSL to SPIR-V through shaderc, behind one C entry.
// Built from the static archives of shaderc, glslang and SPIRV-Tools so that
// the module loads on its own; every symbol but the entry stays hidden.
#include <glslang/build_info.h>
#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <string>

#include "gpu/shaders/ShadercModule.h"

namespace {

// One compiler for the process: creating it sets glslang up, which costs far
// more than a typical compile. shaderc allows concurrent compiles on it.
shaderc_compiler_t Compiler() {
  static shaderc_compiler_t compiler = shaderc_compiler_initialize();
  return compiler;
}

// Every option of MakeOptions, in words: part of the module's identity.
constexpr const char kOptionsText[] =
    "hlsl; vulkan 1.2; spir-v 1.5; optimise for performance; hlsl io mapping; bindings b0 t2 s6 i10 u10";

shaderc_compile_options_t MakeOptions() {
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  if (!options) return nullptr;
  shaderc_compile_options_set_source_language(options, shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan,
                                         shaderc_env_version_vulkan_1_2);
  shaderc_compile_options_set_target_spirv(options, shaderc_spirv_version_1_5);
  shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_performance);
  // Registers of space 0 land on the back end's one descriptor set: constant
  // buffers at 0 and 1, textures at 2 to 5, samplers at 6 to 9.
  shaderc_compile_options_set_hlsl_io_mapping(options, true);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_buffer, 0);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_texture, 2);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_sampler, 6);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_image, 10);
  shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_unordered_access_view, 10);
  return options;
}

const std::string& Identity() {
  static const std::string identity = [] {
    unsigned spirvVersion = 0, spirvRevision = 0;
    shaderc_get_spv_version(&spirvVersion, &spirvRevision);
    return "libkestrel-shaderc record " + std::to_string(KESTREL_SHADERC_VERSION) + "; glslang " +
           std::to_string(GLSLANG_VERSION_MAJOR) + "." + std::to_string(GLSLANG_VERSION_MINOR) + "." +
           std::to_string(GLSLANG_VERSION_PATCH) + GLSLANG_VERSION_FLAVOR + "; shaderc spir-v " +
           std::to_string(spirvVersion) + "." + std::to_string(spirvRevision) + "; " +
           spvSoftwareVersionDetailsString() + "; " + kOptionsText;
  }();
  return identity;
}

// The validator's rules for the Vulkan 1.2 the module compiles for. Drivers
// do not validate what they are given, so files read back from a cache must
// pass here before they reach one.
int Validate(const KestrelShadercRequest* request) {
  if (request->sourceSize % 4 != 0) {
    static const char kText[] = "size is not a whole number of words";
    request->onDiagnostics(request->context, kText, sizeof(kText) - 1);
    return KESTREL_SHADERC_INVALID;
  }
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
  if (!context) return KESTREL_SHADERC_UNAVAILABLE;
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t result =
      spvValidateBinary(context, reinterpret_cast<const uint32_t*>(request->source), request->sourceSize / 4,
                        &diagnostic);
  int status = KESTREL_SHADERC_OK;
  if (result != SPV_SUCCESS) {
    status = KESTREL_SHADERC_INVALID;
    std::string text = diagnostic && diagnostic->error ? diagnostic->error : "invalid SPIR-V";
    request->onDiagnostics(request->context, text.data(), text.size());
  }
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  return status;
}

int Compile(const KestrelShadercRequest* request) {
  if (!request->entry) return KESTREL_SHADERC_UNAVAILABLE;
  shaderc_compiler_t compiler = Compiler();
  if (!compiler) return KESTREL_SHADERC_UNAVAILABLE;
  shaderc_compile_options_t options = MakeOptions();
  if (!options) return KESTREL_SHADERC_UNAVAILABLE;

  shaderc_compilation_result_t result = shaderc_compile_into_spv(
      compiler, request->source, request->sourceSize,
      request->pixel ? shaderc_fragment_shader : shaderc_vertex_shader,
      request->pixel ? "shader.ps.hlsl" : "shader.vs.hlsl", request->entry, options);
  shaderc_compile_options_release(options);
  if (!result) return KESTREL_SHADERC_CALL_FAILED;

  int status = KESTREL_SHADERC_OK;
  if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
    request->onObject(request->context, shaderc_result_get_bytes(result),
                      shaderc_result_get_length(result));
  } else {
    status = KESTREL_SHADERC_COMPILE_FAILED;
  }
  const char* text = shaderc_result_get_error_message(result);
  size_t length = 0;
  while (text && text[length]) ++length;
  if (length) request->onDiagnostics(request->context, text, length);
  shaderc_result_release(result);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KestrelShadercCompile(
    const KestrelShadercRequest* request) {
  if (!request || request->version != KESTREL_SHADERC_VERSION || !request->onObject || !request->onDiagnostics)
    return KESTREL_SHADERC_UNAVAILABLE;
  switch (request->operation) {
    case KESTREL_SHADERC_COMPILE: return request->source ? Compile(request) : KESTREL_SHADERC_UNAVAILABLE;
    case KESTREL_SHADERC_VALIDATE: return request->source ? Validate(request) : KESTREL_SHADERC_UNAVAILABLE;
    case KESTREL_SHADERC_DESCRIBE:
      request->onObject(request->context, Identity().data(), Identity().size());
      return KESTREL_SHADERC_OK;
    default: return KESTREL_SHADERC_UNAVAILABLE;
  }
}
