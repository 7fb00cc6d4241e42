// I/O completion ports through their exports, and the completion-routine
// dispatcher.
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/Handles.h"
#include "kernel/IoCompletion.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::CallExport;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// OBJECT_ATTRIBUTES naming an object.
uint32_t Attributes(const std::string& name) {
  // Builds three linked guest blocks: the text, an 8-byte counted string (length, maximum,
  // pointer) and the 12-byte attributes, whose word at offset 4 points to the string. "PortName"
  // gives length 8 and maximum 9.
  uint32_t text = Block(uint32_t(name.size()) + 1);
  WriteGuest(text, name.data(), name.size());
  uint32_t string = Block(8);
  WriteU16(string, uint16_t(name.size()));
  WriteU16(string + 2, uint16_t(name.size() + 1));
  WriteU32(string + 4, text);
  uint32_t attributes = Block(12);
  WriteU32(attributes + 4, string);
  return attributes;
}

TEST_F(KernelObjects, CreateIoCompletionHeaderAndNames) {
  uint32_t out = Block(4);
  EXPECT_EQ(CallExport(ctx, 191, {0, 0, 0, 0}).eax, status::InvalidParameter);
  auto r = CallExport(ctx, 191, {out, 0, 0, 0});
  EXPECT_EQ(r.eax, 0u);
  // Four arguments of 4 bytes plus the return address.
  EXPECT_EQ(r.popped, 20u);
  ObjectPtr port = LookupHandle(ReadU32(out));
  ASSERT_NE(port, nullptr);
  uint32_t header = port->guestHeader.load();
  EXPECT_EQ(ReadU8(header), 4u);
  EXPECT_EQ(ReadU8(header + 2), 10u);
  EXPECT_EQ(ReadU32(header + 12), kBindMarker);
  // Both links of the list head at offset 16 point to the head itself, which is how an empty
  // circular list looks.
  EXPECT_EQ(ReadU32(header + 16), header + 16);
  EXPECT_EQ(ReadU32(header + 20), header + 16);
  // The last argument was 0, yet the header holds 1.
  EXPECT_EQ(ReadU32(header + 28), 1u);

  uint32_t named = Attributes("PortName"), a = Block(4), b = Block(4);
  EXPECT_EQ(CallExport(ctx, 191, {a, 0, named, 3}).eax, 0u);
  // A taken name is reported through the status, but a handle is still written, and it leads to
  // the same object as the first one.
  EXPECT_EQ(CallExport(ctx, 191, {b, 0, named, 3}).eax, status::ObjectNameExists);
  EXPECT_EQ(LookupHandle(ReadU32(a)), LookupHandle(ReadU32(b)));
  uint32_t eventName = Attributes("NotAPort"), c = Block(4);
  // Events and ports share one set of names, so asking for a port under an event's name finds the
  // event and fails on its type.
  EXPECT_EQ(CallExport(ctx, 189, {c, eventName, 0, 0}).eax, 0u);
  uint32_t d = Block(4);
  EXPECT_EQ(CallExport(ctx, 191, {d, 0, eventName, 0}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(ReadU32(d), 0u) << "nothing written";
}

TEST_F(KernelObjects, PacketsComeOutInPostingOrderWithTheCountMirrored) {
  uint32_t out = Block(4);
  CallExport(ctx, 191, {out, 0, 0, 0});
  uint32_t port = ReadU32(out);
  uint32_t header = LookupHandle(port)->guestHeader.load();
  for (uint32_t i = 1; i <= 3; ++i) {
    // Each packet carries values derived from i, so a swapped field or order shows up. For i = 2
    // they are key 2, context 20, status 0x102 and information 1024.
    EXPECT_EQ(CallExport(ctx, 227, {port, i, 10 * i, 0x100 + i, 512 * i}).eax, 0u);
  }
  // The header word at offset 4 mirrors the number of queued packets: it rises with each post and
  // falls with each removal.
  EXPECT_EQ(ReadU32(header + 4), 3u);
  // The block named zero is passed as a timeout of 0, which makes removal from an empty port
  // return Timeout at once instead of waiting.
  uint32_t key = Block(4), context = Block(4), block = Block(8), zero = Block(8);
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(CallExport(ctx, 223, {port, key, context, block, zero}).eax, 0u);
    EXPECT_EQ(ReadU32(key), i);
    EXPECT_EQ(ReadU32(context), 10 * i);
    EXPECT_EQ(ReadU32(block), 0x100 + i);
    EXPECT_EQ(ReadU32(block + 4), 512 * i);
    EXPECT_EQ(ReadU32(header + 4), 3 - i);
  }
  EXPECT_EQ(CallExport(ctx, 223, {port, key, context, block, zero}).eax, status::Timeout);
  // A packet is queued first because the next call passes a null timeout and would wait forever on
  // an empty port.
  CallExport(ctx, 227, {port, 9, 9, 9, 9});
  EXPECT_EQ(CallExport(ctx, 223, {port, 0, 0, 0, 0}).eax, 0u) << "no out pointers still removes";
  EXPECT_EQ(ReadU32(header + 4), 0u);
  uint32_t eventOut = Block(4);
  CallExport(ctx, 189, {eventOut, 0, 0, 0});
  EXPECT_EQ(CallExport(ctx, 227, {ReadU32(eventOut), 1, 1, 1, 1}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(CallExport(ctx, 223, {0xABCD0, 0, 0, 0, 0}).eax, status::InvalidHandle);
}

TEST_F(KernelObjects, RemoveWithoutTimeoutWaitsForAPacket) {
  auto port = CreateIoCompletion(0);
  uint32_t handle = InsertHandle(port);
  std::atomic<uint32_t> key{0};
  auto t = StartGuest([&](X86Context& g) -> uint32_t {
    uint32_t k = Block(4);
    EXPECT_EQ(CallExport(g, 223, {handle, k, 0, 0, 0}).eax, 0u);
    key = ReadU32(k);
    return 0;
  });
  // Gives the guest thread time to reach its wait. A slow start cannot fail the check below, since
  // key stays 0 until a packet arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(key.load(), 0u);
  CompleteIo(port, 42, 0, 0, 0);
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(key.load(), 42u);
  ObjectPtr notPort = MakeEvent(true, false);
  // Completing I/O on an event or on null must be ignored: no crash, and the event stays
  // unsignaled.
  CompleteIo(notPort, 1, 1, 1, 1);
  CompleteIo(nullptr, 1, 1, 1, 1);
  EXPECT_EQ(notPort->signalState, 0);
}

// The host callback captures nothing, so it leaves its arguments in these globals for the test to
// inspect.
std::mutex gRoutineMutex;
std::vector<std::array<uint32_t, 3>> gRoutineCalls;

TEST_F(KernelObjects, UserIoApcDispatcherTranslatesTheStatus) {
  auto routine = guest::HostCallbackAddress([](X86Context& c, uint8_t*) {
    std::lock_guard lock(gRoutineMutex);
    // The word at esp is the return address, so the three arguments start at esp + 4.
    gRoutineCalls.push_back({ReadU32(c.esp + 4), ReadU32(c.esp + 8), ReadU32(c.esp + 12)});
  });
  // The first two fields are written to the status block, the last two are what the routine must
  // receive. Status 0 and 0x103 pass the byte count through with error 0; the statuses starting
  // with 0x8 or 0xC become an error number with 0 bytes.
  struct Case {
    uint32_t status, information, error, bytes;
  } cases[] = {{0, 512, 0, 512},           {0xC0000011, 7, 38, 0},  {0xC0000024, 7, 317, 0},
               {0x80000006, 7, 18, 0},     {0x103, 9, 0, 9},       {0xC000009D, 1, 1167, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    uint32_t block = Block(8);
    WriteU32(block, c.status);
    WriteU32(block + 4, c.information);
    gRoutineCalls.clear();
    auto r = CallExport(ctx, 232, {routine, block, 0});
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.popped, 16u);
    ASSERT_EQ(gRoutineCalls.size(), 1u);
    EXPECT_EQ(gRoutineCalls[0][0], c.error);
    EXPECT_EQ(gRoutineCalls[0][1], c.bytes);
    EXPECT_EQ(gRoutineCalls[0][2], block);
  }
  gRoutineCalls.clear();
  // Without a routine or without a status block there is nothing to call, so neither call may
  // record anything.
  CallExport(ctx, 232, {0, Block(8), 0});
  CallExport(ctx, 232, {routine, 0, 0});
  EXPECT_TRUE(gRoutineCalls.empty());
}

}  // namespace
