/*
 * Implements the title's network start-up, key, address and DNS hooks on top of the shared socket
 * engine. Each handler reads its arguments with Arg, checks the guest memory it needs, and ends in
 * Finish with its argument count and the value for eax. XNetXnAddrToInAddr files the caller's
 * XNADDR under the IPv4 address it returns, and XNetInAddrToXnAddr looks that address up to give
 * the same record back. SocketMutex guards this map and the registered key id, while the random
 * generator has a lock of its own.
 */
#include "net/XNetHooks.h"

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/Handles.h"
#include "kernel/HookTable.h"
#include "net/HookFrame.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

namespace wsa = platform::wsa;

constexpr uint32_t kTitleXnAddrFlags = 6;
constexpr uint32_t kLinkStatus = 0x0B;
constexpr size_t kDnsNameLimit = 256;

using XnAddr = std::array<uint8_t, kXnAddrSize>;

// Under SocketMutex.
std::unordered_map<uint32_t, XnAddr>& AddressMap() {
  static std::unordered_map<uint32_t, XnAddr> map;
  return map;
}
// Guarded by SocketMutex like the map; XNetRegisterKey sets it and XNetInAddrToXnAddr hands it
// out.
std::array<uint8_t, 8> g_registeredKeyId{};

std::mutex& RandomMutex() {
  static std::mutex m;
  return m;
}

// Fallback for an address that is not in the map: only the first four bytes are filled, so the
// Ethernet bytes at +10 stay zero.
XnAddr BareXnAddr(uint32_t address) {
  XnAddr x{};
  std::memcpy(x.data(), &address, 4);
  return x;
}

}  // namespace

void MakeLocalXnAddr(uint8_t out[kXnAddrSize]) {
  std::memset(out, 0, kXnAddrSize);
  const uint32_t a = LocalAddress();
  std::memcpy(out, &a, 4);
  // On a little-endian host an address stored as bytes 11 22 33 44 reads as 0x44332211, so the
  // shifts give 22 33 44 and the result is 00 50 F2 22 33 44.
  const uint8_t mac[6] = {0x00, 0x50, 0xF2, uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
  std::memcpy(out + 10, mac, sizeof mac);
}

bool RandomBytes(uint32_t address, uint32_t count) {
  // The whole range is checked before the first write, so false means that no guest byte changed.
  uint8_t* span = kernel::GuestSpan(address, count);
  if (!span) return false;
  // The generator is shared by all guest threads and std::mt19937 does no locking itself.
  std::lock_guard lock(RandomMutex());
  static std::mt19937 generator{std::random_device{}()};
  for (uint32_t i = 0; i < count; ++i) span[i] = uint8_t(generator());
  return true;
}

bool ReadWsaBufs(uint32_t array, uint32_t count, std::vector<GuestBuffer>& out) {
  out.clear();
  // Refused before the array is touched, which bounds the walk to 1024 entries of 8 bytes. A count
  // of 0 succeeds with an empty list.
  if (count > kMaxWsaBuffers) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t pair[2];
    if (!kernel::ReadGuest(array + 8 * i, pair, sizeof pair)) return false;
    if (!kernel::GuestSpan(pair[1], pair[0])) return false;
    // The guest pair holds the length first, while GuestBuffer takes the address first. After a
    // failure, out still holds the entries before the bad one, so callers must go by the result.
    out.push_back(GuestBuffer{pair[1], pair[0]});
  }
  return true;
}

void ResetAddressMapForTests() {
  std::lock_guard lock(SocketMutex());
  AddressMap().clear();
  g_registeredKeyId = {};
}

void XNetStartup(X86Context& ctx, uint8_t*) {
  // WSAStartup and XNetGetTitleXnAddr call Initialize too, so it has to tolerate repeated calls in
  // whatever order the title makes them.
  Initialize();
  Finish(ctx, 1, 0);
}

void WSAStartup(X86Context& ctx, uint8_t*) {
  Initialize();
  const uint32_t data = Arg(ctx, 1);
  if (data != 0) {
    // Clearing the full record also proves its range, so the two version writes below need no
    // check of their own.
    if (!kernel::FillGuest(data, 0, kWsaDataSize)) return Finish(ctx, 2, wsa::kFault);
    // Version 2.2 goes into both version fields, whatever version the title asked for in argument
    // 0.
    kernel::WriteU16(data, 0x0202);
    kernel::WriteU16(data + 2, 0x0202);
  }
  Finish(ctx, 2, 0);
}

void XNetGetEthernetLinkStatus(X86Context& ctx, uint8_t*) { Finish(ctx, 0, kLinkStatus); }
void XOnlineStartup(X86Context& ctx, uint8_t*) { Finish(ctx, 1, 0); }
void XOnlineCleanup(X86Context& ctx, uint8_t*) { Finish(ctx, 0, 0); }
void XNetUnregisterKey(X86Context& ctx, uint8_t*) { Finish(ctx, 1, 0); }

void XNetRandom(X86Context& ctx, uint8_t*) {
  Finish(ctx, 2, RandomBytes(Arg(ctx, 0), Arg(ctx, 1)) ? 0 : wsa::kFault);
}

void XNetCreateKey(X86Context& ctx, uint8_t*) {
  const uint32_t keyId = Arg(ctx, 0), key = Arg(ctx, 1);
  // Both outputs are checked before either is filled, so a fault leaves both unchanged and the
  // RandomBytes results below need no test.
  if (!kernel::GuestSpan(keyId, 8) || !kernel::GuestSpan(key, 16)) return Finish(ctx, 2, wsa::kFault);
  RandomBytes(keyId, 8);
  RandomBytes(key, 16);
  // Clears the top four bits of the first id byte, for example 0xB7 becomes 0x07. This has to
  // follow the random fill, which would overwrite it.
  kernel::WriteU8(keyId, kernel::ReadU8(keyId) & 0x0F);
  Finish(ctx, 2, 0);
}

void XNetRegisterKey(X86Context& ctx, uint8_t*) {
  std::array<uint8_t, 8> id;
  // Read into a local first, so a bad pointer leaves the earlier id registered.
  if (!kernel::ReadGuest(Arg(ctx, 0), id.data(), id.size())) return Finish(ctx, 2, wsa::kFault);
  std::lock_guard lock(SocketMutex());
  g_registeredKeyId = id;
  Finish(ctx, 2, 0);
}

void XNetGetTitleXnAddr(X86Context& ctx, uint8_t*) {
  Initialize();
  uint8_t local[kXnAddrSize];
  MakeLocalXnAddr(local);
  kernel::WriteGuest(Arg(ctx, 0), local, sizeof local);
  Finish(ctx, 1, kTitleXnAddrFlags);
}

void XNetXnAddrToInAddr(X86Context& ctx, uint8_t*) {
  const uint32_t out = Arg(ctx, 2);
  XnAddr given;
  // Input and output are both checked here, so a fault leaves the map untouched.
  if (!kernel::ReadGuest(Arg(ctx, 0), given.data(), given.size()) || !kernel::GuestSpan(out, 4))
    return Finish(ctx, 3, wsa::kFault);
  uint32_t a;
  std::memcpy(&a, given.data(), 4);
  if (a == 0) return Finish(ctx, 3, wsa::kInvalid);
  // Another machine's private address is unreachable across the internet:
  // the join host or the last public peer stands in for it.
  if (a != LocalAddress() && IsPrivateAddress(a) && LoopbackInstance() == 0) {
    const uint32_t join = ResolveJoinHost();
    // A public join host wins, then the last peer if there is one; with neither, the private
    // address is kept.
    const uint32_t peer = LastPeer();
    if (join != 0 && !IsPrivateAddress(join)) a = join;
    else if (peer != 0) a = peer;
  }
  {
    // Locked only now, so the join host is resolved without SocketMutex held.
    std::lock_guard lock(SocketMutex());
    // The key is the address after any substitution, because that is the one the title will pass
    // back. A second XNADDR that ends up at the same address replaces the first.
    AddressMap()[a] = given;
  }
  kernel::WriteU32(out, a);
  Finish(ctx, 3, 0);
}

void XNetInAddrToXnAddr(X86Context& ctx, uint8_t*) {
  const uint32_t a = Arg(ctx, 0), out = Arg(ctx, 1), keyId = Arg(ctx, 2);
  std::lock_guard lock(SocketMutex());
  XnAddr x;
  // Tested before the map, so the local address gives the local record even if an XNADDR was filed
  // under it.
  if (a == 0 || a == LocalAddress()) {
    MakeLocalXnAddr(x.data());
  } else {
    auto it = AddressMap().find(a);
    x = it != AddressMap().end() ? it->second : BareXnAddr(a);
  }
  // Both outputs are optional and a null pointer skips one. The address is written first, so it
  // may already be stored when the key id write faults.
  if (out != 0 && !kernel::WriteGuest(out, x.data(), x.size())) return Finish(ctx, 3, wsa::kFault);
  if (keyId != 0 && !kernel::WriteGuest(keyId, g_registeredKeyId.data(), g_registeredKeyId.size()))
    return Finish(ctx, 3, wsa::kFault);
  Finish(ctx, 3, 0);
}

void XNetDnsLookup(X86Context& ctx, uint8_t*) {
  const uint32_t nameAddress = Arg(ctx, 0), event = Arg(ctx, 1), out = Arg(ctx, 2);
  // Checked before the allocation, so a bad pointer cannot leave behind a record the title never
  // learns of.
  if (!kernel::GuestSpan(out, 4)) return Finish(ctx, 3, wsa::kFault);
  const std::string name = kernel::ReadGuestCString(nameAddress, kDnsNameLimit);
  // The title owns this record until it passes it to XNetDnsRelease. A failed lookup gets one as
  // well, with a count of 0.
  const uint32_t record = kernel::AllocateSystemMemory(kXnDnsSize, 16);
  if (record == 0) return Finish(ctx, 3, wsa::kNoBuffers);
  std::vector<uint32_t> found;
  // Synchronous on the title's thread: the record is complete when the call
  // returns, and the event is set for titles that wait on it anyway.
  if (name.empty() || !Resolve(name, found)) found.clear();
  // Eight addresses of 4 bytes after the 8-byte header fill the 40-byte record exactly, so 12
  // results are cut to 8.
  const uint32_t count = uint32_t(std::min<size_t>(found.size(), kMaxDnsAddresses));
  // The hook itself returns 0 even when the name is not found; only this status word tells the
  // title.
  kernel::WriteU32(record, count != 0 ? 0 : uint32_t(wsa::kHostNotFound));
  kernel::WriteU32(record + 4, count);
  if (count != 0) kernel::WriteGuest(record + 8, found.data(), 4ull * count);
  kernel::WriteU32(out, record);
  app::LogPrint(1, "xnet: dns %s -> %u addresses", name.c_str(), count);
  if (event != 0) {
    kernel::ObjectPtr object = kernel::LookupHandle(event);
    // Set after the record and its pointer are written, so a waiter finds both ready. A handle of
    // another type is ignored.
    if (object && object->type == kernel::ObjectType::Event) object->SetEvent();
  }
  Finish(ctx, 3, 0);
}

void XNetDnsRelease(X86Context& ctx, uint8_t*) {
  if (const uint32_t record = Arg(ctx, 0)) kernel::FreeSystemMemory(record);
  Finish(ctx, 1, 0);
}

namespace {
// The slot numbers must agree with those listed beside the declarations in the header.
const guest::HookInstaller kInstallers[] = {
    {275, "xnet::WSAStartup", &WSAStartup},
    {276, "xnet::XNetCreateKey", &XNetCreateKey},
    {277, "xnet::XNetDnsLookup", &XNetDnsLookup},
    {278, "xnet::XNetDnsRelease", &XNetDnsRelease},
    {279, "xnet::XNetGetEthernetLinkStatus", &XNetGetEthernetLinkStatus},
    {280, "xnet::XNetGetTitleXnAddr", &XNetGetTitleXnAddr},
    {281, "xnet::XNetInAddrToXnAddr", &XNetInAddrToXnAddr},
    {282, "xnet::XNetRandom", &XNetRandom},
    {283, "xnet::XNetRegisterKey", &XNetRegisterKey},
    {284, "xnet::XNetStartup", &XNetStartup},
    {285, "xnet::XNetUnregisterKey", &XNetUnregisterKey},
    {286, "xnet::XNetXnAddrToInAddr", &XNetXnAddrToInAddr},
    {287, "xnet::XOnlineCleanup", &XOnlineCleanup},
    {288, "xnet::XOnlineStartup", &XOnlineStartup},
};
}  // namespace

}  // namespace xnet
