#pragma once
// The rest of the title's network library (hook slots 268-288): start-up,
// the XNet address functions that turn console addresses of peers into IPv4
// addresses and back, keys and random bytes, DNS, and the Winsock calls with
// scatter-gather buffers and overlapped completion.
//
// Every hook is stdcall: it pops 4 bytes plus 4 per argument and returns in
// eax. The WSA calls fail with -1 (FALSE for WSAGetOverlappedResult) and the
// thread's last socket error; the XNet calls return their error code.
#include <cstdint>
#include <vector>

#include "kernel/X86Context.h"
#include "net/Engine.h"

namespace xnet {

void WSACancelOverlappedIO(X86Context& ctx, uint8_t* mem);      // 268
void WSAGetLastError(X86Context& ctx, uint8_t* mem);            // 269
void WSAGetOverlappedResult(X86Context& ctx, uint8_t* mem);     // 270
void WSARecv(X86Context& ctx, uint8_t* mem);                    // 271
void WSARecvFrom(X86Context& ctx, uint8_t* mem);                // 272
void WSASend(X86Context& ctx, uint8_t* mem);                    // 273
void WSASendTo(X86Context& ctx, uint8_t* mem);                  // 274
void WSAStartup(X86Context& ctx, uint8_t* mem);                 // 275
void XNetCreateKey(X86Context& ctx, uint8_t* mem);              // 276
void XNetDnsLookup(X86Context& ctx, uint8_t* mem);              // 277
void XNetDnsRelease(X86Context& ctx, uint8_t* mem);             // 278
void XNetGetEthernetLinkStatus(X86Context& ctx, uint8_t* mem);  // 279
void XNetGetTitleXnAddr(X86Context& ctx, uint8_t* mem);         // 280
void XNetInAddrToXnAddr(X86Context& ctx, uint8_t* mem);         // 281
void XNetRandom(X86Context& ctx, uint8_t* mem);                 // 282
void XNetRegisterKey(X86Context& ctx, uint8_t* mem);            // 283
void XNetStartup(X86Context& ctx, uint8_t* mem);                // 284
void XNetUnregisterKey(X86Context& ctx, uint8_t* mem);          // 285
void XNetXnAddrToInAddr(X86Context& ctx, uint8_t* mem);         // 286
void XOnlineCleanup(X86Context& ctx, uint8_t* mem);             // 287
void XOnlineStartup(X86Context& ctx, uint8_t* mem);             // 288

// Guest record sizes.
constexpr uint32_t kXnAddrSize = 36;
constexpr uint32_t kXnDnsSize = 40;
constexpr uint32_t kWsaDataSize = 400;
constexpr uint32_t kMaxDnsAddresses = 8;
// The most WSABUF entries one call may pass.
constexpr uint32_t kMaxWsaBuffers = 1024;

// Fills guest bytes from the one generator (low 8 bits of each output);
// false for a bad range.
bool RandomBytes(uint32_t address, uint32_t count);

// The title's WSABUF array {u32 length; u32 address} as buffers; false when
// the array or any buffer is not guest memory, or count is above the cap.
bool ReadWsaBufs(uint32_t array, uint32_t count, std::vector<GuestBuffer>& out);

// The local XNADDR: LocalAddress at +0 and the Ethernet address 00 50 F2 and
// the last three address bytes at +10.
void MakeLocalXnAddr(uint8_t out[kXnAddrSize]);

// Forgets the address map and the registered key id.
void ResetAddressMapForTests();

}  // namespace xnet
