/*
 * Records one frame as numbered text lines plus a picture of each colour target as the frame
 * leaves it, and separately saves the front buffer at fixed present intervals. A non-null
 * capture_.file is what marks a capture as open: StartFrameCapture sets it, the line and
 * target-switch methods do nothing without it, and FinishFrameCapture clears it. The periodic
 * capture shares only the folder root and the BMP path with this.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <cstdarg>
#include <ctime>

#include "app/services/CrashHooks.h"
#include "app/services/Log.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "kernel/GuestMemory.h"

namespace gpu {

void VulkanBackend::StartFrameCapture() {
  // The request is used up even when no capture folder is set, so it does
  // not start a capture at some later present.
  if (capture_.file || !app::FrameCaptureRequested.exchange(false)) return;
  if (captureRoot_.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16] = {};
  std::strftime(stamp, sizeof stamp, "%H%M%S", &local);
  const std::filesystem::path folder = MakeCaptureFolder(captureRoot_, stamp);
  if (folder.empty()) return;
  std::FILE* file = std::fopen((folder / "frame.txt").c_str(), "w");
  if (!file) return;
  capture_.file = file;
  capture_.folder = folder;
  capture_.drawCounter = 0;
  capture_.lastTarget = 0;
}

void VulkanBackend::FinishFrameCapture(const SurfaceDesc* front) {
  if (!capture_.file) return;
  // Address 0 differs from any remembered target, so this counts as a switch and writes that
  // target's picture. It must come before the file is closed, since the switch test needs it open.
  CaptureOnTargetSwitch(false, 0);  // the last target's picture
  if (front && front->header) {
    const TargetLookup found = FindTarget(*front, false);
    if (found.target && found.sameSize) {
      targetLastUse_[found.guestAddress] = frameSequence_;
      CaptureTargetToFile(*found.target, "final");
    }
  }
  std::fclose(capture_.file);
  capture_.file = nullptr;
  app::LogPrint(1, "vulkan: frame captured to %s", capture_.folder.c_str());
}

void VulkanBackend::CaptureLine(const char* format, ...) {
  if (!capture_.file) return;
  // The text follows the number directly, so the caller's format supplies the separator and the
  // line end.
  std::fprintf(capture_.file, "%04u", capture_.drawCounter++);
  va_list args;
  va_start(args, format);
  std::vfprintf(capture_.file, format, args);
  va_end(args);
}

void VulkanBackend::CaptureOnTargetSwitch(bool hasSurface, uint32_t data) {
  if (!capture_.file) return;
  const uint32_t address = hasSurface ? kernel::PhysicalToVirtual(data) : 0;
  if (address == capture_.lastTarget) return;
  if (capture_.lastTarget != 0) {
    // The map key is twice the guest address, widened to 64 bits first: 0x80001000 becomes
    // 0x100002000 instead of losing its top bit.
    const auto it = targets_.find(uint64_t{capture_.lastTarget} * 2);
    if (it != targets_.end()) {
      char name[32];
      std::snprintf(name, sizeof name, "%04u_%08X", capture_.drawCounter, capture_.lastTarget);
      CaptureTargetToFile(it->second, name);
    }
  }
  capture_.lastTarget = address;
}

void VulkanBackend::CaptureTargetToFile(Target& target, const char* name) {
  if (capture_.folder.empty()) return;
  WriteTargetBmp(target, capture_.folder / (std::string(name) + ".bmp"));
}

bool VulkanBackend::WriteTargetBmp(Target& target, const std::filesystem::path& path) {
  if (target.depth || !device_) return false;
  std::vector<uint8_t> pixels;
  if (!ReadTargetToHost(target, pixels)) return false;
  return WriteBmp(path, target.guestWidth, target.guestHeight, pixels);
}

void VulkanBackend::PeriodicFrontCapture(Target* front) {
  if (captureEvery_ == 0 || captureRoot_.empty() || !front || front->depth) return;
  // The zero test above must come first, as it guards this remainder. With captureEvery_ = 60,
  // presents 60, 120 and 180 are saved.
  if (presentCount_ % captureEvery_ != 0) return;
  const std::filesystem::path folder = MakeCaptureFolder(captureRoot_, "");
  if (folder.empty()) return;
  char name[48];
  std::snprintf(name, sizeof name, "front_%05llu.bmp", static_cast<unsigned long long>(presentCount_));
  const std::filesystem::path guestPath = folder / name;
  WriteTargetBmp(*front, guestPath);
  std::vector<uint8_t> pixels;
  // The first picture has the guest size; this second one is the image at its host size, so
  // scaling faults can be told from drawing faults.
  if (ReadImageToHost(front->image, pixels)) {
    std::snprintf(name, sizeof name, "front_%05llu_host.bmp", static_cast<unsigned long long>(presentCount_));
    WriteBmp(folder / name, front->hostWidth, front->hostHeight, pixels);
  }
  app::LogPrint(1, "vulkan: periodic front capture %s (present %llu, guest %ux%u host %ux%u drawn=%d)",
                guestPath.c_str(), static_cast<unsigned long long>(presentCount_), front->guestWidth,
                front->guestHeight, front->hostWidth, front->hostHeight, int(front->drawn));
}

}  // namespace gpu
