// The XAPI hooks called in process as translated code calls them, against
// SDL virtual gamepads and the title's device-type record in guest memory.
#include "input/Xapi.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "input/Desktop.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/HookTable.h"
#include "kernel/Object.h"
#include "kernel/fs/DeviceMap.h"
#include "tests/fixtures/HookHarness.h"
#include "tests/input/VirtualPad.h"

namespace {

using fixtures::HookResult;
using inputtest::PortOf;
using inputtest::VirtualPad;

// The first two addresses share one page: the 22-byte state record at kState ends well before the
// feedback record 0x100 bytes on. kRecordPage is the page holding the gamepad device-type record
// at 0x2A5934. SetUp zeroes both pages.
constexpr uint32_t kState = 0x00200000;     // a guest page for the title's records
constexpr uint32_t kFeedback = 0x00200100;
constexpr uint32_t kRecordPage = 0x002A5000;

// The device-type record begins with two port masks, one bit per port: the connected ports, then
// four bytes on the ports that changed. Pads on ports 0 and 1 read as 0x3.
uint32_t Connected() { return kernel::ReadU32(xapi::kGamepadDeviceType); }
uint32_t Changed() { return kernel::ReadU32(xapi::kGamepadDeviceType + 4); }

// Counts this process's threads by reading each task's comm entry under /proc, so it sees a thread
// no matter who created it. getline drops the trailing newline, which makes the comparison exact.
// A thread that ends during the walk yields an empty line and is not counted.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    count += line == name;
  }
  return count;
}

// Each test starts with free ports, installed hooks, a new harness and zeroed guest records. Tests
// reach the hooks through the slot table with Call, and plug pads in with Attach, relying on free
// ports being filled from 0 upwards.
class Xapi : public ::testing::Test {
 protected:
  // Ports have to be empty before a test attaches anything: a pad left over on port 0 would push
  // the next one to port 1 and break the port numbers the tests use.
  void SetUp() override {
    inputtest::StartGamepads();
    inputtest::FreeAllPorts();
    input::ResetDesktopInputForTesting();
    ASSERT_TRUE(xapi::InstallHooks());
    harness_ = std::make_unique<fixtures::HookHarness>();
    harness_->Clear(kState, 0x1000);
    harness_->Clear(kRecordPage, 0x1000);
  }
  // The image finder outlives the harness, so it is taken out here; the launch test expects to
  // begin without one. The pads go before FreeAllPorts, because that function only pumps events
  // and waits for the ports to empty, and a pad still attached would run it into its failure.
  void TearDown() override {
    xapi::SetTranslatedImageFinder(nullptr);
    harness_.reset();
    pads_.clear();
    inputtest::FreeAllPorts();
  }
  // Looks the hook up by slot at the time of the call, so a wrong table entry shows up here too.
  // In the result, popped counts the return address plus four bytes per argument: 20 for four
  // arguments, 12 for two, 8 for one.
  HookResult Call(size_t slot, std::initializer_list<uint32_t> args) {
    return harness_->Call(guest::HookTableEntries()[slot], args);
  }
  // Returns the handle unchecked, 0 on refusal, so callers that need a live one test it
  // themselves.
  uint32_t Open(uint32_t port) {
    const HookResult r = Call(209, {xapi::kGamepadDeviceType, port, 0, 0});
    EXPECT_EQ(r.popped, 20u);
    return r.eax;
  }
  // Waits until the pad has a port before returning, so consecutive calls take ports in order. The
  // reference stays good when pads_ grows, since only the owning pointers move.
  VirtualPad& Attach() {
    pads_.push_back(std::make_unique<VirtualPad>());
    EXPECT_GE(PortOf(pads_.back()->id()), 0);
    return *pads_.back();
  }
  std::unique_ptr<fixtures::HookHarness> harness_;
  // Held by pointer because a pad can be neither copied nor moved: SDL keeps its address for the
  // rumble callback.
  std::vector<std::unique_ptr<VirtualPad>> pads_;
};

TEST_F(Xapi, EveryHookSitsInItsSlot) {
  const std::vector<std::pair<size_t, guest::HostFunction>> hooks = {
      {1, &xapi::XLaunchNewImage}, {2, &xapi::XMountUtilityDrive}, {208, &xapi::XInitDevices},
      {209, &xapi::XInputOpen},    {210, &xapi::XInputClose},      {211, &xapi::XInputGetState},
      {212, &xapi::XInputSetState}};
  // The other tests call by these same slot numbers, so a hook in the wrong place is best read
  // from this failure first.
  for (const auto& [slot, hook] : hooks) {
    EXPECT_EQ(guest::HookTableEntries()[slot], hook) << slot;
    EXPECT_FALSE(guest::IsPlaceholderHook(slot)) << slot;
  }
}

TEST_F(Xapi, OpenAcceptsOnlyTheGamepadTypeOnPortsZeroToThree) {
  struct Case {
    uint32_t type, port;
  };
  // A different device type, a null type, the first port past the end, and a port that would pass
  // an upper-bound check if it were compared as signed -1.
  for (const Case& c : std::vector<Case>{{xapi::kOtherDeviceType, 0}, {0, 0}, {xapi::kGamepadDeviceType, 4},
                                         {xapi::kGamepadDeviceType, 0xFFFFFFFF}}) {
    const HookResult r = Call(209, {c.type, c.port, 0, 0});
    EXPECT_EQ(r.eax, 0u) << c.type << " " << c.port;
    EXPECT_EQ(r.popped, 20u);
    char line[128];
    std::snprintf(line, sizeof line, "1|xapi: XInputOpen rejected type=0x%X (want 0x2A5934) port=%u", c.type, c.port);
    EXPECT_TRUE(harness_->log.Has(line)) << harness_->log.Dump();
  }
  const uint32_t handle = Open(3);
  EXPECT_NE(handle, 0u);
  // The handle is itself the guest address of a pool block, hence the 16-byte alignment and the
  // allocation lookup.
  EXPECT_EQ(handle % 16, 0u);
  EXPECT_GE(kernel::QueryAllocationSize(handle), 16u) << "a live pool block";
  char line[128];
  std::snprintf(line, sizeof line, "1|xapi: XInputOpen port=3 handle=0x%X", handle);
  EXPECT_TRUE(harness_->log.Has(line));
}

// The packet number counts reads that found a difference, not the single changes between them, and
// a title can compare it to skip unchanged input. The test walks one pad through packets 1, 1, 2
// and 3.
TEST_F(Xapi, GetStateNumbersPacketsByChange) {
  // This pad only takes port 0, so that the one under test lands on port 1.
  Attach();
  VirtualPad& pad = Attach();  // port 1
  const uint32_t handle = Open(1);
  ASSERT_NE(handle, 0u);

  HookResult r = Call(211, {handle, kState});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(kernel::ReadU32(kState), 1u) << "the first read is packet 1";
  EXPECT_EQ(Call(211, {handle, kState}).eax, 0u);
  EXPECT_EQ(kernel::ReadU32(kState), 1u) << "an unchanged pad keeps its number";

  // The smallest step an axis can make still counts as a change, so no dead zone hides it from the
  // packet number.
  pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 1);  // one unit
  Call(211, {handle, kState});
  EXPECT_EQ(kernel::ReadU32(kState), 2u);

  // Four inputs change before the next read, yet the number moves just from 2 to 3.
  pad.SetButton(SDL_CONTROLLER_BUTTON_START, true);
  pad.SetButton(SDL_CONTROLLER_BUTTON_B, true);
  pad.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  pad.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, 1000);
  Call(211, {handle, kState});
  EXPECT_EQ(kernel::ReadU32(kState), 3u);
  // The record holds the packet number at 0, the digital buttons at 4, eight analog bytes at 6 to
  // 13 and four signed axes at 14 to 21. Start is a digital bit, while B shows up as analog byte 1
  // and the right trigger as byte 7, where 32767 becomes 255.
  EXPECT_EQ(kernel::ReadU16(kState + 4), input::kPadStart);
  const uint8_t analog[8] = {0, 255, 0, 0, 0, 0, 0, 255};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(kernel::ReadU8(kState + 6 + i), analog[i]) << i;
  EXPECT_EQ(int16_t(kernel::ReadU16(kState + 14)), 1);
  // Vertical axes are flipped as -1 - v, since SDL counts downwards as positive: a resting 0 reads
  // -1 and 1000 reads -1001. Unlike plain negation, this form maps -32768 to 32767 and stays
  // within 16 bits.
  EXPECT_EQ(int16_t(kernel::ReadU16(kState + 16)), -1);
  EXPECT_EQ(int16_t(kernel::ReadU16(kState + 18)), 0);
  EXPECT_EQ(int16_t(kernel::ReadU16(kState + 20)), -1001);
  EXPECT_TRUE(harness_->log.Has(
      "1|xapi: XInputGetState port=1 packet=3 wButtons=0x0010 analog=00 FF 00 00 00 00 00 FF"))
      << harness_->log.Dump();
  EXPECT_EQ(kernel::ReadU32(kState + 22), 0u) << "nothing past the record";

  // Port 0 is the keyboard's when nothing else is there: always connected.
  const uint32_t zero = Open(0);
  EXPECT_EQ(Call(211, {zero, kState}).eax, 0u);
  // Ports do not share a packet count: port 1 stands at 3 while this first read of port 0 gives 1.
  EXPECT_EQ(kernel::ReadU32(kState), 1u);
}

TEST_F(Xapi, GetStateErrorsLeaveTheRecordAlone) {
  // Opening a port with nothing plugged in succeeds; the missing device is reported by the read.
  const uint32_t empty = Open(2);  // no pad on port 2
  ASSERT_NE(empty, 0u);
  // A known pattern over all 22 bytes makes even a partial write by a failing call visible.
  ASSERT_TRUE(kernel::FillGuest(kState, 0xAA, 22));
  struct Case {
    const char* name;
    uint32_t handle, state, eax;
  };
  // The made-up handle is 16-byte aligned like a real one, so its alignment alone does not give it
  // away.
  const std::vector<Case> cases = {
      {"port without a device", empty, kState, xapi::kErrorDeviceNotConnected},
      {"handle never opened", 0xB0001230, kState, xapi::kErrorInvalidHandle},
      {"null handle", 0, kState, xapi::kErrorInvalidHandle},
  };
  for (const Case& c : cases) {
    const HookResult r = Call(211, {c.handle, c.state});
    EXPECT_EQ(r.eax, c.eax) << c.name;
    EXPECT_EQ(r.popped, 12u) << c.name;
    for (uint32_t i = 0; i < 22; ++i) ASSERT_EQ(kernel::ReadU8(kState + i), 0xAA) << c.name;
  }
  EXPECT_TRUE(harness_->log.Has("1|xapi: XInputGetState port=2 not connected"));

  // A state record outside guest memory is refused, not written.
  const uint32_t zero = Open(0);
  // The handle is valid here, so the address alone causes the error. From 0xFFFFFFF0 a 22-byte
  // record wraps past 4 GB to 0x6, which a check of the 32-bit end address would miss; 0x7FF00000
  // does not wrap and has to fail on range.
  for (uint32_t bad : {0xFFFFFFF0u, 0x7FF00000u}) {
    const HookResult r = Call(211, {zero, bad});
    EXPECT_EQ(r.eax, xapi::kErrorInvalidParameter) << std::hex << bad;
    EXPECT_EQ(r.popped, 12u);
  }
}

// Close reports success for a foreign address as well, so the return value proves nothing; the
// allocation sizes show what was really freed.
TEST_F(Xapi, CloseFreesOnlyHandlesItHandedOut) {
  const uint32_t foreign = kernel::AllocateSystemMemory(64, 16);  // another object's live block
  ASSERT_NE(foreign, 0u);
  HookResult r = Call(210, {foreign});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(kernel::QueryAllocationSize(foreign), 64u) << "a block it did not hand out stays allocated";

  const uint32_t handle = Open(0);
  ASSERT_EQ(kernel::QueryAllocationSize(handle), 16u);
  r = Call(210, {handle});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(kernel::QueryAllocationSize(handle), 0u);
  // A closed handle is refused by later calls just like one that was never opened.
  EXPECT_EQ(Call(211, {handle, kState}).eax, xapi::kErrorInvalidHandle);
  Call(210, {handle});  // twice: nothing more is freed
  EXPECT_EQ(kernel::QueryAllocationSize(foreign), 64u);
  // The hook left this block alone, so the test still owns it and must free it.
  kernel::FreeSystemMemory(foreign);
}

// The feedback record has its status at 0, an event handle at 4 and the two motor speeds at 66 and
// 68. The call returns "pending" although the request is already complete: status 0 is written and
// the event signalled before it returns.
TEST_F(Xapi, SetStateRumblesCompletesAndReportsPending) {
  VirtualPad& pad = Attach();  // port 0
  const uint32_t handle = Open(0);
  const kernel::ObjectPtr event = kernel::MakeEvent(true, false);
  const uint32_t eventHandle = kernel::InsertHandle(event);
  // A status other than 0 beforehand, so that the completed value can only come from the call.
  ASSERT_TRUE(kernel::WriteU32(kFeedback, 0xFFFFFFFF));
  ASSERT_TRUE(kernel::WriteU32(kFeedback + 4, eventHandle));
  ASSERT_TRUE(kernel::WriteU16(kFeedback + 66, 12000));
  // Above 32767 on purpose: the speed must pass through as unsigned 16 bits.
  ASSERT_TRUE(kernel::WriteU16(kFeedback + 68, 34000));
  HookResult r = Call(212, {handle, kFeedback});
  EXPECT_EQ(r.eax, xapi::kErrorIoPending);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(kernel::ReadU32(kFeedback), 0u);
  EXPECT_EQ(event->signalState, 1);
  // Read with no pumping or waiting in between, so the rumble must have reached the pad within the
  // call.
  EXPECT_EQ(pad.rumbleLow.load(), 12000);
  EXPECT_EQ(pad.rumbleHigh.load(), 34000);

  // No event: completes all the same.
  ASSERT_TRUE(kernel::WriteU32(kFeedback, 0xFFFFFFFF));
  ASSERT_TRUE(kernel::WriteU32(kFeedback + 4, 0));
  EXPECT_EQ(Call(212, {handle, kFeedback}).eax, xapi::kErrorIoPending);
  EXPECT_EQ(kernel::ReadU32(kFeedback), 0u);

  // Another kind of object is not signalled through the record.
  const kernel::ObjectPtr semaphore = kernel::MakeSemaphore(0, 5);
  ASSERT_TRUE(kernel::WriteU32(kFeedback + 4, kernel::InsertHandle(semaphore)));
  EXPECT_EQ(Call(212, {handle, kFeedback}).eax, xapi::kErrorIoPending);
  EXPECT_EQ(semaphore->signalState, 0);

  // A handle that is not open touches nothing.
  const int rumbles = pad.rumbles.load();
  ASSERT_TRUE(kernel::WriteU32(kFeedback, 0xFFFFFFFF));
  r = Call(212, {0x1234, kFeedback});
  EXPECT_EQ(r.eax, xapi::kErrorInvalidHandle);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(kernel::ReadU32(kFeedback), 0xFFFFFFFFu);
  // The handle is good but the record would wrap: 0xFFFFFFC0 plus the 70 bytes up to the end of
  // the second speed passes 4 GB.
  EXPECT_EQ(Call(212, {handle, 0xFFFFFFC0}).eax, xapi::kErrorInvalidParameter);
  // Neither refused call may reach the motors, so the count taken before them still holds.
  EXPECT_EQ(pad.rumbles.load(), rumbles);
}

TEST_F(Xapi, InitDevicesClearsPublishesAndStartsOnePoller) {
  Attach();
  Attach();  // ports 0 and 1
  // Non-zero filler in both records, so the zeros checked below must have been written by the
  // hook.
  ASSERT_TRUE(kernel::FillGuest(xapi::kGamepadDeviceType, 0x5A, 12));
  ASSERT_TRUE(kernel::FillGuest(xapi::kOtherDeviceType, 0x5A, 12));
  HookResult r = Call(208, {0, 0});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(Connected(), 0x3u);
  EXPECT_EQ(Changed(), 0x3u);
  EXPECT_EQ(kernel::ReadU32(xapi::kGamepadDeviceType + 8), 0u);
  for (uint32_t i = 0; i < 12; i += 4) EXPECT_EQ(kernel::ReadU32(xapi::kOtherDeviceType + i), 0u);
  EXPECT_TRUE(harness_->log.Has("1|xapi: controller ports now 3"));
  EXPECT_TRUE(xapi::PortPollerStarted());
  // The thread may show its name a little after the call returns, so this allows up to 200 tries
  // of 5 ms, about a second.
  for (int i = 0; i < 200 && ThreadsNamed("xapi ports") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ThreadsNamed("xapi ports"), 1);

  // The title acknowledged the change; a second call clears and marks again.
  kernel::WriteU32(xapi::kGamepadDeviceType + 4, 0);
  kernel::WriteU32(xapi::kOtherDeviceType, 9);
  Call(208, {0, 0});
  // No port changed since the first call, yet both bits are set again: the hook marks the
  // connected ports anew each time it runs.
  EXPECT_EQ(Changed(), 0x3u);
  EXPECT_EQ(kernel::ReadU32(xapi::kOtherDeviceType), 0u);
  // Gives a wrongly started second thread time to appear before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ThreadsNamed("xapi ports"), 1) << "no second poller";
}

// A controller plugged in after XInitDevices reaches the title's record (its
// port in the connected and the change mask) at one of the port poller's
// looks, every 250 ms; unplugged, it leaves it the same way. A busy machine
// wakes the poller late (a second and more with every core busy), so the wait
// is bounded at 10 s: it catches a poller that never looks, not a slow one.
TEST_F(Xapi, HotPlugReachesTheTitlesRecordAtAPortPoll) {
  Attach();  // port 0
  Call(208, {0, 0});
  kernel::WriteU32(xapi::kGamepadDeviceType + 4, 0);  // seen by the title
  // Keeps pumping events while it waits, because an unplugged pad leaves its port only once its
  // removal event has been handled on this thread. The final read decides the result, not the
  // loop's exit.
  auto reaches = [](uint32_t connected) {
    const auto start = std::chrono::steady_clock::now();
    while (Connected() != connected && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      inputtest::PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Connected() == connected;
  };
  pads_.push_back(std::make_unique<VirtualPad>());
  ASSERT_EQ(PortOf(pads_.back()->id()), 1);
  EXPECT_TRUE(reaches(0x3)) << "plugged in, never reached the title's record";
  EXPECT_EQ(Connected(), 0x3u);
  // Only bit 1 is set: port 0 was connected throughout and its change had been acknowledged.
  EXPECT_EQ(Changed(), 0x2u);

  // Without this the bit from plugging in would still be set and would satisfy the check after
  // unplugging.
  kernel::WriteU32(xapi::kGamepadDeviceType + 4, 0);
  pads_.back()->Detach();
  EXPECT_TRUE(reaches(0x1)) << "unplugged, never left the title's record";
  EXPECT_EQ(Connected(), 0x1u);
  EXPECT_EQ(Changed(), 0x2u);
}

TEST_F(Xapi, UtilityDriveLinksZToTheFifthPartition) {
  // Drops a link left by an earlier call, so the one found below was made by this call.
  kernel::RemoveSymbolicLink("\\??\\Z:");
  const HookResult r = Call(2, {1});
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(kernel::QuerySymbolicLink("\\??\\Z:"), "\\Device\\Harddisk0\\Partition5");
}

// The title's launch routine behind the hook: records what it was handed.
X86Context g_launchContext;
// Globals, because the routine is installed as a plain function pointer and cannot capture
// anything.
int g_launchCalls = 0;
// The context is copied before it is altered, so the saved esp still points at the return address.
// The routine then pops that and two arguments itself, 12 bytes, as the callee does in translated
// code.
void TitleLaunchRoutine(X86Context& ctx, uint8_t*) {
  g_launchContext = ctx;
  ++g_launchCalls;
  ctx.eax = 0x1FA6;
  ctx.esp += 12;
}

TEST_F(Xapi, LaunchGoesOnOnlyForTranslatedImages) {
  constexpr uint32_t kPath = kState + 0x800;
  g_launchCalls = 0;
  harness_->SetImport(1, &TitleLaunchRoutine);  // __imp__sub_00011FA6
  // Copies the terminator too, so a shorter path is not followed by the tail of a longer one.
  auto write = [&](const std::string& path) {
    ASSERT_TRUE(kernel::WriteGuest(kPath, path.c_str(), path.size() + 1));
  };

  // Before title loading registered its table every launch is refused.
  write("D:\\default.xbe");
  HookResult r = Call(1, {kPath, 0x1234});
  EXPECT_EQ(r.eax, xapi::kErrorFileNotFound);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_TRUE(harness_->log.Has("2|xapi: launch of D:\\default.xbe refused, it is not recompiled"));

  // Accepts any path ending in the 11 characters of the file name. The length test comes first
  // because size() - 11 would wrap on a shorter path.
  xapi::SetTranslatedImageFinder([](std::string path) -> const char* {
    return path.size() >= 11 && path.compare(path.size() - 11, 11, "default.xbe") == 0 ? "Kestrelmoor" : nullptr;
  });
  write("D:\\other.xbe");
  r = Call(1, {kPath, 0x1234});
  EXPECT_EQ(r.eax, xapi::kErrorFileNotFound);
  EXPECT_EQ(r.popped, 12u);
  r = Call(1, {0xFFFFFFF8, 0x1234});  // a path outside guest memory names nothing
  EXPECT_EQ(r.eax, xapi::kErrorFileNotFound);
  EXPECT_EQ(g_launchCalls, 0);

  write("D:\\default.xbe");
  X86Context& ctx = harness_->Context();
  ctx.ebx = 0x600D;
  r = Call(1, {kPath, 0x1234});
  EXPECT_EQ(g_launchCalls, 1);
  EXPECT_EQ(r.eax, 0x1FA6u) << "the routine's result";
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(g_launchContext.ebx, 0x600Du) << "the register file is handed on unchanged";
  // The routine finds the stack just as the caller left it: return address, path, second argument.
  // An extra frame pushed by the hook would shift all three.
  EXPECT_EQ(kernel::ReadU32(g_launchContext.esp), fixtures::HookHarness::kReturnAddress);
  EXPECT_EQ(kernel::ReadU32(g_launchContext.esp + 4), kPath);
  EXPECT_EQ(kernel::ReadU32(g_launchContext.esp + 8), 0x1234u);
}

}  // namespace
