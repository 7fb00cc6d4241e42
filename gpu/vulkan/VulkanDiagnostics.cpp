/*
 * Supplies the Vulkan backend's diagnostics: switches read from environment variables, shared
 * counters, a phase clock, and writers for bitmap and audit files. Each switch is kept in a
 * function-local static, so its first call fixes the value for the rest of the process. The text
 * parsers are separate functions without state, and the file writers report failure through their
 * result instead of throwing on a failed open or write.
 */
#include "gpu/vulkan/VulkanDiagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/RenderTrace.h"

namespace gpu {

namespace {

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// An unset variable and an empty one both give an empty string.
std::string GetCaptureDirectory() {
  static const std::string value = [] {
    const char* text = std::getenv("XBE_CAPTURE_DIR");
    return std::string(text ? text : "");
  }();
  return value;
}

// Missing text or text without a leading number gives 0, and "30 frames" gives 30. Values beyond
// 32 bits are held at the maximum instead of wrapping to a small interval.
uint32_t ParseCaptureEvery(const char* text) {
  if (!text) return 0;
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

uint32_t CaptureEveryN() {
  static const uint32_t value = ParseCaptureEvery(std::getenv("XBE_VK_CAPTURE_EVERY"));
  return value;
}

std::string AuditDirectory() {
  static const std::string value = [] {
    const char* text = std::getenv("XBE_VK_AUDIT_DIR");
    return std::string(text ? text : "");
  }();
  return value;
}

// Presence alone counts: the variable enables this even when set to 0 or to nothing.
bool PerfEnabled() {
  static const bool value = std::getenv("XBE_PERF") != nullptr;
  return value;
}

bool DrawPhaseTimingEnabled() {
  static const bool value = app::RenderTraceEnabled() && std::getenv("XBE_RENDER_DETAIL") != nullptr;
  return value;
}

// Accepts decimal digits only. Null, empty, malformed or too large text gives the all-ones value,
// which therefore stands for no frame.
uint64_t ParseLogFrame(const char* text) {
  constexpr uint64_t kNone = ~uint64_t{0};
  if (!text || !*text) return kNone;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return kNone;
    const uint64_t digit = uint64_t(*p - '0');
    // Tested before multiplying, as the product could already wrap. For 18446744073709551616 the
    // last step compares 1844674407370955161 with 1844674407370955160 and rejects it.
    if (value > (kNone - digit) / 10) return kNone;  // would pass 64 bits
    value = value * 10 + digit;
  }
  return value;
}

uint64_t ReadLogFrame() {
  static const uint64_t value = ParseLogFrame(std::getenv("XBE_VK_LOG_FRAME"));
  return value;
}

void RenderTraceIfEnabled(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  if (app::RenderTraceEnabled()) app::RenderTraceEvent(name, a, b, c, d);
}

std::array<uint8_t, kBmpHeaderBytes> BmpHeader(uint32_t width, uint32_t height) {
  std::array<uint8_t, kBmpHeaderBytes> h{};
  // Four bytes per pixel keep each row a multiple of four, so no row padding is counted. The
  // product is 32-bit; WriteBmp rejects larger sizes beforehand.
  const uint32_t pixelBytes = width * height * 4;
  h[0] = 'B';
  h[1] = 'M';
  PutU32(&h[2], kBmpHeaderBytes + pixelBytes);
  PutU32(&h[10], kBmpHeaderBytes);
  PutU32(&h[14], 40);
  PutU32(&h[18], width);
  // A height of 480 is stored as -480, or 0xFFFFFE20.
  PutU32(&h[22], static_cast<uint32_t>(-static_cast<int32_t>(height)));  // rows stored top-down
  PutU16(&h[26], 1);
  PutU16(&h[28], 32);
  PutU32(&h[34], pixelBytes);
  return h;
}

bool WriteBmp(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra) {
  const uint64_t pixelBytes = uint64_t{width} * height * 4;
  if (bgra.size() < pixelBytes || pixelBytes > 0x7FFFFFFFu) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const auto header = BmpHeader(width, height);
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  ok = ok && std::fwrite(bgra.data(), 1, pixelBytes, f) == pixelBytes;
  // fclose stands first so the file is closed even after a failed write. Its result matters too,
  // since buffered data may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

bool WriteAuditFile(const std::filesystem::path& folder, uint32_t index, const char* name, const void* bytes,
                    size_t length) {
  const std::filesystem::path path = folder / (std::to_string(index) + "_" + name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // A zero length makes an empty file and does not touch bytes.
  bool ok = length == 0 || std::fwrite(bytes, 1, length, f) == length;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

std::atomic<uint32_t>& AuditedDrawCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

PerfFigures& GetPerfFigures() {
  static PerfFigures figures;
  return figures;
}

// Nanoseconds from a steady clock with an arbitrary start, so only differences between two
// readings mean something.
uint64_t ReadPhaseClock() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Resolves the folder against the executable's directory and creates it with its parents. An
// absolute root replaces that directory, by the rules of path joining. An empty path signals
// failure, which is logged for the first eight times.
std::filesystem::path MakeCaptureFolder(const std::string& root, const std::string& sub) {
  std::filesystem::path folder = app::ExeDirectory() / root;
  if (!sub.empty()) folder /= sub;
  std::error_code ec;
  // A missing tail is allowed: the folder is made below.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
  if (!ec) folder = canonical;
  // A path that cannot be made canonical is still tried as it was, so that error must not count
  // below.
  ec.clear();
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 8)
      app::LogPrint(1, "vulkan: capture folder %s cannot be made: %s", folder.c_str(), ec.message().c_str());
    return {};
  }
  return folder;
}

}  // namespace gpu
