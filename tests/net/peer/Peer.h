#pragma once
// The network peer driver: one process standing in for one instance of the
// title, calling the real network hooks through the hook table on synthetic
// guest memory. Two of them on loopback (instances 2 and 3) run the
// two-instance scenarios; one inside a network namespace of its own runs the
// LAN group. Each check prints "ok <name>" or "FAIL <name>: <detail>"; the
// process ends with 0 only when every check passed.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/Sockets.h"
#include "tests/fixtures/GuestHarness.h"

namespace xnetpeer {

struct Options {
  std::string role;       // "a" (instance 2), "b" (instance 3) or "lan"
  uint16_t port = 0;      // host order; the scenarios use port and port + 1
  uint32_t instance = 0;
};

class Peer {
 public:
  explicit Peer(const Options& options) : options(options) {}

  // Records one check.
  void Check(bool ok, const std::string& name, const std::string& detail = std::string());
  int Failures() const { return failed_; }
  int Passes() const { return passed_; }

  uint32_t Call(size_t slot, std::initializer_list<uint32_t> args) { return guest.CallHook(slot, args).eax; }
  int32_t LastError() { return int32_t(Call(269, {})); }

  // Hook helpers. Addresses and ports are network order.
  uint32_t Socket(bool datagram);
  bool Bind(uint32_t socket, uint32_t address, uint16_t port);
  platform::SockAddr16 Name(uint32_t socket);
  uint32_t GuestAddr(uint32_t address, uint16_t port);
  int32_t SendTo(uint32_t socket, const std::string& data, uint32_t address, uint16_t port);
  // Waits up to timeoutMs (select) and receives one datagram; empty on time-out.
  std::string ReceiveFrom(uint32_t socket, int timeoutMs, platform::SockAddr16* from = nullptr);
  bool WaitReadable(uint32_t socket, int timeoutMs);

  const Options options;
  fixtures::GuestHarness guest;

 private:
  int passed_ = 0;
  int failed_ = 0;
};

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
constexpr uint16_t Net16(uint16_t p) { return uint16_t(p >> 8 | p << 8); }

// Scenario groups.
void RunInstanceScenarios(Peer& peer);
void RunLanScenarios(Peer& peer);

}  // namespace xnetpeer
