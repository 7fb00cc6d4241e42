#include "gpu/shaders/ShaderCompiler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "gpu/Hash.h"
#include "gpu/shaders/AppendFormat.h"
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

// The compiler module of this process, loaded once from the executable's
// folder: its entry and identity, or why it could not be had.
struct CompilerModule {
  KestrelShadercCompileFn entry = nullptr;
  std::string identity;
  std::string failure;
};

const CompilerModule& LoadedModule() {
  static const CompilerModule* loaded = [] {
    auto* m = new CompilerModule;  // lives for the process, like the module itself
    const std::filesystem::path path = app::ExeDirectory() / kShaderCompilerModule;
    m->entry = LoadShadercModuleFrom(path, m->identity, m->failure);
    // The reason names the full path (the loader's own text starts with it).
    if (!m->entry)
      app::LogPrint(3, "shaderc: %s did not load (%s); no shader can be compiled", kShaderCompilerModule,
                    m->failure.c_str());
    return m;
  }();
  return *loaded;
}

// Sends one request to a module's entry; collects what its callbacks receive.
struct ModuleReply {
  std::vector<uint8_t> object;
  std::string diagnostics;
  bool gotObject = false;
  int status = KESTREL_SHADERC_UNAVAILABLE;
};

void OnObject(void* context, const void* bytes, size_t size) {
  auto* out = static_cast<ModuleReply*>(context);
  const auto* p = static_cast<const uint8_t*>(bytes);
  out->object.assign(p, p + size);
  out->gotObject = true;
}

void OnDiagnostics(void* context, const char* text, size_t size) {
  static_cast<ModuleReply*>(context)->diagnostics.assign(text, size);
}

ModuleReply Ask(KestrelShadercCompileFn entry, uint32_t operation, const void* data, size_t size,
                const char* shaderEntry = nullptr, bool pixel = false) {
  ModuleReply reply;
  KestrelShadercRequest request{};
  request.version = KESTREL_SHADERC_VERSION;
  request.operation = operation;
  request.source = static_cast<const char*>(data);
  request.sourceSize = size;
  request.entry = shaderEntry;
  request.pixel = pixel ? 1 : 0;
  request.context = &reply;
  request.onObject = OnObject;
  request.onDiagnostics = OnDiagnostics;
  reply.status = entry(&request);
  return reply;
}

// The validator of the compiler module: "" when the words are valid SPIR-V
// for the back end, else why not.
std::string ValidatorComplaint(const std::vector<uint32_t>& words) {
  const KestrelShadercCompileFn entry = LoadShadercEntry();
  if (!entry) return "no validator: the compiler module did not load";
  const ModuleReply reply = Ask(entry, KESTREL_SHADERC_VALIDATE, words.data(), words.size() * 4);
  if (reply.status == KESTREL_SHADERC_OK) return {};
  // The validator's text spans lines (the message, then the instruction); it
  // is logged as one.
  std::string complaint;
  for (char c : reply.diagnostics) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (complaint.empty() || complaint.back() == ' ')) continue;
    complaint += c;
  }
  while (!complaint.empty() && complaint.back() == ' ') complaint.pop_back();
  return complaint.empty() ? "the validator refused it" : complaint;
}

// "" when the module has an entry point named `entry` of the stage its file
// stands for, else what it holds instead: valid SPIR-V of another stage, or
// with another entry, passes the validator but makes no pipeline.
std::string StageComplaint(const std::vector<uint32_t>& words, const char* entry, bool pixel) {
  constexpr uint32_t kOpEntryPoint = 15, kVertexModel = 0, kFragmentModel = 4;
  const uint32_t wanted = pixel ? kFragmentModel : kVertexModel;
  std::string held;  // the entry point shown instead: one of that name if any, else the first
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16, op = words[at] & 0xFFFF;
    if (count == 0 || count > words.size() - at) break;
    if (op == kOpEntryPoint && count > 3) {
      const char* text = reinterpret_cast<const char*>(&words[at + 3]);
      const std::string name(text, strnlen(text, (count - 3) * 4));
      const uint32_t model = words[at + 1];
      if (name == entry && model == wanted) return {};
      if (held.empty() || name == entry)
        held = std::string(model == kVertexModel ? "a vertex shader" : model == kFragmentModel ? "a pixel shader"
                                                                                               : "a shader of another stage") +
               " with the entry point \"" + name + "\"";
    }
    at += count;
  }
  return (held.empty() ? std::string("no entry point") : held) + ", not a " + (pixel ? "pixel" : "vertex") +
         " shader with the entry point \"" + entry + "\"";
}

// Reads a cache file under the size rules, the structure check, the
// validator and the stage check; false for a file that is missing or fails
// any rule (the words are then cleared), with one log line naming a refused
// file and why.
bool ReadCacheFile(const std::filesystem::path& path, const char* entry, bool pixel, std::vector<uint32_t>& words) {
  words.clear();
  std::string bytes;
  std::string refusal;
  switch (platform::ReadRegularFile(path.string(), kMaxCacheFileBytes, bytes)) {
    case platform::ReadOutcome::Missing: return false;
    case platform::ReadOutcome::Read: break;
    case platform::ReadOutcome::NotAFile: refusal = "not a regular file"; break;
    case platform::ReadOutcome::TooLarge: refusal = "larger than 16 MiB"; break;
    case platform::ReadOutcome::Failed: refusal = "unreadable"; break;
  }
  if (refusal.empty() && (bytes.size() < kMinCacheFileBytes || bytes.size() % 4 != 0))
    refusal = AppendFormat("%zu bytes", bytes.size());
  if (refusal.empty()) {
    words.resize(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (!IsValidSpirv(words.data(), words.data() + words.size())) refusal = "not a SPIR-V module";
  }
  if (refusal.empty()) refusal = ValidatorComplaint(words);
  if (refusal.empty()) refusal = StageComplaint(words, entry, pixel);
  if (refusal.empty()) return true;
  words.clear();
  app::LogPrint(4, "shaderc: cache file %s refused (%s); compiling the shader again", path.string().c_str(),
                refusal.c_str());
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

// Runs the compiler; true with valid SPIR-V in words, else false with the
// error text (without its line feed).
bool RunCompiler(const std::string& source, const char* entry, bool pixel, std::vector<uint32_t>& words,
                 std::string& error) {
  KestrelShadercCompileFn compile = LoadShadercEntry();
  if (!compile) {
    error = kCompilerUnavailableText;
    return false;
  }
  g_compilerRuns.fetch_add(1, std::memory_order_relaxed);
  const ModuleReply out = Ask(compile, KESTREL_SHADERC_COMPILE, source.data(), source.size(), entry, pixel);
  if (out.status == KESTREL_SHADERC_UNAVAILABLE) {
    error = kCompilerUnavailableText;
    return false;
  }
  if (out.status == KESTREL_SHADERC_CALL_FAILED) {
    error = kCompileCallFailedText;
    return false;
  }
  if (out.status == KESTREL_SHADERC_OK && out.gotObject && out.object.size() % 4 == 0) {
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
  // Another compiler module, or the same with other options, makes other
  // SPIR-V from the same text: its files must not be taken for this one's.
  const std::string& identity = ShaderCompilerIdentity();
  h = HashBytes(identity.data(), identity.size(), h);
  return HashBytes(source.data(), source.size(), h);
}

const std::string& ShaderCompilerIdentity() { return LoadedModule().identity; }

const std::string& ShaderCompilerLoadFailure() { return LoadedModule().failure; }

std::string ShaderCompilerSummary() {
  return LoadShadercEntry() ? std::string("HLSL->SPIR-V by shaderc (") + kShaderCompilerModule + ")"
                            : std::string("no shader can be compiled (") + kShaderCompilerModule + " did not load)";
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
    if (ReadCacheFile(path, entry, pixel, words)) {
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
  DropShaderCacheKey(ShaderCacheKey(source, entry, pixel), pixel);
}

void DropShaderCacheKey(uint64_t key, bool pixel) {
  CacheState& cache = Cache();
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

KestrelShadercCompileFn LoadShadercModuleFrom(const std::filesystem::path& path, std::string& identity,
                                              std::string& error) {
  void* module = platform::LoadModule(path.string(), error);
  if (!module) return nullptr;
  void* symbol = platform::FindModuleSymbol(module, KESTREL_SHADERC_ENTRY);
  if (!symbol) {
    error = path.string() + ": no " KESTREL_SHADERC_ENTRY;
    platform::UnloadModule(module);
    return nullptr;
  }
  const auto entry = reinterpret_cast<KestrelShadercCompileFn>(symbol);
  const ModuleReply reply = Ask(entry, KESTREL_SHADERC_DESCRIBE, nullptr, 0);
  if (reply.status != KESTREL_SHADERC_OK || !reply.gotObject || reply.object.empty()) {
    error = path.string() + ": does not answer record version " + std::to_string(KESTREL_SHADERC_VERSION);
    platform::UnloadModule(module);
    return nullptr;
  }
  identity.assign(reply.object.begin(), reply.object.end());
  // The module stays loaded for the rest of the process.
  return entry;
}

KestrelShadercCompileFn LoadShadercEntry() { return LoadedModule().entry; }

}  // namespace gpu
