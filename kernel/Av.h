#pragma once
// The video encoder answers and the saved display address that a relaunch
// hands from one process to the next.
#include <cstdint>

namespace kernel {

constexpr uint32_t kTvEncoderVideoModeOption = 6;

// What AvSendTVEncoderOption writes to its result for an option.
uint32_t TvEncoderOptionValue(uint32_t option, bool widescreen);

// The guest address of the displayed frame kept across a relaunch; 0 when
// none. Any thread.
uint32_t SavedDisplayAddress();
void SetSavedDisplayAddress(uint32_t address);

}  // namespace kernel
