#pragma once
// Xbox ADPCM: IMA ADPCM in blocks of 36 bytes per channel holding 65 frames.
// Each channel's block starts with a 4-byte header {i16 first sample, u8 step
// index, u8 unused}; the 4-byte groups of 8 nibbles (low nibble first) follow,
// interleaved by channel.
#include <cstdint>

namespace dsound {

// Decodes one block of a `channels`-channel stream into cache, frame-major
// (frame x decoded + channel) for frames 0..64, where decoded = min(channels,
// 8). The block holds 36 x channels bytes; channels beyond the eighth are
// skipped, their bytes still count in the layout. Returns `decoded`.
unsigned DecodeAdpcmBlock(const uint8_t* block, unsigned channels, int16_t* cache);

}  // namespace dsound
