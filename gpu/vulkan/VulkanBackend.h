#pragma once
// gpu::VulkanBackend: the gpu::Backend that drives the device. Init brings the
// device up on the thread that creates the renderer; from then on only the
// render thread calls it. Every Vulkan call goes through Vk() (VulkanFunctions.h).
//
// Recording model: all work goes into one of three CommandSegments, chosen by
// the frame sequence mod 3. Every recording operation first calls
// BeginSegment; objects the GPU may still use are released through the
// segment's deferred work after its fence, never at once.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/TextureDecode.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "gpu/vulkan/VulkanTypes.h"

namespace gpu {

class VulkanBackend : public Backend {
 public:
  VulkanBackend();
  ~VulkanBackend() override;  // Shutdown

  // --- gpu::Backend ---------------------------------------------------------
  bool Init(uint32_t width, uint32_t height) override;
  // Clears the bound colour (flags & 0xF0) and depth/stencil (flags & 3)
  // Targets over the guest RECTs at `rects` (host copy; null: the viewport).
  void Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags, uint32_t colour, float z,
             uint32_t stencil) override;
  // One title draw (render thread); every failure skips just this draw.
  void Draw(const GpuState* state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  // Copies RECTs (guest address, or 0 for the whole surface) to POINTs (or
  // each RECT's own corner): on the GPU when the source Target holds drawn
  // content, else in guest memory followed by an upload of the destination.
  void CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count, uint32_t rects,
                 uint32_t points) override;
  // Shows the front surface in the window (or the offscreen image) and
  // advances the present count; see the Present block below.
  void Present(const SurfaceDesc* front) override;
  // Copies the drawn colour Target of guest address `address` into guest
  // memory now (rows of width x 4 bytes, pitch rounded up to 64) and waits.
  // `size` is the surface's byte size, 0 when unknown; `header` the header
  // the title locked it through, 0 when unknown.
  void ReadBack(uint32_t address, uint32_t size, uint32_t header = 0) override;
  // TryAsyncReadBack, else ReadBack; then RecordLate for the next lock.
  void ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header = 0) override;
  // Any thread: copies the newest finished recorded copy (at most 4 presents
  // old) into guest memory; true when guest memory holds one afterwards.
  bool TryAsyncReadBack(uint32_t address, uint32_t size, uint32_t header = 0) override;
  // Records a copy of the surface's Target into the next free host buffer of
  // its record, run with the open segment.
  void RecordLate(uint32_t address) override;
  // Hands all recorded work to the GPU and waits for it.
  void Flush() override;
  // Stores the 768-byte ramp and marks it changed for the next present.
  void SetGammaRamp(const uint8_t* ramp) override;
  bool HasAspectOverride() override;

  // --- Command segments (render thread) --------------------------------------
  // Opens the segment of the current frame sequence unless one is open,
  // waiting for it first when it is still pending.
  void BeginSegment();
  // Ends and submits the open segment; with `wait` also waits for and releases
  // it. With no segment open, `wait` waits for the whole queue. False (after a
  // level-3 line) when end, fence reset or submit failed: the work is dropped.
  bool SubmitSegment(bool wait, VkSemaphore waitSemaphore, VkSemaphore signalSemaphore);
  void WaitSegment(CommandSegment& segment);
  // Destroys the segment's framebuffers, then runs its deferred work in order.
  void ReleaseSegment(CommandSegment& segment);
  void RolloverIfSetsExhausted();
  // Bytes from the open segment's ring (or an overflow buffer freed after the
  // segment's fence); empty when no memory could be had. Alignment: power of 2.
  Alloc UploadAlloc(uint64_t size, uint64_t alignment);
  // A set of the shared layout with all ten bindings written (null views and
  // samplers take the placeholder texture and the default sampler). The
  // uniform ranges are clamped to `vcRange` and `dcRange` bytes, so a caller
  // that owns a smaller block never hands the GPU a range past its buffer.
  VkDescriptorSet AllocateDescriptorSet(VkBuffer vc, uint64_t vcOffset, VkBuffer dc, uint64_t dcOffset,
                                        const VkImageView views[4], const VkSampler samplers[4],
                                        uint64_t vcRange = kVertexConstantsSize,
                                        uint64_t dcRange = kDrawConstantsSize);
  // Destroys the image once the current frame's segment has been waited for.
  void DeferDestroyImage(const ImageRes& image);
  CommandSegment& CurrentSegment() { return segments_[frameSequence_ % 3]; }
  // A mapped host-visible buffer (coherent memory preferred); false with
  // nothing left behind when any step fails. A size of 0 makes a 1-byte buffer.
  bool CreateHostBuffer(uint64_t size, VkBufferUsageFlags usage, VkBuffer& buffer, VkDeviceMemory& memory,
                        uint8_t*& mapping, bool& coherent);

  // --- Images, render passes, swapchain ---------------------------------------
  // `out.image` is null on failure. type: VK_IMAGE_TYPE_2D (layers 1 or 6) or 3D.
  void CreateImage(ImageRes& out, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                   VkImageAspectFlags aspect, uint32_t layers, VkImageType type, uint32_t mipLevels);
  void DestroyImage(ImageRes& image);
  // Records a barrier into the open segment and returns the previous layout;
  // nothing is recorded when the image is already in `layout`.
  VkImageLayout TransitionImage(ImageRes& image, VkImageLayout layout);
  // Layouts the open segment's barriers replaced, by image: the first layout
  // each image had in the segment. A failed end or submit puts the back end's
  // images back to them (a texture so touched uploads again); emptied when a
  // segment begins or is submitted, and by DestroyImage for its image.
  std::unordered_map<VkImage, uint32_t> segmentLayouts_;
  void NoteLayoutChange(const ImageRes& image);
  void ForgetImageLayout(VkImage image);
  void RestoreLayoutsAfterFailedSubmit();
  VkRenderPass GetRenderPass(VkFormat colour, VkFormat depth, bool hasColour, bool hasDepth);
  uint32_t ChooseHostMemoryType(uint32_t typeBits, bool& coherent);
  bool CreateSwapchain();
  void DestroySwapchainResources();
  // The rebuild rule the present path applies at the start of every frame:
  // rebuilds when due (no swapchain, out of date, vsync changed, new size).
  // True when a rebuild ran and succeeded.
  bool RebuildSwapchainIfDue();
  // Writes the overlay record (`OverlayVulkanContext`) whole, under ImGuiMutex.
  void PublishOverlayContext();
  // Copies a colour image (level 0, layer 0) to `out` as tightly packed rows;
  // submits and waits. False when no memory or the submission failed.
  bool ReadImageToHost(ImageRes& image, std::vector<uint8_t>& out);
  // Records into the open segment a copy of one subresource of an image in
  // transfer-source layout to the start of a host buffer, tightly packed, and
  // the barrier that makes it visible to host reads once the segment is waited.
  void RecordCopyToHost(ImageRes& image, const VkImageSubresourceLayers& subresource, VkExtent3D extent,
                        VkBuffer buffer);

  // --- Render targets (render thread) -----------------------------------------
  // Pure lookup of the Target a descriptor names.
  TargetLookup FindTarget(const SurfaceDesc& surface, bool depth);
  // The Target of the surface, made (cleared, in its resting layout) when
  // missing or replaced when its size, or a colour surface's layout in
  // memory, changed; null for no surface or when the image cannot be made.
  // Records the use in `targetLastUse_`.
  Target* GetTarget(const SurfaceDesc* surface, bool depth);
  // Drops the no-overwrite copies kept for the Target's address unless they
  // were taken from a surface laid out as the Target's: no lock may write a
  // copy into a surface other than the one it came from.
  void DropCopiesOfOtherSurfaces(const Target& target);
  // Drops every no-overwrite copy kept for the address.
  void DropCopies(uint32_t address);
  // Empties a record's slots (their buffers and resolve image are destroyed
  // after the open segment's fence); the record then holds no copy. The
  // caller holds `readBackMutex_`.
  void ReleaseReadBackSlots(ReadBackRecord& record);
  // True when guest memory changed since the Target last matched it, or holds
  // what a freshly made Target still lacks; updates the stored generation
  // and hash.
  bool IsTargetStale(Target* target);
  // Brings guest memory into the Target: only the pixels changed since the
  // last read-back when the shadow allows, else the whole surface, or only
  // `regions` (guest pixels) of it when given.
  void UploadTargetFromGuest(Target* target, const SurfaceDesc* surface,
                             const std::vector<SurfaceRegion>* regions = nullptr);
  // A width x height sampled image holding BGRA rows `pitch` bytes apart
  // (at most `available` bytes are read); copied in the open segment. Null
  // image when it cannot be made; left unfilled when the ring has no memory.
  ImageRes UploadRowsToImage(const uint8_t* rows, uint64_t available, uint32_t pitch, uint32_t width,
                             uint32_t height);
  // Uploads width x height guest pixels (BGRA rows `pitch` bytes apart) as an
  // image of their own and draws it into the Target at `rect` (x, y, w, h in
  // host pixels; null for all of it) in a render pass of its own, `blend`
  // over what is there; marks the Target drawn. False when the image or the
  // pass could not be had.
  bool DrawRowsIntoTarget(Target* target, const uint8_t* rows, uint64_t available, uint32_t pitch, uint32_t width,
                          uint32_t height, const float* rect, bool blend);
  // Brings the regions (guest pixels inside the surface whose BGRA rows are
  // `rows`, `pitch` bytes apart) into the Target together: copied straight in
  // at one host pixel per guest pixel, else packed into one image and drawn
  // in one render pass (with `blend`, over what is there). Nothing outside
  // the regions changes. False when an image or a pass could not be had.
  bool UploadRegionsToTarget(Target* target, const std::vector<uint8_t>& rows, uint32_t pitch,
                             const std::vector<SurfaceRegion>& regions, bool blend);
  // Begins a render pass on the Targets' views (framebuffers cached per
  // segment); false, with nothing recorded, when no framebuffer could be made.
  bool BeginTargetPass(Target* colour, Target* depth);
  void EndTargetPass();
  // Chooses the draw's Targets (depth only with the depth or stencil test on,
  // and only at the colour Target's host size), uploads a stale colour Target
  // and makes them the pass Targets; false when there is neither.
  bool BindTargets(const GpuState* state);
  // Destroys every Target (after the GPU is done with them) and empties the map.
  void DropTargets();
  // Drops the Target of `key` (after the GPU is done with it), handing over
  // what it left in guest memory; no Target there: nothing.
  void DropTarget(uint64_t key);
  // Whether the colour Target stands for the surface that the header a lock
  // came through (0: not known) describes now. A header in its layout is
  // taken as it stands; one in another layout is a surface made there since:
  // the Target and its copies are dropped and the result is false. A depth
  // buffer's header at the address is false too, the Target kept.
  bool StandsForLockedSurface(Target& target, uint32_t header);
  // Copies the colour Target's picture at guest size into its guest memory
  // in the surface's own layout (rows of width x 4 bytes, pitch rounded up
  // to 64, or a swizzled surface's texel order; submits and waits), keeps
  // rows as the shadow and marks the Target not drawn. False, nothing
  // written, when it could not be read, the address is refused, the surface
  // is not 32-bit colour, or the picture needs more bytes than the surface
  // has or than `size` (the lock's byte count; 0: not known).
  bool WriteBackTarget(Target& target, uint32_t size);
  // Before every Target is dropped: writes back what a read-back would (a
  // drawn colour Target used within the last 8 frames, that its surface
  // holds), except where the title wrote since the Target last matched
  // guest memory (those bytes are newer than the picture).
  void WriteBackDrawnTargets();
  // Remembers, by address, what a colour Target about to be dropped left in
  // guest memory (`handovers_`), for the Target made there next.
  void HandOverTarget(const Target& target);
  // The title wrote the surface since the Target last matched guest memory:
  // a write was registered (a lock), or the bytes differ from what they were
  // after the back end's own last write there (a read-back's copy included).
  // Leaves the Target unchanged.
  bool TitleWroteSinceSync(const Target& target);
  // Guest memory [address, address + bytes) no longer hashes to `hash`, nor
  // to what the last no-overwrite read-back of the address left there.
  bool GuestChangedSince(uint32_t address, uint32_t bytes, uint64_t hash);
  // The Target now stands for the surface whatever guest memory holds (an
  // operation covered all of it): in step with memory as it is now.
  void SyncTargetWithGuest(Target& target);
  // Whether the surface was used on the GPU within the last 8 frames (or,
  // never seen, while the first 8 frames run): older ones are not read back.
  bool RecentlyUsed(uint32_t address) const;

  // --- Textures and samplers ---------------------------------------------------
  // Texture step of Draw (render thread, outside a render pass, after Draw's
  // first BindTargets): zeroes `out`, then makes stages 0 to 3 ready from the
  // state's texture and palette headers, through the texture cache or by
  // sampling a Target. A stage that cannot be made ready stays empty (null
  // view); nothing here fails the draw.
  void PrepareTextureStages(const GpuState* state, const VertexAssembly& assembly, StageBindings& out);
  // Sampler step of Draw: one sampler per stage from its stage states, the
  // stage kinds of `stages` and the draw's coordinates; never null once Init
  // succeeded (a failed creation gives the default sampler).
  void PrepareSamplers(const GpuState* state, const VertexAssembly& assembly, const StageBindings& stages,
                       VkSampler out[4]);
  // Called by Present after the present count rose: on counts divisible by
  // 60 and with more than 2048 entries, entries not checked within the last
  // 600 presents are removed (their images destroyed after the GPU is done).
  void PruneTextureCache();
  // Shutdown with the device idle: every cached image and sampler goes.
  void DestroyTexturesAndSamplers();
  // The host format of a title texture format on this device: BC blocks only
  // when the device samples them, a depth format for depth kinds.
  VkFormat TextureHostFormat(uint32_t code);
  // Whether sampled images of `format` may be filtered linearly here.
  bool FormatFiltersLinear(VkFormat format);
  void PrepareCachedTexture(uint32_t stage, const GpuState* state, StageBindings& out);
  // `drawColour` and `drawDepth` are the Targets the draw renders into, taken
  // before any stage: an earlier stage's upload of another Target ends the
  // pass and forgets the pass Targets.
  void PrepareTargetTexture(uint32_t stage, const GpuState* state, Target& target, const Target* drawColour,
                            const Target* drawDepth, StageBindings& out);
  // Records the upload of every face and level into the entry's image; false
  // when the ring ran out before the last level (the image still ends in
  // shader-read layout).
  bool UploadTexture(TextureCacheEntry& entry, const uint8_t* data, uint64_t size, const uint32_t* palette);
  // A sample copy of `target` taken now, for a draw that renders into it.
  VkImageView CopyTargetForSampling(Target& target);

  std::unordered_map<uint64_t, TextureCacheEntry> textureCache_;
  std::unordered_map<uint64_t, VkSampler> samplers_;  // by hash of the 80-byte create info
  SamplerSlot samplerSlots_[4];
  std::unordered_map<uint32_t, bool> linearFilterable_;  // by VkFormat
  int depthTexturesAsDepth_ = -1;  // -1 unknown, 1 D32_SFLOAT samples here, 0 not
  uint64_t texturesCreated_ = 0;
  uint64_t textureUploads_ = 0;
  uint64_t textureUploadBytes_ = 0;
  uint64_t textureContentChecks_ = 0;
  uint64_t samplersCreated_ = 0;
  uint64_t samplerFastHits_ = 0;

  // --- Pipeline cache and teardown -------------------------------------------
  void SavePipelineCache();
  void Shutdown();

  // --- Present ---
  // The steps of Present, all on the render thread. Acquire gives false when
  // the frame was skipped (its failure handled and the count advanced).
  bool AcquireSwapImage(uint32_t& image);
  // Present's steps inside its timing scope; the performance report runs
  // after it when reportPerfDue_ was set (a finished or failed-acquire frame).
  void PresentFrame(const SurfaceDesc* front);
  bool reportPerfDue_ = false;
  // Refills the gamma LUT from the ramp through the upload ring; without
  // upload memory the old LUT and gamma state stay.
  void UploadGammaLut();
  // Uploads the overlay font atlas in the open segment once the shell has
  // started Dear ImGui's renderer; runs before the present pass begins, since
  // the upload is recorded outside any render pass.
  void PrepareOverlay();
  // Records the overlay frame into the open present pass of width x height.
  void DrawOverlay(uint32_t width, uint32_t height);
  // Blits the front Target into its centred aspect-fit rectangle.
  FrontPicture DrawFrontPicture(const Target& target, uint32_t width, uint32_t height);
  // The every-60th "vulkan: present ..." line (with the perf switch).
  void LogPresentLine(uint32_t image, const Target& target, const FrontPicture& picture);
  // Ends a skipped or failed present: submits the open segment without
  // waiting and advances the count.
  void SkipPresent();
  // Present count and frame sequence + 1; the count is published.
  void AdvancePresentCount();
  // The device or surface is gone: nothing is drawn any more, and the shell
  // is asked to quit.
  void MarkLost();
  // Drops every Target when the render scale, horizontal scale or aspect
  // override moved, so they are remade at the new size.
  void RebuildTargetsIfScaleChanged();
  bool gammaActive_ = false;  // the ramp is not the identity: the blit maps through the LUT
  uint64_t fpsFrames_ = 0;
  int64_t fpsLastNs_ = 0;
  double fps_ = 0.0;
  int64_t overlayLastNs_ = 0;  // the overlay's own clock, for its time step

  // --- Blits -------------------------------------------------------------------
  VkShaderModule GetShaderModule(const std::string& hlsl, const char* entry, bool pixel);
  VkPipeline GetBlitPipeline(VkFormat format, bool blend, bool depthCopy, bool presentPass, bool supersampled = false,
                             bool gamma = false);
  // Records one blit into the render pass the caller began on a destination of
  // width x height pixels; `destRect` (x, y, w, h) or null for all of it.
  // False when nothing was recorded (no pipeline, ring memory or set).
  bool Blit(VkFormat format, uint32_t width, uint32_t height, const ImageRes& source, const float uvrect[4],
            bool gamma, bool keepAlpha, uint32_t samples, bool blend, const float* destRect, bool presentPass);

  // --- Blit into target, resolve, diagnostics ---
  // A complete blit of `source` into `destination` in a render pass of its
  // own (no gamma, alpha kept, one sample); marks the destination drawn.
  // False, the destination untouched, when the pass or the blit failed.
  bool BlitIntoTarget(Target& destination, Target& source, const float uvrect[4], bool blend);
  // `out` = what the title would see of `source` at guest size: its own image
  // when it is unscaled and not widened (nothing recorded), else `cache` when it
  // has exactly the guest size or a new image, drawn from the middle columns.
  // A made image is also stored into `cache`. Null `out.image` on failure,
  // also when the blit could not be recorded (the image would be undefined).
  void ResolveTarget(ImageRes& out, Target& source, ImageRes* cache);
  // The Target's picture at guest size into `pixels` (submits and waits).
  // A temporary resolve image is released once nothing in flight can use it.
  bool ReadTargetToHost(Target& target, std::vector<uint8_t>& pixels);
  // Adds the nanoseconds since *lastMark to phase `phase` (0..7) and moves the
  // mark; only while detail timing is on.
  void MarkPhase(uint64_t* lastMark, uint32_t phase);
  // Adds `ns` measured inside the running interval to `phase` (detail timing
  // only); the next MarkPhase leaves that time out of its own phase.
  void ClaimPhaseTime(uint32_t phase, uint64_t ns);
  // Writes the three draw-phase events (detail timing) and clears the totals;
  // run at the start of each present.
  void ReportDrawPhases();
  // After a failed submission: read-back copies that counted on it are empty.
  void ResetReadBacksAfterFailedSubmit();
  // F3 capture, driven by Present: Start (when requested and a capture folder
  // is set) opens frame.txt; Finish writes the last and final pictures.
  void StartFrameCapture();
  void FinishFrameCapture(const SurfaceDesc* front);
  bool FrameCaptureOpen() const { return capture_.file != nullptr; }
  // Appends one line to frame.txt, prefixed with the draw counter, which grows.
  void CaptureLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the previous render target's picture when the title switches away
  // from it (only while a capture is open).
  void CaptureOnTargetSwitch(bool hasSurface, uint32_t data);
  void CaptureTargetToFile(Target& target, const char* name);
  // The Target's picture at guest size as a BMP; false when nothing was written.
  bool WriteTargetBmp(Target& target, const std::filesystem::path& path);
  // Every N-th present: the front Target at guest and at host size.
  void PeriodicFrontCapture(Target* front);
  // The complete state of one of the first nine draws into the audit folder;
  // `drawConstants` is the 2,144-byte block. Never throws.
  void AuditDraw(const GpuState* state, const PixelShaderKey* key, const AuditTexture& texture0,
                 const void* drawConstants);
  void AuditTargetImage(ImageRes& image, const char* name);
  // Counts a frame; once a second logs the three "perf:" lines and resets.
  void ReportPerf();

  FrameCapture capture_;
  std::string captureRoot_ = GetCaptureDirectory();
  uint32_t captureEvery_ = CaptureEveryN();
  std::string auditRoot_ = AuditDirectory();
  bool detailTiming_ = DrawPhaseTimingEnabled();
  bool perfOn_ = PerfEnabled();               // "XBE_PERF"; tests switch it
  uint64_t (*perfClock_)() = ReadPhaseClock;  // steady ns; tests step it
  uint64_t perfStart_ = ReadPhaseClock();
  uint64_t perfFrames_ = 0;
  uint64_t perfBase_[3] = {};  // targets, read-backs, pipelines at the window's start
  std::atomic<uint64_t> completedSubmission_{0};  // highest submission known finished
  uint64_t segmentSubmission_[3] = {};             // each segment's last submission number
  std::FILE* auditState_ = nullptr;                // the audit's open state file
  std::filesystem::path auditFolder_;
  uint32_t auditIndex_ = 0;

  // --- Draw, constants, pipelines, per-draw log ---------------------------------
  // Counts of the draw path (read by tests, benchmarks and the perf report).
  struct DrawCounters {
    uint64_t draws = 0, skipped = 0, skippedNoShader = 0, skippedNoPipeline = 0;
    uint64_t assembledVertices = 0, unconverted = 0, depthCopies = 0;
    uint64_t shaderHits = 0, shaderMisses = 0, modulesCreated = 0;
    uint64_t pipelineHits = 0, pipelineMisses = 0, pipelinesCreated = 0;
  };
  // The draw shader module of the text; writes its identity. Null when the
  // text did not compile (remembered, never compiled again) or the driver
  // refused the SPIR-V (forgotten, so the next use compiles afresh).
  VkShaderModule GetShaderModule(const std::string& hlsl, const char* entry, bool pixel, uint64_t* identity);
  // The guest extent the draw maps onto: the surface's, widened with the pass Target.
  DrawExtent GetDrawExtent(const SurfaceDesc* surface);
  // Y-flipped viewport over the whole Target and the title's scissor, recorded.
  void SetViewportAndScissor(const GpuState* state, uint32_t extentWidth, float offset, uint32_t hostWidth,
                             uint32_t hostHeight);
  // Streams and indices into the upload ring, then the draw; false (nothing
  // drawn) when the ring gives no memory.
  bool RecordDrawCall(const VertexAssembly& assembly);
  void BuildDrawConstants(const Target* colour, const GpuState* state, const DrawShaderFlags& flags,
                          const StageBindings* stages, const DrawExtent* extent, DrawConstants* out);
  // The pipeline of the record with the assembly's vertex layout; null when it
  // could not be made (remembered per key, never retried).
  VkPipeline GetDrawPipeline(const PipelineRecord& record, const VertexAssembly& assembly, VkShaderModule vs,
                             VkShaderModule ps);
  // The level-4 dump of one draw ("vk-draw: " lines); changes no state.
  void LogDraw(const GpuState* state, uint32_t primitive, uint32_t count, const VertexAssembly* assembly,
               const DrawShaderFlags& flags, const StageBindings* stages, const DrawConstants* constants,
               const DrawExtent* extent);
  bool DrawLogSelected() const;
  // A draw that copies one depth buffer into another through colour aliases:
  // true when handled here (copied, or dropped with a line).
  bool DepthCopy(const GpuState* state);
  uint64_t DepthTargetKey(uint32_t address, uint32_t width, uint32_t height) const;
  VkShaderModule VertexShaderFor(const GpuState& state, uint32_t count, DrawShaderFlags& flags, uint64_t& identity);
  VkShaderModule PixelShaderFor(const GpuState& state, const StageTextureInfo& stages, bool edgeFix,
                                PixelShaderKey& key, uint64_t& identity);
  VkShaderModule LookUpShader(uint64_t key, uint64_t& identity);
  void DestroyDrawObjects();

  VertexAssembly assembly_;                                  // reused by every draw
  std::unordered_map<uint64_t, uint64_t> shaderKeys_;        // shader key -> module identity
  std::unordered_map<uint64_t, VkShaderModule> drawModules_;  // identity -> module
  std::unordered_set<uint64_t> failedShaders_;               // identities that did not compile
  std::unordered_map<uint64_t, VkPipeline> drawPipelines_;   // PipelineKey -> pipeline (null: failed)
  DrawCounters drawCounters_;
  uint64_t logFrame_ = ReadLogFrame();  // the present whose draws are dumped

  // --- State (read by tests and by the other operations of the back end) -------
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queueFamily_ = 0;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memoryProperties_{};

  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  uint32_t colourFormat_ = VK_FORMAT_B8G8R8A8_UNORM;
  VkColorSpaceKHR colourSpace_ = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  uint32_t swapWidth_ = 0, swapHeight_ = 0;        // the swapchain extent
  uint32_t presentWidth_ = 0, presentHeight_ = 0;  // the copy Present reads
  uint64_t builtDrawableSize_ = 0;
  bool vsync_ = true;
  uint32_t presentMode_ = VK_PRESENT_MODE_FIFO_KHR;
  std::vector<VkImage> swapImages_;
  std::vector<VkImageView> swapViews_;
  std::vector<VkFramebuffer> swapFramebuffers_;
  std::vector<VkSemaphore> swapSemaphores_;
  VkRenderPass presentRenderPass_ = VK_NULL_HANDLE;  // the output pass (offscreen: a cache entry)
  uint32_t presentPassFormat_ = 0;  // the window images' format the present pass was made for
  uint32_t noSwapchainLines_ = 0;  // "vulkan: no swapchain" lines so far (at most 8)
  bool outOfDate_ = false;
  bool lost_ = false;
  ImageRes offscreen_;
  VkFramebuffer offscreenFramebuffer_ = VK_NULL_HANDLE;

  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  CommandSegment segments_[3];
  VkQueryPool timestampPool_ = VK_NULL_HANDLE;
  uint32_t timestampValidBits_ = 0;
  double timestampPeriod_ = 1.0;
  DrawPhaseTotals phaseTotals_;
  uint64_t phaseClaimedNs_ = 0;  // given to a phase by ClaimPhaseTime since the last mark
  uint64_t frameSequence_ = 0;
  uint64_t presentCount_ = 0;
  std::atomic<uint64_t> publishedPresentCount_{0};
  bool segmentOpen_ = false;
  uint64_t segmentGeneration_ = 0;
  std::atomic<uint64_t> submissionCount_{0};

  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipelineCache pipelineCache_ = VK_NULL_HANDLE;
  std::filesystem::path pipelineCachePath_;
  bool pipelineCacheDirty_ = false;
  std::string pipelineCacheSaveFailure_;  // the last failed save's reason, logged once
  VkDescriptorPool overlayPool_ = VK_NULL_HANDLE;
  std::string gpuId_;
  std::filesystem::path cacheFolder_;

  uint32_t depthFormat_ = VK_FORMAT_D24_UNORM_S8_UINT;
  DeviceCaps caps_;
  uint32_t maxTargetSize_ = 0;      // largest side of a render target on this device (0 = not known yet)
  bool targetLimitLogged_ = false;  // a Target was made smaller than the render scale asked

  std::unordered_map<uint64_t, VkShaderModule> shaderModules_;
  std::unordered_map<uint64_t, VkPipeline> blitPipelines_;
  std::unordered_map<uint64_t, VkRenderPass> renderPasses_;
  std::unordered_map<VkShaderModule, std::string> moduleEntries_;  // SPIR-V entry names
  // Draw modules' shader-cache keys and stages, so SPIR-V that makes no
  // pipeline can be dropped from the cache.
  std::unordered_map<VkShaderModule, std::pair<uint64_t, bool>> moduleCacheKeys_;
  uint64_t pipelinesCreated_ = 0;
  VkSampler blitLinearSampler_ = VK_NULL_HANDLE;
  VkSampler blitNearestSampler_ = VK_NULL_HANDLE;

  uint32_t guestWidth_ = 640, guestHeight_ = 480;
  uint32_t outputWidth_ = 0, outputHeight_ = 0;
  float renderScale_ = 1.0f, horizontalScale_ = 1.0f, aspectOverride_ = 0.0f;

  std::unordered_map<uint64_t, Target> targets_;
  std::unordered_map<uint32_t, TargetHandover> handovers_;  // by guest address, until a Target is made there
  TargetLastUse targetLastUse_;
  Target* passColour_ = nullptr;  // the Targets of the last BindTargets
  Target* passDepth_ = nullptr;
  uint64_t targetsCreated_ = 0;
  uint64_t readBacks_ = 0;
  std::mutex readBackMutex_;  // guards readBackRecords_
  std::unordered_map<uint32_t, ReadBackRecord> readBackRecords_;

  ImageRes gammaLut_;
  uint8_t gammaRamp_[768] = {};
  bool gammaChanged_ = false;
  ImageRes nullTexture_;
  VkSampler defaultSampler_ = VK_NULL_HANDLE;
  bool shutDown_ = false;

 private:
  bool SelectPhysicalDevice();
  bool CreateLogicalDevice();
  bool CreateOutput();
  bool CreateLayouts();
  bool CreateSegments();
  bool CreateDefaults();
  void SetUpCacheFolder();
  void CreateOverlayPool();
  void RunTransferProbe();
  VkSampler BlitSampler(bool linear);
};

// A view with base level and layer 0 and identity swizzle; null on failure.
VkImageView CreateImageView(VkDevice device, VkImage image, VkImageViewType type, VkFormat format,
                            VkImageAspectFlags aspect, uint32_t levelCount, uint32_t layerCount);

// A new, not yet initialised back end; opens no device.
std::unique_ptr<Backend> CreateVulkanBackend();

// Change hash of guest memory [address, address + size): whole up to 65536
// bytes, else 64 samples of 64 bytes spread from its start to its end.
uint64_t HashGuestRange(uint32_t address, uint32_t size);

// Two decoded headers put the same texels at the same bytes: the same
// extent, texel size and kind, and the same rows or swizzled order.
bool SameSurfaceLayout(const TextureInfo& a, const TextureInfo& b);

// Whether `size` bytes (0: unknown) hold a width x height colour surface
// with 64-byte aligned rows; a refusal is logged once per address.
bool CheckReadBackSize(uint32_t address, uint32_t width, uint32_t height, uint32_t size);

// Host pixels of the guest rectangle on `target`: scaled, shifted by the
// widening offset (whose margins go with a rectangle touching the surface's
// edge), truncated and clamped to the host image; empty extent when nothing.
VkRect2D TargetClearRect(const Target& target, int32_t left, int32_t top, int32_t right, int32_t bottom);

// Process-wide counters of the back end (read and reset by the perf report).
struct SegmentCounters {
  std::atomic<uint64_t> staleAllocations{0};
  std::atomic<uint64_t> uploadBytes{0};
  std::atomic<uint64_t> overflowAllocations{0};
};
SegmentCounters& GetSegmentCounters();

// The colour blit's shader (HLSL, entry points "vs" and "psmain") for
// `samples` taps per axis and pixel, mapping the colour through the gamma
// table when `gamma` is set.
const char* BlitColourShader(uint32_t samples, bool gamma);

}  // namespace gpu
