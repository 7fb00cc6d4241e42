/*
 * Turns the counters gathered since the last report into three "perf:" log lines about once a
 * second. ReportPerf counts one frame per call and returns early until 1000 ms have passed, so the
 * sums keep growing in between. Shared atomic counters are emptied as they are read, while the
 * back end's own running totals are compared with the base saved by the previous report. The
 * millisecond sums are plain doubles, so the call belongs on the thread that adds to them.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include "app/services/Log.h"
#include "gpu/Threaded.h"
#include "gpu/vulkan/VulkanDiagnostics.h"

namespace gpu {

namespace {

// Reads and zeroes in one step, so an increment from another thread lands either in this report or
// in the next and is not lost between a read and a separate reset.
double Take(std::atomic<uint64_t>& counter) { return static_cast<double>(counter.exchange(0)); }

}  // namespace

void VulkanBackend::ReportPerf() {
  // Counting before the time test also keeps the divisor f at 1 or more.
  ++perfFrames_;
  const uint64_t now = perfClock_();
  // Nanoseconds to milliseconds. 60 frames in 1,200,000,000 ns give 1200 ms, which prints as 50.0
  // fps and 20.00 ms/frame.
  const double elapsed = static_cast<double>(now - perfStart_) / 1e6;
  if (elapsed < 1000.0) return;
  const double f = static_cast<double>(perfFrames_);
  PerfFigures& p = GetPerfFigures();
  RecorderCounters& r = GetRecorderCounters();
  SegmentCounters& s = GetSegmentCounters();

  const double host = p.drawMs + p.clearMs + p.copyMs + p.presentMs;
  app::LogPrint(4, "perf: %.1f fps %.2f ms/frame | host %.2f (draw %.2f clear %.2f copy %.2f present %.2f) other %.2f",
                f * 1000.0 / elapsed, elapsed / f, host / f, p.drawMs / f, p.clearMs / f, p.copyMs / f,
                p.presentMs / f, (elapsed - host) / f);

  // Title-thread figures: nanoseconds shown as milliseconds per frame.
  const double ms = 1e6 * f;
  // These are nanosecond totals, divided by ms = 1e6 * f when printed: 120,000,000 ns over 60
  // frames shows as 2.00 ms. The wait count is divided by f alone.
  const double recording = Take(r.recordNs), waiting = Take(r.totalWaitNs), waits = Take(r.labelledWaits);
  double reason[6];
  for (int i = 0; i < 6; ++i) reason[i] = Take(r.waitNs[i]);
  const double xdk = Take(p.xdkDrawNs), sendState = Take(r.captureNs);
  const double lockReads = Take(r.lockReadBacks), noOverwriteReads = Take(r.noOverwriteReadBacks);
  app::LogPrint(4,
                "perf: title thread per frame: recording %.2f ms, waiting %.2f ms (%.1f waits: read-back %.2f "
                "resource %.2f fence %.2f flush %.2f copy %.2f, next frame %.2f) | in XDK draws %.2f (of it "
                "sendstate %.2f) | read-backs waited for: %.1f lock, %.1f NOOVERWRITE",
                recording / ms, waiting / ms, waits / f, reason[0] / ms, reason[1] / ms, reason[2] / ms,
                reason[3] / ms, reason[4] / ms, reason[5] / ms, xdk / ms, sendState / ms, lockReads / f,
                noOverwriteReads / f);

  // Counters the back end keeps for itself are shown as their growth.
  const uint64_t totals[3] = {targetsCreated_, readBacks_, pipelinesCreated_};
  const double newTargets = double(totals[0] - perfBase_[0]), readBacks = double(totals[1] - perfBase_[1]);
  const unsigned long long pipelines = totals[2] - perfBase_[2];
  const double mib = 1048576.0;
  const double draws = Take(p.draws), raw = Take(p.rawDraws), skipped = Take(p.skippedDraws);
  const double noPipeline = Take(p.noPipeline), noShader = Take(p.noShader), noPso = Take(p.noPso);
  const double noSet = Take(p.noSet), vertices = Take(p.vertices);
  // Printed as a plain total for the interval, like the shader and pipeline counts; the figures
  // around them are divided by the frame count.
  const unsigned long long stale = s.staleAllocations.exchange(0);
  const double upload = Take(s.uploadBytes), overflow = Take(s.overflowAllocations);
  const double texUploads = Take(p.textureUploads), texBytes = Take(p.textureUploadBytes);
  const double newTextures = Take(p.newTextures), targetUploads = Take(p.targetUploads);
  const unsigned long long shaders = p.shadersCompiled.exchange(0);
  const double clears = Take(p.clears), copies = Take(p.copies);
  app::LogPrint(4,
                "perf: per frame %.0f draws (%.0f raw) %.0f skipped %.0f nopipeline (shader %.0f pso %.0f set %.0f) "
                "stalealloc %llu %.0fk verts %.1f MB upload %.1f overflow | %.1f tex uploads %.2f MB, %.1f new tex, "
                "%.1f new targets, %.1f target uploads, %.1f read-backs | %llu shaders %llu psos this second | "
                "%.0f clears %.0f copies per frame",
                draws / f, raw / f, skipped / f, noPipeline / f, noShader / f, noPso / f, noSet / f, stale,
                vertices / 1000.0 / f, upload / mib / f, overflow / f, texUploads / f, texBytes / mib / f,
                newTextures / f, newTargets / f, targetUploads / f, readBacks / f, shaders, pipelines, clears / f,
                copies / f);

  // Only these sums need an explicit reset, as the atomics were emptied by the exchanges. The
  // interval restarts at the time read on entry, so the time spent logging counts towards the next
  // one.
  p.drawMs = p.clearMs = p.copyMs = p.presentMs = 0.0;
  for (int i = 0; i < 3; ++i) perfBase_[i] = totals[i];
  perfStart_ = now;
  perfFrames_ = 0;
}

}  // namespace gpu
