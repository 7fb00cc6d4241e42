// kestrel_shader_probe: compiles HLSL through the runtime's compiler path in a
// process of its own, so tests can run it from a folder of their choosing
// (with, without or with a broken compiler module beside it) and side by side.
//
//   kestrel_shader_probe [--cache BASE GPUID] [--stage vs|ps] [--variants N] [--summary] FILE
//
// Variant i is the file's text followed by "// variant i" (variant 0 is the
// text itself). Reports on stderr ("summary <start-up text>" first with
// --summary), one line per variant, "ok <word count>" or
// "fail <error text>", then "status <status> runs <compiler runs>"; exit 0,
// or 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/shaders/ShaderCompiler.h"
#include "platform/Files.h"

int main(int argc, char** argv) {
  bool pixel = true;
  int variants = 1;
  bool summary = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cache") == 0 && i + 2 < argc) {
      gpu::SetShaderCacheDir(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (std::strcmp(argv[i], "--stage") == 0 && i + 1 < argc) {
      pixel = std::strcmp(argv[++i], "vs") != 0;
    } else if (std::strcmp(argv[i], "--summary") == 0) {
      summary = true;
    } else if (std::strcmp(argv[i], "--variants") == 0 && i + 1 < argc) {
      variants = std::atoi(argv[++i]);
    } else {
      file = argv[i];
    }
  }
  std::string source;
  if (file.empty() || variants < 1 || !platform::ReadFile(file, source)) return 2;
  if (summary) std::fprintf(stderr, "summary %s\n", gpu::ShaderCompilerSummary().c_str());
  std::fprintf(stderr, "status %s\n", gpu::ShaderCompilerStatus().c_str());
  for (int v = 0; v < variants; ++v) {
    std::string text = v == 0 ? source : source + "// variant " + std::to_string(v) + "\n";
    std::vector<uint32_t> words;
    std::string error;
    if (gpu::CompileHlsl(text, "main", pixel, words, &error)) {
      std::fprintf(stderr, "ok %zu\n", words.size());
    } else {
      if (!error.empty() && error.back() == '\n') error.pop_back();
      std::fprintf(stderr, "fail %s\n", error.c_str());
    }
  }
  std::fprintf(stderr, "status %s runs %llu\n", gpu::ShaderCompilerStatus().c_str(),
               static_cast<unsigned long long>(gpu::ShaderCompilerRuns()));
  return 0;
}
