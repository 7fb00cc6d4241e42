#pragma once
// The graphics diagnostics of the Vulkan back end that need no device: the
// switches (each read from the environment once), the BMP writer, the audit
// file writer, the performance sums and counters, and the per-frame capture
// record. The back end's own entry points (captures of Targets, audits, the
// performance report) sit in VulkanBackend.h and run on the render thread.
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace gpu {

// --- Switches (read once, on first use; the parsers are pure) ----------------
// "XBE_CAPTURE_DIR" as given; empty when unset (captures off).
std::string GetCaptureDirectory();
// "XBE_VK_CAPTURE_EVERY" as an unsigned decimal; 0 when unset (periodic off).
uint32_t CaptureEveryN();
// strtoul base 10 of `text`, 0 for null; saturates at 0xFFFFFFFF.
uint32_t ParseCaptureEvery(const char* text);
// "XBE_VK_AUDIT_DIR"; empty when unset (audits off).
std::string AuditDirectory();
// Whether "XBE_PERF" is set.
bool PerfEnabled();
// "XBE_RENDER_TRACE" and "XBE_RENDER_DETAIL" both set: Draw times its phases.
bool DrawPhaseTimingEnabled();
// The present whose draws the per-draw log dumps ("XBE_VK_LOG_FRAME"), or
// all ones when none.
uint64_t ReadLogFrame();
// The parser behind ReadLogFrame: decimal digits only; null, empty, a sign,
// any other character or a value past 64 bits give all ones.
uint64_t ParseLogFrame(const char* text);
// Records a render-trace event when the trace is on.
void RenderTraceIfEnabled(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// --- BMP -----------------------------------------------------------------------
inline constexpr uint32_t kBmpHeaderBytes = 54;
// The 54-byte header of a 32-bit top-down picture of width x height pixels.
std::array<uint8_t, kBmpHeaderBytes> BmpHeader(uint32_t width, uint32_t height);
// Writes the header and width x height x 4 bytes of BGRA rows (top row first).
// False, with nothing or a partial file left, when the file cannot be written
// or `bgra` holds fewer bytes than the picture needs.
bool WriteBmp(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra);

// --- Audit files -----------------------------------------------------------------
// Writes folder/"<index>_<name>" whole; false when it cannot be written.
bool WriteAuditFile(const std::filesystem::path& folder, uint32_t index, const char* name, const void* bytes,
                    size_t length);
// Audits made in this process; only the first nine draws are audited.
std::atomic<uint32_t>& AuditedDrawCount();
inline constexpr uint32_t kAuditedDraws = 9;

// --- Performance figures -----------------------------------------------------------
// Millisecond sums of the back end's operations (render thread), and the
// counters the "perf:" lines show per frame. Reset by each report.
struct PerfFigures {
  double drawMs = 0, clearMs = 0, copyMs = 0, presentMs = 0;
  std::atomic<uint64_t> draws{0}, rawDraws{0}, skippedDraws{0}, noPipeline{0}, noShader{0}, noPso{0}, noSet{0};
  std::atomic<uint64_t> vertices{0}, textureUploads{0}, textureUploadBytes{0}, newTextures{0};
  std::atomic<uint64_t> targetUploads{0}, shadersCompiled{0}, clears{0}, copies{0};
  // Nanoseconds title threads spent inside the Direct3D layer's draw hooks,
  // added by that layer (it sits above the back end and reports down).
  std::atomic<uint64_t> xdkDrawNs{0};
};
PerfFigures& GetPerfFigures();

// Adds the milliseconds from construction to destruction to `sum`.
class PerfScope {
 public:
  explicit PerfScope(double& sum) : sum_(sum), start_(std::chrono::steady_clock::now()) {}
  ~PerfScope() {
    sum_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  PerfScope(const PerfScope&) = delete;
  PerfScope& operator=(const PerfScope&) = delete;

 private:
  double& sum_;
  std::chrono::steady_clock::time_point start_;
};

// Steady clock in nanoseconds; the first mark of Draw's phase timing.
uint64_t ReadPhaseClock();

// --- Draw audits ---------------------------------------------------------------------
struct PixelShaderKey;
// What Draw knows of the texture bound on stage 0, for the audit.
struct AuditTexture {
  uint32_t header = 0;                // guest address of the texture header; 0: none bound
  uint32_t palette = 0;               // palette header, 0 for none
  bool isTarget = false;              // sampled from a Target rather than decoded from guest memory
  VkImageView view = VK_NULL_HANDLE;  // the view bound as texture 0
};

// --- Frame capture -----------------------------------------------------------------
// One F3 capture: open from the present that starts it to the next one.
struct FrameCapture {
  std::FILE* file = nullptr;  // frame.txt; null while no capture is open
  std::filesystem::path folder;
  uint32_t drawCounter = 0;  // the "%04u" of the capture lines
  uint32_t lastTarget = 0;   // guest address of the last render target seen, 0 = none
};

// The capture folder for `root` ("XBE_CAPTURE_DIR"; relative to the
// executable's folder) and an optional sub-folder, made canonical and created
// with its parents; empty (after a debug line) when it cannot be made.
std::filesystem::path MakeCaptureFolder(const std::string& root, const std::string& sub);

}  // namespace gpu
