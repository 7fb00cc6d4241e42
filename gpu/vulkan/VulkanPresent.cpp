/*
 * Shows the title's front surface on the window, or on an offscreen image when there is no
 * swapchain. Present times PresentFrame, which brings the front Target and the gamma table up to
 * date, acquires an image, draws the fitted picture and the overlay in one render pass, then
 * submits and queues it. The present count moves on by one on each path out of PresentFrame,
 * including skipped and failed presents. A lost device or surface sets lost_, and later presents
 * are then skipped. Changes of render scale are applied after the frame has been handed over.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/VideoTrace.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "platform/Clock.h"

namespace gpu {
namespace {

// Counters that cap repeated messages: eight for a missing front target and four for an all-black
// ramp.
std::atomic<uint32_t> g_noFrontMessages{0};
std::atomic<uint32_t> g_blackRampMessages{0};

bool VideoTraceOn() {
  // Read once, on the first call, so setting the variable later has no effect. Its presence is
  // what counts, not its value.
  static const bool on = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  return on;
}

// The last mean and maximum the gamma line reported, and how many it wrote.
struct RampLog {
  // No ramp has a mean or maximum of -1, so the first ramp counts as a change.
  std::atomic<int> mean{-1};
  std::atomic<int> max{-1};
  std::atomic<uint32_t> lines{0};
};
RampLog& GetRampLog() {
  static RampLog log;
  return log;
}

}  // namespace

// Takes the full width first and falls back to the full height when that would be too tall. Aspect
// 4:3 in 1920x1080 wants 1440 rows, is held to 1080, and becomes 1440 wide with x = 240. Aspect
// 16:9 in 1280x1024 keeps the width, becomes 720 high and gets y = 152.
PresentRect FitPresentRect(float aspect, uint32_t width, uint32_t height) {
  PresentRect r;
  const float W = float(width), H = float(height);
  // Written as a negated comparison so that NaN is caught too. The zero sizes are tested here as
  // well, before anything is divided.
  if (!(aspect > 0.0f) || !std::isfinite(aspect) || width == 0 || height == 0) {
    r.width = W;
    r.height = H;
    return r;
  }
  r.height = std::min(W / aspect, H);
  r.width = aspect * r.height;
  r.x = (W - r.width) * 0.5f;
  r.y = (H - r.height) * 0.5f;
  return r;
}

// A named ratio in the setting wins over the override. "21:9" stands for 7:3, about 2.333.
float PresentTargetAspect() {
  const std::string choice = app::GetSettings().aspect_ratio.get();
  if (choice == "16:9") return 16.0f / 9.0f;
  if (choice == "21:9") return 7.0f / 3.0f;
  if (choice == "32:9") return 32.0f / 9.0f;
  if (choice == "4:3") return 4.0f / 3.0f;
  if (choice == "16:10") return 1.6f;
  const float override = app::AspectOverride();
  if (override > 0.0f) return override;
  return app::IsWidescreen() ? 16.0f / 9.0f : 4.0f / 3.0f;
}

// The offset is the margin on one side in guest pixels, so it counts twice. An offset of 107 on a
// 640x480 target gives (214 + 640) / 480 = 1.779.
float FrontPictureAspect(const Target& target) {
  if (target.horizontalOffset != 0.0f && target.guestHeight != 0)
    return (2.0f * target.horizontalOffset + float(target.guestWidth)) / float(target.guestHeight);
  return PresentTargetAspect();
}

// The last two values are a size, not the far corner. First row 40 and 400 rows out of 480 give v
// = 0.083 and height 0.833.
void PresentSourceRows(uint32_t firstRow, uint32_t rowCount, uint32_t guestHeight, float uvrect[4]) {
  uvrect[0] = 0.0f;
  uvrect[2] = 1.0f;
  if (rowCount != 0 && guestHeight != 0) {
    uvrect[1] = float(firstRow) / float(guestHeight);
    uvrect[3] = float(rowCount) / float(guestHeight);
  } else {
    uvrect[1] = 0.0f;
    uvrect[3] = 1.0f;
  }
}

// The ramp is 256 bytes of red, then green, then blue, and the caller must supply all of it. It is
// just copied and flagged here; PresentFrame calls UploadGammaLut at the next frame that gets that
// far. Null leaves the current ramp in place.
void VulkanBackend::SetGammaRamp(const uint8_t* ramp) {
  if (!ramp) return;
  std::memcpy(gammaRamp_, ramp, sizeof gammaRamp_);
  bool black = true;
  for (uint8_t v : gammaRamp_) black = black && v == 0;
  if (black) {
    // An all-black ramp would hide the whole picture, so each channel gets the identity instead,
    // where entry i holds i.
    for (int i = 0; i < 256; ++i) gammaRamp_[i] = gammaRamp_[256 + i] = gammaRamp_[512 + i] = uint8_t(i);
    if (g_blackRampMessages.fetch_add(1) < 4)
      app::LogPrint(1, "vulkan: all black gamma ramp ignored, the title blanks it for the overlay");
  }
  int sum = 0, max = 0;
  for (uint8_t v : gammaRamp_) {
    sum += v;
    max = std::max<int>(max, v);
  }
  const int mean = sum / 768;
  RampLog& log = GetRampLog();
  // The first four ramps are logged whatever they hold, later ones when the mean or maximum moved.
  // An identity ramp reports mean 97920 / 768 = 127 and maximum 255.
  if (mean != log.mean.load() || max != log.max.load() || log.lines.load() < 4) {
    log.mean = mean;
    log.max = max;
    log.lines.fetch_add(1);
    app::LogPrint(1,
                  "vulkan: gamma ramp mean=%d max=%d R[0]=%u R[255]=%u G[0]=%u G[255]=%u B[0]=%u B[255]=%u "
                  "(after all-black handling)",
                  mean, max, gammaRamp_[0], gammaRamp_[255], gammaRamp_[256], gammaRamp_[511], gammaRamp_[512],
                  gammaRamp_[767]);
  }
  gammaChanged_ = true;
}

// Copies the ramp into a 256x1 image. A transfer may not be recorded inside a render pass, so this
// has to run before PresentFrame begins its own.
void VulkanBackend::UploadGammaLut() {
  gammaChanged_ = false;
  if (!gammaLut_.image) return;
  // 256 texels of 4 bytes each.
  const Alloc a = UploadAlloc(1024, 16);
  if (!a.data || !segmentOpen_) return;
  bool identity = true;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint8_t r = gammaRamp_[i], g = gammaRamp_[256 + i], b = gammaRamp_[512 + i];
    // Bytes go out in B, G, R, A order, while the ramp is stored red first.
    a.data[4 * i + 0] = b;
    a.data[4 * i + 1] = g;
    a.data[4 * i + 2] = r;
    a.data[4 * i + 3] = 255;
    identity = identity && r == i && g == i && b == i;
  }
  // An identity ramp changes nothing, so the flag DrawFrontPicture hands to Blit is turned off for
  // it.
  gammaActive_ = !identity;
  TransitionImage(gammaLut_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  region.bufferOffset = a.offset;
  region.bufferRowLength = 256;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {256, 1, 1};
  Vk().CmdCopyBufferToImage(CurrentSegment().commandBuffer, a.buffer, gammaLut_.image,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  TransitionImage(gammaLut_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Each path through PresentFrame must come here exactly once, or the published count would stand
// still or jump for whoever follows it.
void VulkanBackend::AdvancePresentCount() {
  ++presentCount_;
  publishedPresentCount_.exchange(presentCount_);
  ++frameSequence_;
}

// Ends a frame that shows nothing: the recorded work is still submitted, with no semaphore to wait
// on or signal.
void VulkanBackend::SkipPresent() {
  SubmitSegment(false, VK_NULL_HANDLE, VK_NULL_HANDLE);
  AdvancePresentCount();
}

// Safe to call from several failure paths in a row: the quit request goes out on the first call
// alone.
void VulkanBackend::MarkLost() {
  if (lost_) return;
  lost_ = true;
  app::RequestQuit();
}

// On false the present has already been counted and the caller must simply return. On true the
// current segment's semaphore will be signalled by the acquire, and the frame's submission has to
// wait on it.
bool VulkanBackend::AcquireSwapImage(uint32_t& image) {
  if (VideoTraceOn()) WriteVideoTraceRow("acquire_begin", presentCount_, 0, 0, 0);
  const VkSemaphore acquired = CurrentSegment().semaphore;
  VkResult r = VK_TIMEOUT;
  // A finite wait per step: a surface that stopped handing out images (a lost
  // display, a driver that hangs) must not hold the render thread for ever.
  for (uint32_t step = 0; step < kAcquireSteps; ++step) {
    // Twenty steps of 100 ms bound the wait at about two seconds. Minimizing the window ends it
    // earlier.
    r = Vk().AcquireNextImageKHR(device_, swapchain_, kAcquireStepNs, acquired, VK_NULL_HANDLE, &image);
    if (r != VK_TIMEOUT && r != VK_NOT_READY) break;
    if (app::IsWindowMinimized()) break;
  }
  if (VideoTraceOn()) WriteVideoTraceRow("acquire_end", presentCount_, uint64_t(int64_t(r)), image, 0);
  if (r == VK_SUBOPTIMAL_KHR) {
    // A suboptimal acquire still delivers an image and signals the semaphore, so the frame goes on
    // and the rebuild is left to a later present.
    outOfDate_ = true;
  } else if (r != VK_SUCCESS) {
    // A time-out also rebuilds: a swapchain that hands out no image is not used again.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_TIMEOUT || r == VK_NOT_READY) outOfDate_ = true;
    app::LogPrint(2, "vulkan: vkAcquireNextImageKHR failed %d", int(r));
    if (r == VK_ERROR_DEVICE_LOST || r == VK_ERROR_SURFACE_LOST_KHR) MarkLost();
    // A failed acquire signals no semaphore, so this submission must not wait on it.
    SkipPresent();
    // Set here because this path returns before the end of PresentFrame, where it is normally set.
    reportPerfDue_ = true;
    return false;
  }
  if (image >= swapImages_.size()) {
    app::LogPrint(3, "vulkan: acquire returned image %u of %zu", image, swapImages_.size());
    // Opens a segment so that there is a submission to wait on the semaphore the acquire has
    // signalled.
    BeginSegment();
    // The submission consumes the acquire's semaphore, so it can be used again.
    if (!SubmitSegment(false, acquired, VK_NULL_HANDLE)) MarkLost();
    outOfDate_ = true;
    AdvancePresentCount();
    return false;
  }
  return true;
}

// Records into the render pass PresentFrame has open, and expects the target to be in its
// shader-read layout already. The returned picture feeds LogPresentLine.
FrontPicture VulkanBackend::DrawFrontPicture(const Target& target, uint32_t width, uint32_t height) {
  FrontPicture picture;
  picture.aspect = FrontPictureAspect(target);
  const app::TitleProfile& profile = app::Profile();
  PresentSourceRows(profile.present_size[0], profile.present_size[1], guestHeight_, picture.uvrect);
  picture.fit = FitPresentRect(picture.aspect, width, height);
  const float dest[4] = {picture.fit.x, picture.fit.y, picture.fit.width, picture.fit.height};
  Blit(VkFormat(colourFormat_), width, height, target.image, picture.uvrect, gammaActive_, false, 1, false, dest,
       true);
  return picture;
}

void VulkanBackend::LogPresentLine(uint32_t image, const Target& target, const FrontPicture& picture) {
  // The rows are fractions of the picture, so the log scales them by the host height: 0.083 and
  // 0.833 of 960 are about row 80 and 800 rows.
  const float top = picture.uvrect[1], rows = picture.uvrect[3];
  const float hostH = float(target.hostHeight);
  app::LogPrint(1,
                "vulkan: present %llu image %u front %08X guest %ux%u target %ux%u scale %.3f widen %.3f "
                "targetAspect %.3f srcAspect %.3f window %ux%u srcPx (%.0f,%.0f %.0fx%.0f) srcUv (0,%.3f)-(1,%.3f) "
                "dst (%.0f,%.0f %.0fx%.0f) gamma=%d",
                static_cast<unsigned long long>(presentCount_), image, target.guestAddress, target.guestWidth,
                target.guestHeight, target.hostWidth, target.hostHeight, double(renderScale_),
                double(horizontalScale_), double(app::AspectRatio()), double(picture.aspect), presentWidth_,
                presentHeight_, 0.0, double(top * hostH), double(target.hostWidth), double(rows * hostH),
                double(top), double(rows), double(picture.fit.x), double(picture.fit.y), double(picture.fit.width),
                double(picture.fit.height), int(gammaActive_));
}

// Called once the frame has been queued, so the sizes do not change halfway through it. The
// tolerance keeps float noise from dropping all the Targets.
void VulkanBackend::RebuildTargetsIfScaleChanged() {
  const float scale = app::RenderScaleFor(guestHeight_);
  const float horizontal = app::HorizontalScale();
  const float aspect = app::AspectOverride();
  if (std::fabs(scale - renderScale_) <= 0.0001f && std::fabs(horizontal - horizontalScale_) <= 0.0001f &&
      std::fabs(aspect - aspectOverride_) <= 0.0001f)
    return;
  // What the GPU drew goes to guest memory first, so the Targets made at the
  // new size start from it rather than from older bytes.
  WriteBackDrawnTargets();
  // The write-back is submitted before the Targets are handed over and dropped, since its commands
  // may still refer to their images.
  SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  for (const auto& [key, target] : targets_) HandOverTarget(target);
  DropTargets();
  // Stored so that the next present compares equal and leaves the new Targets alone.
  renderScale_ = scale;
  horizontalScale_ = horizontal;
  aspectOverride_ = aspect;
}

void VulkanBackend::Present(const SurfaceDesc* front) {
  VideoTraceEvent("present_begin", presentCount_, front ? front->Data : 0, 0, 0);
  // The scope closes before the report reads the sums, so this present's
  // own time counts in the window it ends.
  {
    PerfScope timer(GetPerfFigures().presentMs);
    PresentFrame(front);
  }
  if (perfOn_ && reportPerfDue_) ReportPerf();
}

// The order matters: uploads and layout changes are recorded before the render pass opens, the
// acquire comes before the framebuffer is chosen, and the submission before the queue present that
// waits on it.
void VulkanBackend::PresentFrame(const SurfaceDesc* front) {
  reportPerfDue_ = false;
  if (!device_) {
    AdvancePresentCount();
    return;
  }
  if (detailTiming_) ReportDrawPhases();
  // A capture covers one frame: the present after the one that started it
  // closes it, and a request waits for the present after that.
  if (FrameCaptureOpen()) FinishFrameCapture(front);
  else StartFrameCapture();
  const bool minimized = app::IsWindowMinimized();
  if (!minimized) RebuildSwapchainIfDue();
  // The minimized state is read again because the window may have changed during the rebuild. With
  // no surface at all the frame goes on to the offscreen image.
  if (lost_ || (surface_ && (!swapchain_ || app::IsWindowMinimized()))) {
    SkipPresent();
    return;
  }

  Target* target = GetTarget(front, false);
  if (target && IsTargetStale(target)) UploadTargetFromGuest(target, front);
  PeriodicFrontCapture(target);
  if (gammaChanged_) UploadGammaLut();
  PrepareOverlay();

  uint32_t image = 0;
  if (swapchain_ && !AcquireSwapImage(image)) return;
  // Kept in a local so that the submission waits on the semaphore the acquire used, even if the
  // current segment changes before then.
  const VkSemaphore acquired = swapchain_ ? CurrentSegment().semaphore : VK_NULL_HANDLE;

  if (target) {
    RolloverIfSetsExhausted();
    // Images sampled in the render pass need their layout set before it begins, because layouts
    // cannot be changed by a barrier inside it.
    TransitionImage(target->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    if (gammaActive_) TransitionImage(gammaLut_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  const VkFramebuffer framebuffer = swapchain_ ? swapFramebuffers_[image] : offscreenFramebuffer_;
  const uint32_t width = presentWidth_, height = presentHeight_;
  FrontPicture picture;
  // The offscreen image keeps its attachment layout between frames (read-backs
  // of it move it away), and its pass loads rather than clears.
  if (!swapchain_ && offscreen_.image) TransitionImage(offscreen_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  BeginSegment();
  if (segmentOpen_ && framebuffer) {
    VkCommandBuffer cb = CurrentSegment().commandBuffer;
    VkClearValue black{};
    black.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rb{};
    rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb.renderPass = presentRenderPass_;
    rb.framebuffer = framebuffer;
    rb.renderArea = {{0, 0}, {width, height}};
    rb.clearValueCount = 1;
    rb.pClearValues = &black;
    Vk().CmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    if (!swapchain_) {
      // The offscreen pass loads what the last frame left: the bars are
      // cleared here, so a picture that shrank leaves nothing behind.
      VkClearAttachment clear{};
      clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      clear.clearValue = black;
      const VkClearRect all{{{0, 0}, {width, height}}, 0, 1};
      Vk().CmdClearAttachments(cb, 1, &clear, 1, &all);
    }
    if (target) {
      picture = DrawFrontPicture(*target, width, height);
    } else if (g_noFrontMessages.fetch_add(1) < 8) {
      app::LogPrint(1, "vulkan: present with no guest front target, clearing swap image %u only", image);
    }
    DrawOverlay(width, height);
    Vk().CmdEndRenderPass(CurrentSegment().commandBuffer);
  }
  // With no segment to submit the image's semaphore would never be signalled,
  // and a present waiting on it would never finish: that counts as failed.
  const bool recorded = segmentOpen_;
  // The submission stands first in the condition so that it runs even when nothing was recorded.
  const bool submitted =
      SubmitSegment(false, acquired, swapchain_ ? swapSemaphores_[image] : VK_NULL_HANDLE) && recorded;
  if (swapchain_ && !submitted) MarkLost();
  if (swapchain_ && submitted) {
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    // The semaphore belongs to the image, not the segment, so it is used again when that image is
    // next acquired.
    pi.pWaitSemaphores = &swapSemaphores_[image];
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain_;
    pi.pImageIndices = &image;
    const VkResult r = Vk().QueuePresentKHR(queue_, &pi);
    VideoTraceEvent("queue_present", presentCount_, uint64_t(int64_t(r)), image, 0);
    // Suboptimal and out-of-date just call for a rebuild. Other errors are logged as well, and a
    // lost surface or device ends the session through MarkLost.
    if (r != VK_SUCCESS) {
      outOfDate_ = true;
      if (r != VK_SUBOPTIMAL_KHR && r != VK_ERROR_OUT_OF_DATE_KHR) {
        if (r == VK_ERROR_SURFACE_LOST_KHR || r == VK_ERROR_DEVICE_LOST) MarkLost();
        app::LogPrint(2, "vulkan: vkQueuePresentKHR failed %d (image %u)", int(r), image);
      }
    }
  }
  if (perfOn_ && target && presentCount_ % 60 == 0) LogPresentLine(image, *target, picture);

  AdvancePresentCount();
  PruneTextureCache();
  CommandSegment& next = CurrentSegment();
  // Waits for the segment that is current after the submission, before new work is recorded into
  // it. This also limits how far the CPU can run ahead of the GPU.
  if (next.pending) WaitSegment(next);
  ++fpsFrames_;
  const int64_t now = platform::MonotonicNanoseconds();
  // The first present starts the clock, so its elapsed time is zero and no rate is worked out yet.
  if (fpsLastNs_ == 0) fpsLastNs_ = now;
  const double elapsed = double(now - fpsLastNs_) / 1e9;
  // Averages over at least half a second: 30 presents in 0.5 s give 60.
  if (elapsed >= 0.5) {
    fps_ = double(fpsFrames_) / elapsed;
    fpsFrames_ = 0;
    fpsLastNs_ = now;
  }
  RebuildTargetsIfScaleChanged();
  // The count has already moved on, so one is taken off to match this frame's present_begin row.
  VideoTraceEvent("present_end", presentCount_ - 1, 0, 0, 0);
  reportPerfDue_ = true;
  // Spaces the saves out: new pipelines wait for the next multiple of 300 presents, about five
  // seconds at 60 per second.
  if (pipelineCache_ && pipelineCacheDirty_ && presentCount_ % 300 == 0) SavePipelineCache();
}

}  // namespace gpu
