#include "gpu/shaders/ShaderCompiler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "app/services/Folders.h"
#include "gpu/Hash.h"
#include "platform/DynamicModule.h"
#include "platform/Files.h"

namespace gpu {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203u;
constexpr size_t kMaxSpirvWords = 0x400000;
constexpr size_t kMinCacheFileBytes = 20;
constexpr size_t kMaxCacheFileBytes = 16u * 1024 * 1024;

// The cache mutex guards the memory cache, the cache folder and the status.
struct CacheState {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::vector<uint32_t>> shaders;  // empty vector: failed compile
  std::filesystem::path folder;
  bool compiled = false;
};

CacheState& Cache() {
  static CacheState* state = new CacheState();  // lives for the process, never destroyed
  return *state;
}

std::atomic<uint64_t> g_compilerRuns{0};

// Reads a cache file under the size and validity rules; false for a file that
// is missing or fails any rule (the words are then cleared).
bool ReadCacheFile(const std::filesystem::path& path, std::vector<uint32_t>& words) {
  words.clear();
  std::string bytes;
  if (platform::ReadRegularFile(path.string(), kMaxCacheFileBytes, bytes) != platform::ReadOutcome::Read)
    return false;
  if (bytes.size() < kMinCacheFileBytes || bytes.size() % 4 != 0) return false;
  words.resize(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  if (IsValidSpirv(words.data(), words.data() + words.size())) return true;
  words.clear();
  return false;
}

void WriteCacheFile(const std::filesystem::path& path, const std::vector<uint32_t>& words) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Written under a temporary name carrying the process id and renamed onto
  // the final name, so concurrent writers (threads or processes) leave one
  // whole file; a failed write removes its temporary file. The shader is
  // returned to the caller whatever happens here.
  platform::WriteFileAtomically(path.string(), words.data(), words.size() * sizeof(uint32_t));
}

struct CompileOutput {
  std::vector<uint8_t> object;
  std::string diagnostics;
  bool gotObject = false;
};

void OnObject(void* context, const void* bytes, size_t size) {
  auto* out = static_cast<CompileOutput*>(context);
  const auto* p = static_cast<const uint8_t*>(bytes);
  out->object.assign(p, p + size);
  out->gotObject = true;
}

void OnDiagnostics(void* context, const char* text, size_t size) {
  static_cast<CompileOutput*>(context)->diagnostics.assign(text, size);
}

// Runs the compiler; true with valid SPIR-V in words, else false with the
// error text (without its line feed).
bool RunCompiler(const std::string& source, const char* entry, bool pixel, std::vector<uint32_t>& words,
                 std::string& error) {
  KestrelShadercCompileFn compile = LoadShadercEntry();
  if (!compile) {
    error = kCompilerUnavailableText;
    return false;
  }
  CompileOutput out;
  KestrelShadercRequest request{};
  request.version = KESTREL_SHADERC_VERSION;
  request.source = source.data();
  request.sourceSize = source.size();
  request.entry = entry;
  request.pixel = pixel ? 1 : 0;
  request.context = &out;
  request.onObject = OnObject;
  request.onDiagnostics = OnDiagnostics;
  g_compilerRuns.fetch_add(1, std::memory_order_relaxed);
  int status = compile(&request);
  if (status == KESTREL_SHADERC_UNAVAILABLE) {
    error = kCompilerUnavailableText;
    return false;
  }
  if (status == KESTREL_SHADERC_CALL_FAILED) {
    error = kCompileCallFailedText;
    return false;
  }
  if (status == KESTREL_SHADERC_OK && out.gotObject && out.object.size() % 4 == 0) {
    words.resize(out.object.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), out.object.data(), out.object.size());
    if (IsValidSpirv(words.data(), words.data() + words.size())) return true;
  }
  words.clear();
  error = "shaderc: " + out.diagnostics;
  return false;
}

}  // namespace

uint64_t ShaderCacheKey(const std::string& source, const char* entry, bool pixel) {
  static constexpr char kScheme[] = "descriptor-shifts-v3-core-spirv";
  uint64_t h = HashBytes(entry, std::strlen(entry), pixel ? 0x7073 : 0x7673);
  h = HashBytes(kScheme, sizeof(kScheme) - 1, h);
  return HashBytes(source.data(), source.size(), h);
}

std::filesystem::path ShaderCachePath(const std::filesystem::path& cacheFolder, uint64_t key, bool pixel) {
  char name[48];
  std::snprintf(name, sizeof(name), "%016llx.%s.spv", static_cast<unsigned long long>(key), pixel ? "ps" : "vs");
  return cacheFolder / name;
}

bool CompileHlsl(const std::string& source, const char* entry, bool pixel, std::vector<uint32_t>& words,
                 std::string* error) {
  CacheState& cache = Cache();
  const uint64_t key = ShaderCacheKey(source, entry, pixel);
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.shaders.find(key);
    if (found != cache.shaders.end()) {
      words = found->second;
      return !words.empty();
    }
    if (!cache.folder.empty()) path = ShaderCachePath(cache.folder, key, pixel);
  }

  if (!path.empty()) {
    if (ReadCacheFile(path, words)) {
      std::lock_guard<std::mutex> lock(cache.mutex);
      cache.shaders[key] = words;
      return true;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);  // missing or refused: compile afresh
  }

  std::string failure;
  if (RunCompiler(source, entry, pixel, words, failure)) {
    {
      std::lock_guard<std::mutex> lock(cache.mutex);
      cache.compiled = true;
      cache.shaders[key] = words;
    }
    if (!path.empty()) WriteCacheFile(path, words);
    return true;
  }
  if (error) *error = failure + "\n";
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.shaders[key].clear();
  return false;
}

void DropShaderCacheEntry(const std::string& source, const char* entry, bool pixel) {
  CacheState& cache = Cache();
  const uint64_t key = ShaderCacheKey(source, entry, pixel);
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.shaders.erase(key);
    if (!cache.folder.empty()) path = ShaderCachePath(cache.folder, key, pixel);
  }
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

void SetShaderCacheDir(const std::filesystem::path& base, std::string gpuId) {
  for (char& c : gpuId) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                c == '.' || c == '_';
    if (!keep) c = '_';
  }
  CacheState& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.folder = base / gpuId;
}

std::filesystem::path ShaderCacheDir() {
  CacheState& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.folder;
}

std::string ShaderCompilerStatus() {
  CacheState& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.compiled ? "shaderc" : "none";
}

uint64_t ShaderCompilerRuns() { return g_compilerRuns.load(std::memory_order_relaxed); }

bool IsValidSpirv(const uint32_t* begin, const uint32_t* end) {
  if (!begin || !end || end < begin) return false;
  const size_t count = static_cast<size_t>(end - begin);
  if (count < 5 || count > kMaxSpirvWords) return false;
  if (begin[0] != kSpirvMagic) return false;
  const uint32_t major = (begin[1] >> 16) & 0xFF;
  const uint32_t minor = (begin[1] >> 8) & 0xFF;
  if (major != 1 || minor > 6) return false;
  if (begin[3] < 1 || begin[3] > kMaxSpirvWords) return false;
  if (begin[4] != 0) return false;
  size_t at = 5;
  while (at < count) {
    const uint32_t length = begin[at] >> 16;
    if (length == 0 || length > count - at) return false;
    at += length;
  }
  return at == count;
}

KestrelShadercCompileFn LoadShadercEntryFrom(const std::filesystem::path& path, std::string& error) {
  void* module = platform::LoadModule(path.string(), error);
  if (!module) return nullptr;
  void* symbol = platform::FindModuleSymbol(module, KESTREL_SHADERC_ENTRY);
  if (!symbol) {
    error = path.string() + ": no " KESTREL_SHADERC_ENTRY;
    platform::UnloadModule(module);
    return nullptr;
  }
  // The module stays loaded for the rest of the process.
  return reinterpret_cast<KestrelShadercCompileFn>(symbol);
}

KestrelShadercCompileFn LoadShadercEntry() {
  static const KestrelShadercCompileFn entry = [] {
    std::string error;
    return LoadShadercEntryFrom(app::ExeDirectory() / kShaderCompilerModule, error);
  }();
  return entry;
}

}  // namespace gpu
