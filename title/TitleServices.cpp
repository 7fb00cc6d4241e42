#include "title/TitleServices.h"

#include <cstring>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "title/DisplayMenu.h"
#include "title/GuestAccess.h"

namespace title {

void InitGuestAfterBind() {
  // The routines are called as from nowhere, with every register 0, except
  // that esp points at a real guest stack: a push from esp 0 would land at the
  // top of the 4 GB space.
  constexpr uint32_t kStackSize = 0x10000;
  const uint32_t stack = kernel::AllocateSystemMemory(kStackSize, 16);
  if (stack == 0) {
    app::LogPrint(3, "title: no guest stack for the start-up routines; they were not run");
    return;
  }
  X86Context ctx;
  std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);  // every byte, the x87 and SSE defaults included
  for (const uint32_t routine : kStartUpRoutines) {
    ctx.esp = stack + kStackSize - 16;
    CallReplaced(ctx, GuestMemoryBase, routine);
  }
  kernel::FreeSystemMemory(stack);
}
void FillProfileHooks(app::TitleProfile& profile) {
  profile.settings_loaded = &LoadTitleSettings;
  profile.settings_saving = &SaveTitleSettings;
  profile.pad_filter = &FilterPadAndDriveMenus;
  profile.after_image_load = &InitGuestAfterBind;
  profile.overlay = &DrawDebugGraphicsOverlay;
  profile.present = &DisplayMenuPresentStep;
}

}  // namespace title
