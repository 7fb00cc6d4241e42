#pragma once
// HLSL to SPIR-V through the shader compiler module (libkestrel-shaderc.so,
// loaded at run time from the executable's folder), with a process-wide memory
// cache and a disk cache of one file per shader in the per-GPU cache folder.
//
// Threads: any thread may compile; the cache mutex is held only for map access
// and the cache folder, never while reading, compiling or writing files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/shaders/ShadercModule.h"

namespace gpu {

// The module's file name, looked for beside the executable.
inline constexpr const char* kShaderCompilerModule = "libkestrel-shaderc.so";

// Error texts handed out by CompileHlsl (each followed by a line feed).
inline constexpr const char* kCompilerUnavailableText = "shaderc: libkestrel-shaderc.so failed";
inline constexpr const char* kCompileCallFailedText = "shaderc: Compile call failed";

// SPIR-V for the source. True with the words in `words` (meaningful only then).
// False when no valid SPIR-V could be had; `error` (when given) then receives
// the reason and a line feed if the compiler was run or was unavailable. A
// failed source is remembered: later calls fail at once, without compiling and
// without error text, until DropShaderCacheEntry. Entry names are ASCII.
bool CompileHlsl(const std::string& source, const char* entry, bool pixel, std::vector<uint32_t>& words,
                 std::string* error);

// Forgets the shader in memory and deletes its file, so the next request
// compiles afresh (used when the driver refuses the SPIR-V).
void DropShaderCacheEntry(const std::string& source, const char* entry, bool pixel);
// The same for a shader known by its cache key (ShaderCacheKey).
void DropShaderCacheKey(uint64_t key, bool pixel);

// Sets the disk cache folder to base / gpuId, where every character of gpuId
// other than digits, ASCII letters, '-', '.' and '_' becomes '_'. Until this
// runs there is no disk cache.
void SetShaderCacheDir(const std::filesystem::path& base, std::string gpuId);

// The cache key of a shader (entry name, stage, the binding scheme, the
// compiler module's identity, the text).
uint64_t ShaderCacheKey(const std::string& source, const char* entry, bool pixel);

// cacheFolder / "%016llx.%s.spv" with "vs" or "ps".
std::filesystem::path ShaderCachePath(const std::filesystem::path& cacheFolder, uint64_t key, bool pixel);

// The current cache folder; empty while none is set.
std::filesystem::path ShaderCacheDir();

// "none" until the first successful compiler run, then "shaderc".
std::string ShaderCompilerStatus();

// Number of compiler runs in this process (cache hits do not count).
uint64_t ShaderCompilerRuns();

// Header and instruction-stream check of a SPIR-V module (versions 1.0-1.6).
bool IsValidSpirv(const uint32_t* begin, const uint32_t* end);

// The module's entry, loaded once per process from the executable's folder;
// null when the module is missing, does not load, lacks the entry or does not
// answer this record version. A failed load is not retried; its reason is
// logged once, at the first use.
KestrelShadercCompileFn LoadShadercEntry();

// The loaded module's identity (its version, its compiler libraries' versions
// and its options, as it describes itself); empty when it did not load. Part
// of every cache key.
const std::string& ShaderCompilerIdentity();

// Why the module did not load; empty when it did.
const std::string& ShaderCompilerLoadFailure();

// What start-up says about shaders: "HLSL->SPIR-V by shaderc
// (libkestrel-shaderc.so)", or "no shader can be compiled
// (libkestrel-shaderc.so did not load)". Loads the module.
std::string ShaderCompilerSummary();

// Loads a module from a given path without caching and asks its identity;
// the entry, or null with `error` set. LoadShadercEntry uses it; tools may too.
KestrelShadercCompileFn LoadShadercModuleFrom(const std::filesystem::path& path, std::string& identity,
                                              std::string& error);

}  // namespace gpu
