// Options whose value is passed on as raw bytes, set with an empty value, run
// with the option translation built under UndefinedBehaviorSanitizer: an empty
// value has no bytes to copy and must not be treated as a buffer.
#include "tests/net/NetTestSupport.h"

namespace nettest {
namespace {

class EmptyOptionValue : public NetTest {};

TEST_F(EmptyOptionValue, RawByteOptionsTakeAnEmptyValue) {
  constexpr uint32_t kIpLevel = 0;
  constexpr uint32_t kIpOptions = 1, kIpMulticastInterface = 9, kIpAddMembership = 12;
  const uint32_t h = NewSocket(kDatagram);
  struct Row {
    uint32_t option;
    uint32_t eax;
    int32_t error;
  };
  // An empty IP options list clears the options; a group join or an
  // interface needs an address, so the host refuses an empty one.
  const Row rows[] = {
      {kIpOptions, 0, 0},
      {kIpMulticastInterface, kSocketError, 10022},
      {kIpAddMembership, kSocketError, 10022},
  };
  const uint32_t value = guest.Alloc(16);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    for (uint32_t pointer : {0u, value}) {
      EXPECT_EQ(Call(kSetSockOpt, {h, kIpLevel, r.option, pointer, 0}).eax, r.eax);
      if (r.error != 0) { EXPECT_EQ(LastError(), r.error); }
    }
  }
  // The cleared options read back as an empty list.
  const uint32_t length = guest.Alloc(4);
  kernel::WriteU32(length, 16);
  EXPECT_EQ(Call(kGetSockOpt, {h, kIpLevel, kIpOptions, value, length}).eax, 0u);
  EXPECT_EQ(guest.U32(length), 0u);
}

}  // namespace
}  // namespace nettest
