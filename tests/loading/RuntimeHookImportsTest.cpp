// The runtime's hooks in slots 213-215 reach the title's own functions through
// a loaded module's guest imports; the module's function table (as the test
// kit's) does not list their pseudo-addresses.
#include <gtest/gtest.h>

#include <string>

#include "app/loading/GuestModule.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestHooks.h"
#include "kernel/GuestMemory.h"

namespace {

TEST(RuntimeHookImports, HooksRunTheModulesOwnFunctions) {
  ASSERT_TRUE(app::LoadGuestModule(std::string(KIT_DIR) + "/modules/ok.so", true));
  for (const guest::TranslatedFunction* f = guest::KeptBinding().functions; f->function; ++f)
    ASSERT_LT(f->address, guest::kPseudoAddressBase) << "the kit lists no pseudo-address";
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  ASSERT_TRUE(kernel::CommitGuestPages(0x000E0000, 0x10000));
  const struct {
    const char* name;
    guest::HostFunction hook;
    uint32_t argument;
    uint32_t ran;  // the kit's imports leave their own address in eax
  } cases[] = {
      {"register with a null address", guest::RegisterGuestAddress, 0, 0xFFFF0000},
      {"raise field with a null record", guest::RaiseFieldThenCall, 0, 0xFFFF0001},
      {"unregister an address the host never kept", guest::UnregisterGuestAddress, 0x1234, 0xFFFF0002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X86Context ctx;
    ctx.esp = 0x000EFF00;
    ASSERT_TRUE(kernel::WriteU32(ctx.esp, 0x11000));  // return address
    ASSERT_TRUE(kernel::WriteU32(ctx.esp + 4, c.argument));
    ctx.ebx = 0x5150;
    c.hook(ctx, GuestMemoryBase);
    EXPECT_EQ(ctx.eax, c.ran);
    EXPECT_EQ(ctx.edx, uint32_t(reinterpret_cast<uintptr_t>(GuestMemoryBase)));
    EXPECT_EQ(ctx.esp, 0x000EFF00u) << "the register file reached the module unchanged";
    EXPECT_EQ(ctx.ebx, 0x5150u);
  }
}

}  // namespace
