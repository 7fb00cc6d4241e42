#pragma once
// The probe correction: after the title's movement routine runs for the
// player on the ground, a ray probe under the player may refine the ground
// normal, and a player moving downhill on walkable ground gets the vertical
// velocity that keeps it on the surface instead of leaving it.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

inline constexpr uint32_t kProbeCallSite = 0x7D0EE;      // the player's movement call
inline constexpr uint32_t kMainRecordPointer = 0x32DCFC;  // u32: the main record
inline constexpr uint32_t kCollisionHolder = 0x322FF8;    // u32: object holding the world at +0x6C
inline constexpr uint32_t kProbeReturn = 0x1A760;

// Hook-table entry: 0xF41D0, then the slope correction for the player.
void ProbeCorrectionHook(X86Context& ctx, uint8_t* mem);

}  // namespace title
