// Test program for the real sound output: plays through the DirectSound hooks
// and the SDL device (the disk driver in tests), then writes what it saw to
// <folder>/result.txt as key=value lines and every log line as "log=L|text".
//
//   audio_harness play <folder> <seconds>      a looping 1 kHz buffer
//   audio_harness stream <folder> <seconds>    a stream fed from its own callback
//   audio_harness watchdog <folder>            pauses the device for 1.2 s
//   audio_harness capture <folder>             pulls without a device, a voice
//                                              starting after 48,000 frames
//   audio_harness openfail <folder> <dir>      the device file's folder <dir> is
//                                              missing, then made, then removed
//   audio_harness silent <folder> <seconds>    a stream of 10 ms packets and a
//                                              playing buffer, measured over
//                                              <seconds> (run without a device)
//   audio_harness hang <folder> <seconds> <open|write> <fifo>
//                                              as silent, with the disk driver
//                                              writing into the FIFO <fifo>: no
//                                              reader (its open hangs) or a
//                                              reader that never reads (its
//                                              writes hang); the FIFO is drained
//                                              at the end to let SDL go
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/Log.h"
#include "audio/DirectSound.h"
#include "audio/Output.h"
#include "audio/StreamHooks.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/HookHarness.h"

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;
std::vector<std::string> g_results;

void Result(const std::string& key, const std::string& value) { g_results.push_back(key + "=" + value); }
void Result(const std::string& key, uint64_t value) { Result(key, std::to_string(value)); }

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6))); }

uint32_t Alloc(uint32_t bytes) { return kernel::AllocateSystemMemory(bytes, 16); }

uint32_t Pcm16Mono48k() {
  const uint32_t f = Alloc(20);
  kernel::WriteU16(f, 1);
  kernel::WriteU16(f + 2, 1);
  kernel::WriteU32(f + 4, 48000);
  kernel::WriteU32(f + 8, 96000);
  kernel::WriteU16(f + 12, 2);
  kernel::WriteU16(f + 14, 16);
  return f;
}

// One period of a 1 kHz sine at 48 kHz, amplitude 0.5, repeated.
std::vector<int16_t> SinePeriods(unsigned periods) {
  std::vector<int16_t> s(48 * periods);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * double(i % 48) / 48)));
  return s;
}

int CountThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      n += line == name;
    }
    closedir(d);
  }
  return n;
}

uint32_t PlayLoopingSine(fixtures::HookHarness& hooks) {
  const std::vector<int16_t> sine = SinePeriods(1);
  const uint32_t desc = Alloc(24), out = Alloc(4);
  const uint32_t words[6] = {24, 0, uint32_t(2 * sine.size()), Pcm16Mono48k(), 0, 0};
  kernel::WriteGuest(desc, words, sizeof(words));
  hooks.CallSlot(244, {desc, out});
  const uint32_t buffer = kernel::ReadU32(out);
  uint32_t data;
  {
    std::lock_guard lock(dsound::StateMutex());
    data = dsound::FindVoice(buffer)->data;
  }
  kernel::WriteGuest(data, sine.data(), 2 * sine.size());
  hooks.CallSlot(170, {buffer, 0, 0, 1});
  return buffer;
}

void Play(fixtures::HookHarness& hooks, double seconds) {
  const uint32_t object = Alloc(8);
  hooks.CallSlot(197, {0, object, 0});
  hooks.CallSlot(197, {0, object + 4, 0});
  Result("same_object", kernel::ReadU32(object) == kernel::ReadU32(object + 4) && kernel::ReadU32(object) != 0);
  PlayLoopingSine(hooks);
  Sleep(seconds);
  Result("dsound_threads", uint64_t(CountThreadsNamed("dsound")));
}

// The stream's callback submits the next packet from inside the callback.
std::atomic<uint32_t> g_nextPacket{0};
std::vector<uint32_t> g_packets;
uint32_t g_stream = 0;
void FeedNext(X86Context& ctx, uint8_t*) {
  const uint32_t next = g_nextPacket.fetch_add(1);
  if (next < g_packets.size())
    fixtures::CallOn(ctx, &dsound::CDirectSoundStream_Process, {g_stream, g_packets[next], 0});
  fixtures::ReturnFromGuestRoutine(ctx, 0, 3);
}

void Stream(fixtures::HookHarness& hooks, double seconds) {
  const uint32_t desc = Alloc(24), out = Alloc(4);
  const uint32_t words[6] = {0, 20, Pcm16Mono48k(), fixtures::GuestAddressOf(&FeedNext), 0x5EED, 0};
  kernel::WriteGuest(desc, words, sizeof(words));
  hooks.CallSlot(245, {desc, out});
  g_stream = kernel::ReadU32(out);
  const std::vector<int16_t> sine = SinePeriods(10);  // 10 ms per packet
  const uint32_t data = Alloc(uint32_t(2 * sine.size()));
  kernel::WriteGuest(data, sine.data(), 2 * sine.size());
  const uint32_t status = Alloc(4);
  for (unsigned i = 0; i < unsigned(seconds * 100); ++i) {
    const uint32_t record = Alloc(24);
    const uint32_t packet[6] = {data, uint32_t(2 * sine.size()), 0, status, i, 0};
    kernel::WriteGuest(record, packet, sizeof(packet));
    g_packets.push_back(record);
  }
  // A title thread pumping DirectSoundDoWork every 10 ms receives the callbacks.
  std::atomic<bool> stop{false};
  std::thread title([&] {
    fixtures::HookHarness titleHooks(0x00200000);
    while (!stop) {
      titleHooks.CallSlot(184, {});
      Sleep(0.01);
    }
  });
  // 200 ms in flight, as a title keeps ahead of the device: a loaded test
  // machine may hold the pumping thread back for a while.
  for (int i = 0; i < 20; ++i) {
    const uint32_t next = g_nextPacket.fetch_add(1);
    hooks.CallSlot(155, {g_stream, g_packets[next], 0});
  }
  Sleep(seconds + 0.5);
  stop = true;
  title.join();
  std::lock_guard lock(dsound::StateMutex());
  Result("packets_completed", dsound::GetStats().packetsCompleted);
}

void Watchdog(fixtures::HookHarness& hooks) {
  PlayLoopingSine(hooks);
  Sleep(0.6);
  Result("reopens_before_pause", audio::ReadOutputCounters().reopens);
  Result("paused", audio::PauseOutputDeviceForTests());
  Sleep(1.2);
  const uint64_t afterPause = audio::ReadOutputCounters().renderedChunks;
  Sleep(0.6);
  Result("rendered_after_reopen", audio::ReadOutputCounters().renderedChunks - afterPause);
}

// The disk driver cannot open its file while its folder is missing: opens fail
// until the folder is made, and fail again after a watchdog reopen once it is
// gone.
void OpenFailures(fixtures::HookHarness& hooks, const std::string& deviceFolder) {
  PlayLoopingSine(hooks);
  Sleep(1.6);  // several failed opens, 500 ms apart
  Result("rendered_before_open", audio::ReadOutputCounters().renderedChunks);
  std::filesystem::create_directories(deviceFolder);
  Sleep(0.6);
  Result("opened", audio::ReadOutputCounters().device != 0);
  std::filesystem::remove_all(deviceFolder);
  audio::PauseOutputDeviceForTests();
  Sleep(1.2);  // the watchdog notices, its reopen fails
  const uint64_t lost = audio::ReadOutputCounters().renderedChunks;
  Sleep(0.6);  // the retries
  Result("rendered_while_lost", audio::ReadOutputCounters().renderedChunks - lost);
}

uint64_t PacketsCompleted() {
  std::lock_guard lock(dsound::StateMutex());
  return dsound::GetStats().packetsCompleted;
}

// Whatever the device does, a stream's packets and a buffer's play cursor
// keep real time: the rate of both over `seconds`, once the first packets
// have completed.
void SilentClock(fixtures::HookHarness& hooks, double seconds, const std::function<void()>& settle = {}) {
  const uint32_t desc = Alloc(24), out = Alloc(4);
  const uint32_t words[6] = {0, 1000, Pcm16Mono48k(), 0, 0, 0};
  kernel::WriteGuest(desc, words, sizeof(words));
  hooks.CallSlot(245, {desc, out});
  const uint32_t stream = kernel::ReadU32(out);
  const std::vector<int16_t> sine = SinePeriods(10);  // 480 frames, 10 ms
  const uint32_t data = Alloc(uint32_t(2 * sine.size()));
  kernel::WriteGuest(data, sine.data(), 2 * sine.size());
  const uint32_t status = Alloc(4), record = Alloc(24);
  for (unsigned i = 0; i < unsigned((seconds + 6) * 100); ++i) {
    const uint32_t packet[6] = {data, uint32_t(2 * sine.size()), 0, status, 0, 0};
    kernel::WriteGuest(record, packet, sizeof(packet));  // Process copies the record
    hooks.CallSlot(155, {stream, record, 0});
  }
  // Ten seconds of a mono 16-bit buffer, played once.
  const uint32_t bufferDesc = Alloc(24);
  const uint32_t bufferWords[6] = {24, 0, 10 * 96000, Pcm16Mono48k(), 0, 0};
  kernel::WriteGuest(bufferDesc, bufferWords, sizeof(bufferWords));
  hooks.CallSlot(244, {bufferDesc, out});
  const uint32_t buffer = kernel::ReadU32(out);
  hooks.CallSlot(170, {buffer, 0, 0, 0});
  const uint32_t cursor = Alloc(4);
  const auto playCursor = [&] {
    hooks.CallSlot(175, {buffer, cursor, 0});
    return kernel::ReadU32(cursor);
  };
  if (settle) settle();
  const auto start = std::chrono::steady_clock::now();
  while (PacketsCompleted() < 5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) Sleep(0.005);
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t c0 = PacketsCompleted();
  const uint32_t p0 = playCursor();
  Sleep(seconds);
  const auto t1 = std::chrono::steady_clock::now();
  const uint64_t c1 = PacketsCompleted();
  const uint32_t p1 = playCursor();
  const double elapsed = std::chrono::duration<double>(t1 - t0).count();
  // Per mille of real time: 100 packets of 10 ms, 96,000 cursor bytes a second.
  Result("packet_rate", uint64_t(std::lround(1000 * double(c1 - c0) / (100 * elapsed))));
  Result("cursor_rate", uint64_t(std::lround(1000 * double(p1 - p0) / (96000 * elapsed))));
}

bool Logged(const std::string& line) {
  std::lock_guard lock(g_logMutex);
  for (const std::string& l : g_log)
    if (l == line) return true;
  return false;
}

// Reads the FIFO until the process ends, so whatever SDL waits for goes on.
void Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::thread([fd] {
    std::vector<char> sink(65536);
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
  }).detach();
}

// The device hangs, in its open (no reader) or in its writes (a reader that
// reads nothing): stream packets and the play cursor keep real time all the
// same. `device_while_hung` tells whether a device counted as open.
void Hang(fixtures::HookHarness& hooks, double seconds, const std::string& how, const std::string& fifo) {
  int reader = -1;
  if (how == "write") reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  SilentClock(hooks, seconds, [&] {
    if (how != "write") return;
    // The writes fill the pipe and stop; a second later the watchdog gives
    // the device up.
    const auto start = std::chrono::steady_clock::now();
    while (!Logged("2|audio: no pull from SDL for 1s, reopening stream") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      Sleep(0.01);
  });
  Result("device_while_hung", audio::ReadOutputCounters().device != 0);
  if (reader < 0) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader >= 0) Drain(reader);
}

void CaptureTimeline(fixtures::HookHarness& hooks) {
  audio::Puller puller{audio::MixFunction(&dsound::Mix)};
  std::vector<uint8_t> pull(3840);
  for (int i = 0; i < 100; ++i) puller.Pull(pull.data(), 3840, false);  // 48,000 frames
  const uint32_t buffer = PlayLoopingSine(hooks);
  puller.Pull(pull.data(), 3840, false);
  Result("late_voice", uint64_t(buffer));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1], folder = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 1.0;
  app::SetLogCapture([](int level, const std::string& message) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(std::to_string(level) + "|" + message);
  });
  if (!kernel::ReserveGuestSpace()) return 3;
  if (mode == "capture") dsound::SetOutputStarterForTests([](audio::MixFunction) {});
  fixtures::HookHarness hooks;
  if (mode == "play") {
    Play(hooks, seconds);
  } else if (mode == "stream") {
    Stream(hooks, seconds);
  } else if (mode == "watchdog") {
    Watchdog(hooks);
  } else if (mode == "openfail" && argc > 3) {
    OpenFailures(hooks, argv[3]);
  } else if (mode == "capture") {
    CaptureTimeline(hooks);
  } else if (mode == "silent") {
    SilentClock(hooks, seconds);
  } else if (mode == "hang" && argc > 5) {
    Hang(hooks, seconds, argv[4], argv[5]);
  } else {
    return 2;
  }
  audio::CloseOutputForTests();
  const audio::OutputCounters c = audio::ReadOutputCounters();
  Result("started", c.started);
  Result("muted", c.muted);
  Result("rendered", c.renderedChunks);
  Result("submitted", c.submittedChunks);
  Result("reopens", c.reopens);
  {
    std::lock_guard lock(dsound::StateMutex());
    Result("mix_renders", dsound::GetStats().mixRenders);
  }
  std::ofstream out(folder + "/result.txt");
  for (const std::string& r : g_results) out << r << "\n";
  std::lock_guard lock(g_logMutex);
  for (const std::string& l : g_log) out << "log=" << l << "\n";
  out.close();
  std::fflush(nullptr);
  _exit(0);  // service threads keep running; nothing to tear down
}
