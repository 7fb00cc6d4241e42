// Streams: packets, their completion, and the three ways the title's
// completion callbacks reach it (the flushing thread, DirectSoundDoWork, the
// "dsound" thread), with their timings.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "audio/Completion.h"
#include "audio/DeviceHooks.h"
#include "kernel/Handles.h"
#include "kernel/Object.h"
#include "tests/audio/AudioFixture.h"

namespace {

using namespace audiotest;
using Clock = std::chrono::steady_clock;

struct Delivered {
  std::thread::id thread;
  uint32_t callbackContext, packetContext, status;
  Clock::time_point at;
};
std::mutex g_mutex;
std::vector<Delivered> g_delivered;
// Set by the re-entrant test: the callback submits the next packet itself.
std::function<void(X86Context&, uint32_t packetContext)> g_onCallback;

// The title's completion callback: stdcall (callback context, packet context,
// status).
void RecordingCallback(X86Context& ctx, uint8_t*) {
  Delivered d{std::this_thread::get_id(), fixtures::RoutineArg(ctx, 0), fixtures::RoutineArg(ctx, 1),
              fixtures::RoutineArg(ctx, 2), Clock::now()};
  std::function<void(X86Context&, uint32_t)> then;
  {
    std::lock_guard lock(g_mutex);
    g_delivered.push_back(d);
    then = g_onCallback;
  }
  if (then) then(ctx, d.packetContext);
  fixtures::ReturnFromGuestRoutine(ctx, 0, 3);
}

std::vector<Delivered> DeliveredSoFar() {
  std::lock_guard lock(g_mutex);
  return g_delivered;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Streams : public DirectSoundTest {
 protected:
  void SetUp() override {
    DirectSoundTest::SetUp();
    SetOnCallback(nullptr);
    std::lock_guard lock(g_mutex);
    g_delivered.clear();
  }
  void TearDown() override {
    SetOnCallback(nullptr);
    DirectSoundTest::TearDown();
  }
  static void SetOnCallback(std::function<void(X86Context&, uint32_t)> fn) {
    std::lock_guard lock(g_mutex);
    g_onCallback = std::move(fn);
  }
  uint32_t Callback() { return fixtures::GuestAddressOf(&RecordingCallback); }
  // Keeps the "dsound" thread away for 250 ms: callbacks wait for DoWork.
  void DoWork() { EXPECT_EQ(hooks.CallSlot(184, {}).popped, 4u); }
  dsound::Voice StreamCopy(uint32_t s) { return VoiceCopy(s); }
};

TEST_F(Streams, StatusAndProcessFollowThePacketQueue) {
  const uint32_t s = CreateStream(Pcm16(1, 48000), 0);
  EXPECT_EQ(kernel::ReadU32(s), dsound::kStreamMethodTable);
  EXPECT_EQ(kernel::ReadU32(s + 4), dsound::kStreamMethodTable2);
  const uint32_t status = Alloc(4);
  hooks.CallSlot(154, {s, status});
  EXPECT_EQ(kernel::ReadU32(status), 1u);  // maximum 0 means 1
  EXPECT_EQ(hooks.CallSlot(155, {s, 0, 0}).eax, 0u);
  EXPECT_TRUE(StreamCopy(s).packets.empty());
  const Packet p = Submit(s, Constant(480, 100), 7, false);
  EXPECT_EQ(kernel::ReadU32(p.completed), 0u);
  hooks.CallSlot(154, {s, status});
  EXPECT_EQ(kernel::ReadU32(status), 0u);
  const Packet q = Submit(s, Constant(480, 100), 8);
  EXPECT_EQ(kernel::ReadU32(q.status), 0x8000000Au);
  EXPECT_EQ(StreamCopy(s).packets.size(), 2u);  // the maximum is the title's to keep

  const uint32_t info = Alloc(16);
  hooks.CallSlot(151, {s, info});
  EXPECT_EQ(kernel::ReadU32(info), 3u);
  EXPECT_EQ(kernel::ReadU32(info + 4), 2u);
  const uint32_t adpcm = CreateStream(Format(0x69, 2, 44100, 72, 4), 4);
  hooks.CallSlot(151, {adpcm, info});
  EXPECT_EQ(kernel::ReadU32(info + 4), 72u);
  const uint32_t stereo = CreateStream(Pcm16(2, 44100), 4);
  hooks.CallSlot(151, {stereo, info});
  EXPECT_EQ(kernel::ReadU32(info + 4), 4u);
}

TEST_F(Streams, PlayedPacketsCompleteInOrderAcrossGaplessBoundaries) {
  DoWork();
  const uint32_t s = CreateStream(Pcm16(1, 24000), 4, Callback(), 0xC0);
  const Packet a = Submit(s, Constant(4, 16384), 1), b = Submit(s, Constant(4, 0), 2);
  Stereo out = Render(24);  // the second packet completes when the mixer moves past it
  // Frame 3 of the first packet leans towards frame 0 of the second.
  EXPECT_FLOAT_EQ(out.left[6], 0.5f * 0.501187f);
  EXPECT_FLOAT_EQ(out.left[7], 0.25f * 0.501187f);
  EXPECT_EQ(kernel::ReadU32(a.status), 0u);
  EXPECT_EQ(kernel::ReadU32(a.completed), 8u);
  EXPECT_EQ(kernel::ReadU32(b.status), 0u);
  EXPECT_TRUE(DeliveredSoFar().empty());  // waiting for DoWork
  DoWork();
  const auto d = DeliveredSoFar();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d[0].callbackContext, 0xC0u);
  EXPECT_EQ(d[0].packetContext, 1u);
  EXPECT_EQ(d[0].status, 0u);
  EXPECT_EQ(d[1].packetContext, 2u);
}

TEST_F(Streams, AFlushDeliversItsAbortedPacketsOnTheCallingThread) {
  DoWork();
  for (size_t slot : {153, 191, 150}) {  // Flush, SetFormat, the last Release
    SCOPED_TRACE(slot);
    {
      std::lock_guard lock(g_mutex);
      g_delivered.clear();
    }
    const uint32_t s = CreateStream(Pcm16(1, 48000), 4, Callback(), 0xAB);
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 3; ++i) packets.push_back(Submit(s, Constant(480, 100), 10 + i));
    const uint32_t format = Pcm16(2, 22050);
    EXPECT_EQ(hooks.CallSlot(slot, {s, format}).eax, 0u);
    const auto d = DeliveredSoFar();
    ASSERT_EQ(d.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(d[i].thread, std::this_thread::get_id());
      EXPECT_EQ(d[i].packetContext, 10 + i);
      EXPECT_EQ(d[i].status, 0x80004004u);
      EXPECT_EQ(kernel::ReadU32(packets[i].status), 0x80004004u);
      EXPECT_EQ(kernel::ReadU32(packets[i].completed), 0u);
    }
    if (slot == 191) {
      EXPECT_EQ(StreamCopy(s).channels, 2);
    }
    if (slot == 150) {
      EXPECT_EQ(hooks.CallSlot(154, {s, Alloc(4)}).eax, 0x80004005u);
    }
  }
}

TEST_F(Streams, DiscontinuityAndFlushExReturnTheStreamToItsStart) {
  DoWork();
  const uint32_t s = CreateStream(Pcm16(1, 48000), 4);
  hooks.CallSlot(152, {s});  // never fed: nothing
  EXPECT_EQ(StreamCopy(s).endOfStreamPending, 0);
  Submit(s, Constant(100, 100), 0);
  Submit(s, Constant(100, 100), 0);
  hooks.CallSlot(152, {s});
  EXPECT_EQ(StreamCopy(s).endOfStreamPending, 1);
  Render(480);
  dsound::Voice v = StreamCopy(s);
  EXPECT_TRUE(v.packets.empty());
  EXPECT_EQ(v.streamStarted, 0);
  EXPECT_EQ(v.endOfStreamPending, 0);
  hooks.CallSlot(156, {s, 2});        // deferred
  hooks.CallSlot(157, {s, 0, 0, 1});  // FlushEx with flags 1 on a stream not started: nothing
  EXPECT_EQ(StreamCopy(s).deferred, 1);
  hooks.CallSlot(157, {s, 0, 0, 0});
  EXPECT_EQ(StreamCopy(s).deferred, 0);
}

TEST_F(Streams, PacketsWithoutACallbackSetTheirEvents) {
  const uint32_t s = CreateStream(Pcm16(1, 48000), 4);
  kernel::ObjectPtr first = kernel::MakeEvent(true, false), second = kernel::MakeEvent(true, false);
  const uint32_t h1 = kernel::InsertHandle(first), h2 = kernel::InsertHandle(second);
  Submit(s, Constant(100, 100), h1);
  Submit(s, Constant(100, 100), h2);
  Render(480);
  EXPECT_EQ(first->signalState, 1);
  EXPECT_EQ(second->signalState, 1);
  std::lock_guard lock(dsound::StateMutex());
  EXPECT_TRUE(dsound::CompletedQueue().empty());
  kernel::CloseHandle(h1);
  kernel::CloseHandle(h2);
}

TEST_F(Streams, DoWorkEveryFrameReceivesTheCallbacksOnItsThread) {
  const uint32_t s = CreateStream(Pcm16(1, 48000), 4, Callback(), 0x51);
  const Packet p = Submit(s, Constant(960, 100), 0x77);
  std::atomic<bool> stop{false};
  std::thread title([&] {
    fixtures::HookHarness titleHooks(0x00200000);
    while (!stop) {
      titleHooks.CallSlot(184, {});
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Render(1440);
  ASSERT_TRUE(WaitFor([] { return !DeliveredSoFar().empty(); }, 10000));
  stop = true;
  title.join();
  const auto d = DeliveredSoFar();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d[0].callbackContext, 0x51u);
  EXPECT_EQ(d[0].packetContext, 0x77u);
  EXPECT_EQ(d[0].status, 0u);
  EXPECT_EQ(kernel::ReadU32(p.completed), 1920u);
}

// Without DoWork the "dsound" thread delivers at its next look (every 50 ms
// at the latest). How soon depends on the scheduler: a machine whose every
// core is busy wakes it a second late and more, so the bound is the 10 s
// wait, which catches a callback that only DoWork would deliver.
TEST_F(Streams, WithoutDoWorkTheDsoundThreadDelivers) {
  const uint32_t s = CreateStream(Pcm16(1, 48000), 4, Callback(), 0x52);
  Submit(s, Constant(240, 100), 0x78);
  Render(480);
  ASSERT_TRUE(WaitFor([] { return !DeliveredSoFar().empty(); }, 10000));
  const auto d = DeliveredSoFar();
  EXPECT_NE(d[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d[0].packetContext, 0x78u);
}

// Not before DoWork has been idle for 250 ms; then at the thread's next look
// (bounded as above).
TEST_F(Streams, TheDsoundThreadWaitsUntilDoWorkHasBeenIdleFor250Ms) {
  const uint32_t s = CreateStream(Pcm16(1, 48000), 4, Callback(), 0x53);
  Submit(s, Constant(240, 100), 0x79);
  DoWork();
  const auto doWork = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Render(480);
  ASSERT_TRUE(WaitFor([] { return !DeliveredSoFar().empty(); }, 10000));
  const auto d = DeliveredSoFar();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(d[0].at - doWork).count();
  EXPECT_GE(after, int64_t(dsound::kDoWorkIdleMs));
  EXPECT_NE(d[0].thread, std::this_thread::get_id());
}

TEST_F(Streams, ACallbackMaySubmitTheNextPacketItself) {
  DoWork();
  const uint32_t s = CreateStream(Pcm16(1, 48000), 2, Callback(), 0x54);
  // Each packet's context is its index; its callback submits the next one
  // from inside the callback, through the Process hook on its own context.
  std::vector<Packet> pool;
  for (uint32_t i = 0; i < 20; ++i) {
    Packet p{Alloc(24), Alloc(960), Alloc(4), Alloc(4)};
    WriteI16(p.data, Constant(480, 1000));
    const uint32_t words[6] = {p.data, 960, p.completed, p.status, i, 0};
    kernel::WriteGuest(p.record, words, sizeof(words));
    pool.push_back(p);
  }
  SetOnCallback([&](X86Context& ctx, uint32_t index) {
    if (index + 2 < pool.size())
      fixtures::CallOn(ctx, dsound::CDirectSoundStream_Process, {s, pool[index + 2].record, 0});
  });
  hooks.CallSlot(155, {s, pool[0].record, 0});
  hooks.CallSlot(155, {s, pool[1].record, 0});
  auto run = std::async(std::launch::async, [&] {
    fixtures::HookHarness titleHooks(0x00300000);
    for (int i = 0; i < 30; ++i) {
      Render(480);
      titleHooks.CallSlot(184, {});
    }
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
  const auto d = DeliveredSoFar();
  ASSERT_EQ(d.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(d[i].packetContext, i);
    EXPECT_EQ(kernel::ReadU32(pool[i].completed), 960u);
  }
}

}  // namespace
