#include "audio/Output.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/services/Log.h"
#include "audio/Capture.h"
#include "kernel/Thread.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace audio {
namespace {

thread_local const PullInfo* t_pull = nullptr;

std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_renderedChunks{0};
std::atomic<uint64_t> g_submittedChunks{0};
std::atomic<uint32_t> g_peakBits{0};  // f32 bits; only grows between statistics lines
std::atomic<uint64_t> g_reopens{0};
std::atomic<bool> g_silenceLogged{false};  // "sound is muted" is said once per run

constexpr int64_t kWatchdogNs = 1000000000;
constexpr int64_t kRetryNs = 500000000;
constexpr int64_t kPassNs = 100000000;
constexpr int64_t kSilentPassNs = 5000000;  // a 10 ms chunk is never late by much
constexpr int64_t kDeviceWatchNs = 20000000;  // how often the clock looks at an open device

struct Output {
  explicit Output(MixFunction fn) : puller(std::move(fn)) {}
  Puller puller;                        // under g_pullMutex
  std::atomic<uint32_t> device{0};      // 0 while none is open
  std::atomic<uint64_t> lastPullNs{0};  // written by SDL's thread, read by the other two
  bool muted = false;
  bool openFailureLogged = false;   // the device thread's
  std::atomic<bool> stopped{false};  // the test seam closed the output
};

std::atomic<Output*> g_output{nullptr};
// Held by the device thread around each pass and by the test seams, so the
// device is opened, paused and closed by one party at a time. The clock
// thread never takes it: a device that hangs in SDL holds it for ever.
std::mutex g_deviceMutex;
// Held around every pull, by SDL's audio thread and by the silent clock, so
// that a device coming back while the silent clock runs never shares the
// puller's carry with it.
std::mutex g_pullMutex;

void RaisePeak(float value) {
  uint32_t seen = g_peakBits.load(std::memory_order_relaxed);
  for (;;) {
    float current;
    std::memcpy(&current, &seen, 4);
    if (!(value > current)) return;
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    if (g_peakBits.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) return;
  }
}

void SdlCallback(void* userdata, Uint8* stream, int len) {
  auto* out = static_cast<Output*>(userdata);
  out->lastPullNs.store(SteadyNowNs(), std::memory_order_relaxed);
  std::lock_guard lock(g_pullMutex);
  out->puller.Pull(stream, len, out->muted);
}

const char* DefaultDeviceName(char*& owned) {
  owned = nullptr;
  SDL_AudioSpec spec;
  // Drivers without a notion of a default device (disk, dummy) refuse.
  if (SDL_GetDefaultAudioInfo(&owned, &spec, 0) == 0 && owned) return owned;
  return "default";
}

// Caller holds g_deviceMutex.
bool OpenStream(Output& out) {
  SDL_AudioSpec want{};
  want.freq = int(kOutputRate);
  want.format = AUDIO_F32SYS;
  want.channels = uint8_t(kOutputChannels);
  want.samples = uint16_t(kChunkFrames);
  want.callback = &SdlCallback;
  want.userdata = &out;
  SDL_AudioSpec have{};
  // The device starts paused, so its callback cannot run before the carry of
  // an earlier device is forgotten.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    if (!out.openFailureLogged)
      app::LogPrint(3, "audio: SDL_OpenAudioDevice failed: %s (retrying quietly)", SDL_GetError());
    out.openFailureLogged = true;
    return false;
  }
  {
    std::lock_guard lock(g_pullMutex);
    out.puller.Reset();
  }
  // A fresh device gets one second of grace before the watchdog looks at it
  // (and before the silent clock steps in).
  out.lastPullNs.store(SteadyNowNs());
  out.device.store(device);
  SDL_PauseAudioDevice(device, 0);
  out.openFailureLogged = false;
  char* owned = nullptr;
  app::LogPrint(1, "audio: sdl stream ok, device '%s' %u Hz %u ch F32", DefaultDeviceName(owned), kOutputRate,
                kOutputChannels);
  SDL_free(owned);
  if (out.muted) app::LogPrint(1, "audio: XBE_MUTE, output silenced");
  return true;
}

// While no device pulls (the audio subsystem or the device will not open, the
// device was lost or hangs) the clock thread renders the mix itself in real time
// and drops it, so packets complete, cursors move and callbacks come as they
// would with sound.
class SilentClock {
 public:
  // Renders the chunks that are due at `nowNs` since the clock started.
  void Advance(Output& out, uint64_t nowNs) {
    if (startNs_ == 0) {
      startNs_ = nowNs;
      rendered_ = 0;
      if (!g_silenceLogged.exchange(true)) app::LogPrint(4, "audio: no working output device, sound is muted");
    }
    uint64_t due = (nowNs - startNs_) / 1000 * kOutputRate / 1000000;
    // After a long stall (a suspended machine) the lost time is skipped
    // rather than rendered in one burst.
    if (due > rendered_ + kMaxCatchUpFrames) {
      rendered_ = due - kMaxCatchUpFrames;
    }
    std::lock_guard lock(g_pullMutex);
    while (rendered_ + kChunkFrames <= due) {
      out.puller.Pull(reinterpret_cast<uint8_t*>(chunk_), kChunkBytes, true);
      rendered_ += kChunkFrames;
    }
  }
  // A device pulls again; the next silence starts a new clock.
  void Stop() { startNs_ = 0; }

 private:
  static constexpr uint64_t kMaxCatchUpFrames = kOutputRate;  // one second
  uint64_t startNs_ = 0;
  uint64_t rendered_ = 0;
  float chunk_[kChunkFrames * kOutputChannels] = {};
};

// Brings up SDL's audio, opens the device, and reopens it when it stops
// pulling. Every SDL audio call is made here, never on the clock thread: a
// device may hang in its open, its writes or its close (a sound server that
// does not answer), and then only this thread waits, for as long as it takes.
void DeviceThread(Output* out) {
  kernel::SetHostThreadName("audio device");
  bool audioReady = false, initLogged = false;
  uint64_t nextAttemptNs = 0;
  for (;;) {
    {
      std::lock_guard lock(g_deviceMutex);
      if (out->stopped.load()) return;
      const uint64_t now = SteadyNowNs();
      if (!audioReady && now >= nextAttemptNs) {
        audioReady = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        if (!audioReady && !initLogged)
          app::LogPrint(3, "audio: SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s", SDL_GetError());
        initLogged = initLogged || !audioReady;
        if (!audioReady) nextAttemptNs = now + kRetryNs;
      }
      if (audioReady && out->device.load() == 0 && now >= nextAttemptNs) {
        if (!OpenStream(*out)) nextAttemptNs = now + kRetryNs;
      }
      const uint64_t last = out->lastPullNs.load(std::memory_order_relaxed);
      if (out->device.load() != 0 && last != 0 && int64_t(SteadyNowNs() - last) > kWatchdogNs) {
        app::LogPrint(2, "audio: no pull from SDL for 1s, reopening stream");
        // The device is given up before the close: closing joins SDL's
        // audio thread, which a hung device never lets go, and meanwhile
        // the silent clock keeps time. A failed reopen is retried 500 ms
        // later.
        const uint32_t device = out->device.exchange(0);
        SDL_CloseAudioDevice(device);
        g_reopens.fetch_add(1);
        if (!OpenStream(*out)) nextAttemptNs = SteadyNowNs() + kRetryNs;
      }
    }
    if (out->device.load() != 0) {
      platform::SleepNanoseconds(kPassNs);
    } else {
      const int64_t untilAttempt = int64_t(nextAttemptNs - SteadyNowNs());
      platform::SleepNanoseconds(std::clamp<int64_t>(untilAttempt, kSilentPassNs, kPassNs));
    }
  }
}

// The clock of the title's sound: while no device is open (none opens, the
// device was lost, or it hangs in SDL and was given up) it renders the mix
// itself in real time. It makes no SDL call and takes no lock a device call
// holds, so nothing the device does can stop it. A device gone for less than
// a pass is being reopened and is waited for.
void ClockThread(Output* out) {
  kernel::SetHostThreadName("audio output");
  SilentClock silent;
  uint64_t noDeviceSinceNs = SteadyNowNs();
  while (!out->stopped.load()) {
    const uint64_t now = SteadyNowNs();
    if (out->device.load() != 0) noDeviceSinceNs = now;
    if (int64_t(now - noDeviceSinceNs) < kPassNs) {
      silent.Stop();
      platform::SleepNanoseconds(kDeviceWatchNs);
    } else {
      silent.Advance(*out, now);
      platform::SleepNanoseconds(kSilentPassNs);
    }
  }
}

}  // namespace

const PullInfo* CurrentPull() { return t_pull; }

uint64_t SteadyNowNs() { return uint64_t(platform::MonotonicNanoseconds()); }

uint32_t ChunksForRequest(int64_t additional) {
  if (additional <= 0) return 0;
  const int64_t chunks = (additional + kChunkBytes - 1) / kChunkBytes;
  return uint32_t(std::min<int64_t>(chunks, kMaxChunksPerPull));
}

uint32_t QueuedFramesFor(int64_t additional, int64_t total) {
  return total > additional ? uint32_t((total - additional) / 8) : 0;
}

bool MuteRequested(const char* value) { return value && value[0] != '\0' && std::strcmp(value, "0") != 0; }

void Puller::Pull(uint8_t* out, int64_t bytes, bool muted) {
  if (bytes <= 0) return;
  float* dst = reinterpret_cast<float*>(out);
  const uint64_t wantFrames = uint64_t(bytes) / 8;
  const uint32_t queued = carryFrames_;
  // The carry is what an SDL3 stream would still hold queued: it goes first.
  uint64_t filled = std::min<uint64_t>(carryFrames_, wantFrames);
  std::memcpy(dst, carry_, filled * 8);
  std::memmove(carry_, carry_ + 2 * filled, (carryFrames_ - filled) * 8);
  carryFrames_ -= uint32_t(filled);

  const int64_t total = bytes;
  const int64_t additional = bytes - int64_t(queued) * 8;
  const uint32_t chunks = ChunksForRequest(additional);
  CaptureFiles* capture = Capture();
  if (chunks > 0) {
    if (capture && capture->events)
      std::fprintf(capture->events, "%llu,%llu,%u,pull,%d,%d\n", (unsigned long long)SteadyNowNs(),
                   (unsigned long long)capture->frameCounter, capture->framesPerRender, int(additional),
                   int(chunks * kChunkBytes));
    PullInfo info;
    info.timeNs = SteadyNowNs();
    info.queuedFrames = QueuedFramesFor(additional, total);
    const PullInfo* previous = t_pull;
    t_pull = &info;
    for (uint32_t c = 0; c < chunks; ++c) {
      mixer_(chunk_, kChunkFrames);
      info.renderedFrames += kChunkFrames;
      if (capture) {
        capture->frameCounter += capture->framesPerRender;
        if (capture->events && capture->frameCounter % 48000 == 0) std::fflush(capture->events);
      }
      g_renderedChunks.fetch_add(1, std::memory_order_relaxed);
      float peak = 0;
      for (float s : chunk_) peak = std::max(peak, std::fabs(s));
      RaisePeak(peak);
      // Into the device's buffer as far as it goes, the rest into the carry.
      const uint64_t take = std::min<uint64_t>(kChunkFrames, wantFrames - filled);
      std::memcpy(dst + 2 * filled, chunk_, take * 8);
      filled += take;
      std::memcpy(carry_ + 2 * carryFrames_, chunk_ + 2 * take, (kChunkFrames - take) * 8);
      carryFrames_ += uint32_t(kChunkFrames - take);
      const uint64_t submitted = g_submittedChunks.fetch_add(1, std::memory_order_relaxed) + 1;
      if (submitted % 500 == 0) {
        const uint32_t bits = g_peakBits.exchange(0, std::memory_order_relaxed);
        float peakSeen;
        std::memcpy(&peakSeen, &bits, 4);
        app::LogPrint(1, "audio: sdl submitted=%llu rendered=%llu requested=%d peak=%.4f",
                      (unsigned long long)submitted,
                      (unsigned long long)g_renderedChunks.load(std::memory_order_relaxed), int(additional),
                      double(peakSeen));
      }
    }
    t_pull = previous;
  }
  // Only a request beyond 20 chunks leaves a tail: it plays as silence.
  if (filled < wantFrames) std::memset(dst + 2 * filled, 0, (wantFrames - filled) * 8);
  if (muted) std::memset(out, 0, size_t(bytes));
}

void StartOutput(MixFunction fn) {
  if (g_started.exchange(true)) return;
  auto* out = new Output(std::move(fn));  // lives for the whole run
  out->muted = MuteRequested(std::getenv("XBE_MUTE"));
  g_output.store(out);
  if (!platform::StartDetachedThread([out] { ClockThread(out); }, 1u << 20) ||
      !platform::StartDetachedThread([out] { DeviceThread(out); }, 1u << 20))
    app::LogPrint(3, "audio: cannot start the output threads, the title runs without sound");
}

OutputCounters ReadOutputCounters() {
  OutputCounters c;
  c.renderedChunks = g_renderedChunks.load();
  c.submittedChunks = g_submittedChunks.load();
  c.reopens = g_reopens.load();
  c.started = g_started.load();
  if (Output* out = g_output.load()) {
    c.device = out->device.load();
    c.muted = out->muted;
  }
  return c;
}

bool PauseOutputDeviceForTests() {
  std::lock_guard lock(g_deviceMutex);
  Output* out = g_output.load();
  if (!out || out->device.load() == 0) return false;
  SDL_PauseAudioDevice(out->device.load(), 1);
  return true;
}

void CloseOutputForTests() {
  Output* out = g_output.load();
  if (!out) return;
  out->stopped = true;
  std::lock_guard lock(g_deviceMutex);
  if (const uint32_t device = out->device.exchange(0)) SDL_CloseAudioDevice(device);
}

}  // namespace audio
