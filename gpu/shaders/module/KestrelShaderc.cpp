// libkestrel-shaderc.so: HLSL to SPIR-V through shaderc, behind one C entry.
// Built from the static archives of shaderc, glslang and SPIRV-Tools so that
// the module loads on its own; every symbol but the entry stays hidden.
#include <shaderc/shaderc.h>

#include "gpu/shaders/ShadercModule.h"

namespace {

// One compiler for the process: creating it sets glslang up, which costs far
// more than a typical compile. shaderc allows concurrent compiles on it.
shaderc_compiler_t Compiler() {
  static shaderc_compiler_t compiler = shaderc_compiler_initialize();
  return compiler;
}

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int KestrelShadercCompile(
    const KestrelShadercRequest* request) {
  if (!request || request->version != KESTREL_SHADERC_VERSION || !request->source ||
      !request->entry || !request->onObject || !request->onDiagnostics)
    return KESTREL_SHADERC_UNAVAILABLE;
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
