// Start-up, the XNet address functions, keys, random bytes and DNS.
#include "tests/net/NetTestSupport.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tests/fixtures/HostNames.h"

namespace nettest {
namespace {

// Checks the network hooks by calling them on guest memory and comparing both the eax result and
// the bytes written back. Output buffers are often filled with a pattern first, so that an
// untouched byte shows. The address tests go both ways: an address record becomes an IPv4 address,
// and that address is then turned back into the record. What they expect depends on state kept
// between calls, namely the address mode, the join host, the learned peers and the address map, so
// each table row sets that state before its first call.
class XNetHooks : public NetTest {
 protected:
  uint32_t XnAddrOf(uint32_t address, uint8_t marker) {
    std::array<uint8_t, 36> x{};
    std::memcpy(x.data(), &address, 4);
    // With marker 0x40, byte 4 is 0x44 and byte 35 is 0x63. The bytes all differ, so a shifted or
    // dropped byte shows when the record is read back.
    for (size_t i = 4; i < x.size(); ++i) x[i] = uint8_t(marker + i);
    return guest.Put(x.data(), 36);
  }
};

TEST_F(XNetHooks, TitleXnAddrNamesTheInstance) {
  const uint32_t out = guest.Alloc(36);
  kernel::FillGuest(out, 0xAA, 36);
  EXPECT_EQ(Call(kXNetGetTitleXnAddr, {out}).eax, 6u);
  std::vector<uint8_t> expected(36, 0);
  const uint8_t head[16] = {127, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0xF2, 0x00, 0x00, 0x02};
  std::memcpy(expected.data(), head, sizeof head);
  EXPECT_EQ(guest.Get(out, 36), expected);
}

TEST_F(XNetHooks, StartupRecordsAndTrivialCalls) {
  const uint32_t data = guest.Alloc(400);
  kernel::FillGuest(data, 0xAA, 400);
  EXPECT_EQ(Call(kWSAStartup, {0x0101, data}).eax, 0u);
  std::vector<uint8_t> expected(400, 0);
  // The first two 16-bit words both read 0x0202, version 2.2, although the call asks for 0x0101.
  // The remaining 396 bytes must be cleared.
  expected[0] = expected[2] = 0x02;
  expected[1] = expected[3] = 0x02;
  EXPECT_EQ(guest.Get(data, 400), expected);
  EXPECT_EQ(Call(kXNetGetEthernetLinkStatus, {}).eax, 11u);
  EXPECT_EQ(Call(kXNetStartup, {0}).eax, 0u);
  EXPECT_EQ(Call(kXOnlineStartup, {0}).eax, 0u);
  EXPECT_EQ(Call(kXOnlineCleanup, {}).eax, 0u);
}

TEST_F(XNetHooks, XnAddrToInAddrMapsAndRemembersAddresses) {
  struct Row {
    const char* name;
    uint32_t instance, local;  // address mode
    std::string join;
    uint32_t lastPeer;  // learned before the call; 0 = none
    uint32_t given;
    uint32_t result;
    uint32_t mapped;
  };
  const uint32_t lan = Ip(203, 0, 113, 1);
  const Row rows[] = {
      {"zero address", 2, Ip(127, 0, 0, 2), "", 0, 0, 10022, 0},
      {"instance keeps loopback", 2, Ip(127, 0, 0, 2), "203.0.113.5", 0, Ip(127, 0, 0, 3), 0, Ip(127, 0, 0, 3)},
      {"instance keeps private", 2, Ip(127, 0, 0, 2), "203.0.113.5", 0, Ip(192, 168, 0, 10), 0, Ip(192, 168, 0, 10)},
      {"public join host", 0, lan, "203.0.113.5", 0, Ip(192, 168, 0, 10), 0, Ip(203, 0, 113, 5)},
      {"private join host, last peer", 0, lan, "10.1.1.1", Ip(203, 0, 113, 9), Ip(192, 168, 0, 10), 0, Ip(203, 0, 113, 9)},
      {"no join host, no peer", 0, lan, "", 0, Ip(192, 168, 0, 10), 0, Ip(192, 168, 0, 10)},
      {"own address", 0, Ip(192, 168, 0, 10), "203.0.113.5", 0, Ip(192, 168, 0, 10), 0, Ip(192, 168, 0, 10)},
      {"public address", 0, lan, "203.0.113.5", 0, Ip(198, 51, 100, 4), 0, Ip(198, 51, 100, 4)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    xnet::ResetPeersForTests();
    xnet::ResetAddressMapForTests();
    xnet::SetAddressModeForTests(r.instance, r.local);
    app::GetSettings().join_ip = r.join;
    if (r.lastPeer) xnet::LearnPeerForTests(0, platform::MakeSockAddr(r.lastPeer, Port(1)));
    const uint32_t given = XnAddrOf(r.given, 0x40), out = guest.Alloc(4);
    // A refused call must leave the output word alone, so the zero address row expects this
    // pattern to survive.
    kernel::WriteU32(out, 0xEEEEEEEE);
    EXPECT_EQ(Call(kXNetXnAddrToInAddr, {given, 0, out}).eax, r.result);
    if (r.result != 0) {
      EXPECT_EQ(guest.U32(out), 0xEEEEEEEEu);
      continue;
    }
    EXPECT_EQ(guest.U32(out), r.mapped);
    // The reverse call gives back what the title passed in.
    const uint32_t back = guest.Alloc(36);
    EXPECT_EQ(Call(kXNetInAddrToXnAddr, {r.mapped, back, 0}).eax, 0u);
    // The local address is left out because it yields the title's own record, not the one passed
    // in. That is the case in the "own address" row, where both are 192.168.0.10.
    if (r.mapped != r.local) { EXPECT_EQ(guest.Get(back, 36), guest.Get(given, 36)); }
  }
}

TEST_F(XNetHooks, InAddrToXnAddrOfUnknownLocalAndZeroAddresses) {
  const uint32_t out = guest.Alloc(36), keyOut = guest.Alloc(8);
  EXPECT_EQ(Call(kXNetInAddrToXnAddr, {Ip(127, 0, 0, 5), out, keyOut}).eax, 0u);
  std::vector<uint8_t> bare(36, 0);
  bare[0] = 127;
  bare[3] = 5;
  EXPECT_EQ(guest.Get(out, 36), bare);
  EXPECT_EQ(guest.Get(keyOut, 8), std::vector<uint8_t>(8, 0));
  const uint32_t local = guest.Alloc(36);
  Call(kXNetGetTitleXnAddr, {local});
  // Zero and the instance's own address both stand for the local machine.
  for (uint32_t a : {0u, Ip(127, 0, 0, 2)}) {
    EXPECT_EQ(Call(kXNetInAddrToXnAddr, {a, out, 0}).eax, 0u);
    EXPECT_EQ(guest.Get(out, 36), guest.Get(local, 36));
  }
  // The registered key id is handed out with every address.
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Call(kXNetRegisterKey, {guest.Put(id, 8), guest.Alloc(16)}).eax, 0u);
  // The record pointer may be 0 when only the key id is wanted, just as the calls above pass 0 for
  // the key id.
  EXPECT_EQ(Call(kXNetInAddrToXnAddr, {Ip(127, 0, 0, 5), 0, keyOut}).eax, 0u);
  EXPECT_EQ(guest.Get(keyOut, 8), std::vector<uint8_t>(id, id + 8));
  EXPECT_EQ(Call(kXNetUnregisterKey, {guest.Alloc(8)}).eax, 0u);
}

TEST_F(XNetHooks, KeysAndRandomBytes) {
  const uint32_t id = guest.Alloc(8), key = guest.Alloc(16);
  int differentKeys = 0;
  std::vector<uint8_t> previous;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Call(kXNetCreateKey, {id, key}).eax, 0u);
    // The top four bits of the id's first byte must be clear.
    ASSERT_LT(kernel::ReadU8(id), 16u);
    const std::vector<uint8_t> now = guest.Get(key, 16);
    // Each key is compared with the one before it. The first meets an empty vector and counts as
    // different, so 1000 rounds give at most 1000, and the bound below tolerates one repeat.
    differentKeys += now != previous;
    previous = now;
  }
  EXPECT_GE(differentKeys, 999);
  const uint32_t buffer = guest.Alloc(256);
  EXPECT_EQ(Call(kXNetRandom, {buffer, 256}).eax, 0u);
  const std::vector<uint8_t> bytes = guest.Get(buffer, 256);
  EXPECT_NE(bytes, std::vector<uint8_t>(256, 0));
  // An output address outside usable guest memory gives 10014, the Winsock code for a bad address,
  // instead of a crash.
  EXPECT_EQ(Call(kXNetRandom, {0x7F000000, 16}).eax, 10014u);
}

// Returns ten addresses, two more than a record holds, so the lookup has to cut the list to 8. For
// other names false means "not found".
bool TenAddresses(const std::string& name, std::vector<uint32_t>& out) {
  if (name != "many.test") return false;
  out.clear();
  for (uint32_t i = 1; i <= 10; ++i) out.push_back(Ip(127, 0, 1, i));
  return true;
}

TEST_F(XNetHooks, DnsLookupFillsARecordAndSetsTheEvent) {
  struct Row {
    std::string name;
    bool seam;
    uint32_t status;
    uint32_t count;
  };
  // Without the seam a name resolves on the host: the record holds what the
  // host's own resolver gives for it (at most 8), or "not found" where the
  // host has no answer (a root without /etc/hosts).
  const std::vector<uint32_t> host = fixtures::HostIPv4Addresses("localhost");
  const uint32_t hostCount = uint32_t(std::min<size_t>(host.size(), 8));
  const Row rows[] = {{"many.test", true, 0, 8},
                      {"nowhere.test", true, 11001, 0},
                      {"localhost", false, hostCount != 0 ? 0u : 11001u, hostCount},
                      {"", true, 11001, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    xnet::SetResolver(r.seam ? &TenAddresses : nullptr);
    const uint32_t event = fixtures::GuestHarness::NewEvent(true, false);
    const uint32_t out = guest.Alloc(4);
    EXPECT_EQ(Call(kXNetDnsLookup, {guest.PutString(r.name), event, out}).eax, 0u);
    const uint32_t record = guest.U32(out);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(record % 16, 0u);
    // The record is read with no wait after the call, and the event is later tested with a zero
    // time-out, so the lookup must be complete when the hook returns.
    EXPECT_EQ(guest.U32(record), r.status);
    const uint32_t count = guest.U32(record + 4);
    ASSERT_EQ(count, r.count);
    const bool seamRows = r.seam && r.count == 8;
    // Status is at offset 0, the count at 4 and the addresses from 8 on. The eighth one, i = 7, is
    // at offset 36 and reads 127.0.1.8.
    for (uint32_t i = 0; i < count; ++i)
      EXPECT_EQ(guest.U32(record + 8 + 4 * i), seamRows ? Ip(127, 0, 1, i + 1) : host[i]) << i;
    EXPECT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 0));
    EXPECT_EQ(Call(kXNetDnsRelease, {record}).eax, 0u);
  }
  // The log gives the count after the cut, 8 and not 10.
  EXPECT_TRUE(HasLine(log, 1, "xnet: dns many.test -> 8 addresses"));
  EXPECT_TRUE(HasLine(log, 1, "xnet: dns nowhere.test -> 0 addresses"));
}

}  // namespace
}  // namespace nettest
