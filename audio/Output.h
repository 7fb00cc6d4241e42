#pragma once
// The host end of the sound path: one process-wide output that opens the
// default SDL playback device (stereo 32-bit float at 48 kHz), keeps it open
// from a detached device thread (retrying quietly, reopening a device that
// stops pulling for more than a second), and answers every device pull with
// whole 480-frame chunks rendered by the mixer. While no device pulls (none
// opens, it was lost, or it hangs in SDL) a second detached thread, which
// never calls SDL, renders the mix itself at 48 kHz in real time and drops
// it, so the title's sound objects keep time.
//
// SDL2's device callback must fill exactly the bytes it asks for, while the
// mixer renders whole chunks; the excess of the last chunk of a pull is kept in
// a carry and handed out first at the next pull, so the stream stays gapless
// and every pull is filled exactly.
#include <atomic>
#include <cstdint>
#include <functional>

namespace audio {

// Fills `frames` interleaved stereo frames (2 x frames floats, left first) at
// 48,000 Hz.
using MixFunction = std::function<void(float* out, unsigned frames)>;

constexpr uint32_t kOutputRate = 48000;
constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kChunkFrames = 480;
constexpr uint32_t kChunkBytes = kChunkFrames * kOutputChannels * sizeof(float);  // 3,840
constexpr uint32_t kMaxChunksPerPull = 20;

// What a running pull publishes for the mixer's audible-position estimate.
struct PullInfo {
  uint64_t timeNs = 0;           // steady clock, when the pull began
  uint32_t queuedFrames = 0;     // frames already waiting ahead of this pull
  uint32_t renderedFrames = 0;   // frames rendered so far in this pull
};

// The pull the calling thread is inside, or null outside a pull.
const PullInfo* CurrentPull();

// The steady clock every audio time stamp uses (ns).
uint64_t SteadyNowNs();

// Starts the output once per process (later calls only drop their argument):
// reads "XBE_MUTE" and starts the output threads. Called by the DirectSound
// layer under its lock the first time the title creates a sound object.
void StartOutput(MixFunction fn);

// Whole chunks answering a request of `additional` bytes: none for a request
// of 0 or less, at most kMaxChunksPerPull.
uint32_t ChunksForRequest(int64_t additional);
// Frames already queued when a pull asks for `additional` of `total` bytes.
uint32_t QueuedFramesFor(int64_t additional, int64_t total);

// "XBE_MUTE" set, non-empty and not exactly "0".
bool MuteRequested(const char* value);

// The pull engine, apart from the device: renders whole chunks through the
// mixer into exactly the requested bytes, carrying the excess to the next pull.
// One per device; used only on the thread that pulls.
class Puller {
 public:
  explicit Puller(MixFunction mixer) : mixer_(std::move(mixer)) {}
  // Fills `bytes` (a multiple of 8) at `out`; zeroes the output afterwards
  // when muted (the mixer and the counters run on).
  void Pull(uint8_t* out, int64_t bytes, bool muted);
  // Forgets the carry (a new device starts a new stream).
  void Reset() { carryFrames_ = 0; }
  uint32_t CarryFrames() const { return carryFrames_; }

 private:
  MixFunction mixer_;
  float chunk_[kChunkFrames * kOutputChannels] = {};
  float carry_[kChunkFrames * kOutputChannels] = {};
  uint32_t carryFrames_ = 0;
};

// Process-wide figures of the output.
struct OutputCounters {
  uint64_t renderedChunks = 0;
  uint64_t submittedChunks = 0;
  uint64_t reopens = 0;     // streams torn down by the watchdog
  uint32_t device = 0;      // SDL device id, 0 while none is open
  bool started = false;
  bool muted = false;
};
OutputCounters ReadOutputCounters();

// Test seams for a real device: pausing it makes SDL stop pulling, which the
// watchdog must notice; closing stops the watchdog and closes the device so a
// disk driver's file is complete. Both are no-ops without an open device.
bool PauseOutputDeviceForTests();
void CloseOutputForTests();

}  // namespace audio
