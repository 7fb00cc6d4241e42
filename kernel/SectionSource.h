#pragma once
// The title's XBE file bytes for the section exports. Boot hands them over
// after parsing the image; until then XeLoadSection zero-fills without copying.
// Safe to call from any thread.
#include <cstdint>
#include <memory>
#include <vector>

namespace kernel {

void SetXbeFileBytes(std::shared_ptr<const std::vector<uint8_t>> bytes);
std::shared_ptr<const std::vector<uint8_t>> XbeFileBytes();

}  // namespace kernel
