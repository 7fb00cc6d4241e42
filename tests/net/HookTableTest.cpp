// Every network slot holds its hook, pops its stdcall frame and answers a
// call on an unknown socket or a null pointer with its error, never a crash.
#include "tests/net/NetTestSupport.h"

#include <thread>

#include "kernel/HookTable.h"

namespace nettest {
namespace {

// SetUp closes every socket, so this handle names none when the rows run.
constexpr uint32_t kBad = 0xDEAD;
// The WSAGetLastError row needs this, because its answer is whatever error an earlier call left on
// the thread.
constexpr uint32_t kAny = 0x12345678;  // eax not checked

// The length of args matters as much as the values: it sets the expected pop, so a row lists every
// argument of its hook even when all are zero.
struct PopRow {
  size_t slot;
  std::vector<uint32_t> args;
  uint32_t eax;
  // Stays 0 where a hook hands back its code in eax, as kXNetCreateKey does with 10014.
  int32_t error;  // expected WSAGetLastError afterwards, 0 = not checked
};

class NetHookTable : public NetTest {};

TEST_F(NetHookTable, EverySlotPopsItsFrameAndFailsCleanly) {
  // The 10038 (WSAENOTSOCK) rows pass null pointers along with the bad handle, so they also pin
  // that the handle is checked first. kWSAGetOverlappedResult is the reverse: its null pointer
  // wins with 10014 (WSAEFAULT). kSocket gets a valid type, leaving family 99 as the reason for
  // 10047.
  const std::vector<PopRow> rows = {
      {kWSACancelOverlappedIO, {kBad}, 0, 0},
      {kWSAGetLastError, {}, kAny, 0},
      {kWSAGetOverlappedResult, {kBad, 0, 0, 0, 0}, 0, 10014},
      {kWSARecv, {kBad, 0, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kWSARecvFrom, {kBad, 0, 0, 0, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kWSASend, {kBad, 0, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kWSASendTo, {kBad, 0, 0, 0, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kWSAStartup, {0x0202, 0}, 0, 0},
      {kXNetCreateKey, {0, 0}, 10014, 0},
      {kXNetDnsLookup, {0, 0, 0}, 10014, 0},
      {kXNetDnsRelease, {0}, 0, 0},
      {kXNetGetEthernetLinkStatus, {}, 11, 0},
      {kXNetGetTitleXnAddr, {0}, 6, 0},
      {kXNetInAddrToXnAddr, {0, 0, 0}, 0, 0},
      {kXNetRandom, {0, 0}, 0, 0},
      {kXNetRegisterKey, {0, 0}, 10014, 0},
      {kXNetStartup, {0}, 0, 0},
      {kXNetUnregisterKey, {0}, 0, 0},
      {kXNetXnAddrToInAddr, {0, 0, 0}, 10014, 0},
      {kXOnlineCleanup, {}, 0, 0},
      {kXOnlineStartup, {0}, 0, 0},
      {kAccept, {kBad, 0, 0}, kSocketError, 10038},
      {kBind, {kBad, 0, 0}, kSocketError, 10038},
      {kCloseSocket, {kBad}, kSocketError, 10038},
      {kConnect, {kBad, 0, 0}, kSocketError, 10038},
      {kGetSockName, {kBad, 0, 0}, kSocketError, 10038},
      {kGetSockOpt, {kBad, 0xFFFF, 4, 0, 0}, kSocketError, 10038},
      {kIoctlSocket, {kBad, 0x8004667E, 0}, kSocketError, 10038},
      {kListen, {kBad, 5}, kSocketError, 10038},
      {kRecv, {kBad, 0, 0, 0}, kSocketError, 10038},
      {kRecvFrom, {kBad, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kSelect, {0, 0, 0, 0, 0}, kSocketError, 10022},  // no sets: nothing to wait for
      {kSend, {kBad, 0, 0, 0}, kSocketError, 10038},
      {kSendTo, {kBad, 0, 0, 0, 0, 0}, kSocketError, 10038},
      {kSetSockOpt, {kBad, 0xFFFF, 4, 0, 0}, kSocketError, 10038},
      {kShutdown, {kBad, 2}, kSocketError, 10038},
      {kSocket, {99, kDatagram, 0}, kSocketError, 10047},
  };
  // A network hook added without a row fails here. Only totals are compared, so each slot gets a
  // single row.
  size_t network = 0;
  for (size_t s = 0; s < guest::kHookCount; ++s) network += guest::HookSlotInfo(s).owner == guest::HookOwner::Network;
  EXPECT_EQ(rows.size(), network);
  for (const PopRow& row : rows) {
    SCOPED_TRACE(guest::HookSlotInfo(row.slot).name);
    EXPECT_EQ(guest::HookSlotInfo(row.slot).owner, guest::HookOwner::Network);
    EXPECT_FALSE(guest::IsPlaceholderHook(row.slot));
    // Call takes a braced list only, so the row's vector goes straight to the table entry.
    const fixtures::HookResult r = guest.CallOn(guest.Context(), guest::HookTableEntries()[row.slot], row.args);
    // The return address plus four bytes per argument: 4 for kXOnlineCleanup, 40 for the nine
    // arguments of kWSARecvFrom.
    EXPECT_EQ(r.popped, 4 + 4 * row.args.size());
    if (row.eax != kAny) { EXPECT_EQ(r.eax, row.eax); }
    if (row.error != 0) { EXPECT_EQ(LastError(), row.error); }
  }
}

TEST_F(NetHookTable, LastErrorIsPerThreadAndKeptBySuccess) {
  EXPECT_EQ(Call(kCloseSocket, {kBad}).eax, kSocketError);
  const uint32_t h = NewSocket(kDatagram);
  // Sets the error again after the successful socket call, so the close below is the success under
  // test.
  EXPECT_EQ(Call(kListen + 0, {kBad, 1}).eax, kSocketError);
  EXPECT_EQ(Call(kCloseSocket, {h}).eax, 0u);
  EXPECT_EQ(LastError(), 10038);  // a success does not clear it
  // Starts at -1 so that the 0 expected below can only come from the thread's own call, which join
  // completes before the read.
  int32_t other = -1;
  std::thread([&] {
    X86Context ctx = guest.MakeThreadContext();
    other = int32_t(fixtures::GuestHarness::CallOn(ctx, guest::HookTableEntries()[kWSAGetLastError], {}).eax);
  }).join();
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace nettest
