#pragma once
// A voice's four output gains for one render: source channel 0 and 1 to the
// left and right output, from its mix bins (or those of its submix voice),
// volume, headroom, and either the title's pre-calculated 3D levels or the
// listener-relative distance attenuation and pan.
#include "audio/DirectSound.h"

namespace dsound {

struct Gains {
  float l0 = 0;  // source channel 0 to the left
  float r0 = 0;
  float l1 = 0;  // source channel 1 to the left
  float r1 = 0;
};

// Caller holds StateMutex. Every gain is finite and not negative.
Gains ComputeGains(const Voice& voice);

}  // namespace dsound
