// Xbox ADPCM against an independent decoder: sox reads the same blocks wrapped
// as a WAV IMA ADPCM file (65 samples per 36-byte channel block).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "audio/Adpcm.h"
#include "tests/audio/AudioFixture.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace audiotest;

// Fills whole blocks with seeded noise, so a failure repeats with the same data, then repairs the
// headers to make them decodable. A channel's 36 bytes are a 4-byte header and 32 bytes of 4-bit
// codes: one sample from the header and 64 from the codes give 65.
std::vector<uint8_t> RandomBlocks(unsigned channels, unsigned blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size_t(36) * channels * blocks);
  for (auto& b : bytes) b = uint8_t(rng());
  for (unsigned k = 0; k < blocks; ++k) {
    for (unsigned c = 0; c < channels; ++c) {
      // The headers of all channels stand together at the start of a block. With two channels,
      // block 1 starts at byte 72 and its second header at 76. Bytes 0 and 1, the starting sample,
      // stay random.
      uint8_t* header = bytes.data() + size_t(36) * channels * k + 4 * c;
      header[2] = uint8_t(rng() % 89);  // a valid step index
      header[3] = 0;
    }
  }
  return bytes;
}

// Both helpers append the host's byte order, which matches WAV only on a little-endian machine.
void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Decodes with sox; the samples interleaved, 65 frames per block.
std::vector<int16_t> SoxDecode(const std::vector<uint8_t>& blocks, unsigned channels, const std::string& folder) {
  const uint32_t blockAlign = 36 * channels, count = uint32_t(blocks.size() / blockAlign);
  std::string fmt;
  Put16(fmt, 0x11);
  Put16(fmt, uint16_t(channels));
  Put32(fmt, 22050);
  // Average bytes per second: 22050 * 36 / 65 gives 12212 for mono, rounded down.
  Put32(fmt, 22050 * blockAlign / 65);
  Put16(fmt, uint16_t(blockAlign));
  Put16(fmt, 4);
  Put16(fmt, 2);
  Put16(fmt, 65);
  std::string wav = "RIFF";
  // The RIFF size counts all that follows it: "WAVE", then the fmt, fact and data chunks with
  // their 8-byte headers. With the 20-byte fmt, 40 mono blocks give 52 + 1440 = 1492.
  Put32(wav, uint32_t(4 + 8 + fmt.size() + 8 + 4 + 8 + blocks.size()));
  wav += "WAVEfmt ";
  Put32(wav, uint32_t(fmt.size()));
  wav += fmt + "fact";
  Put32(wav, 4);
  // The fact chunk counts frames per channel, not samples over all channels: 40 blocks give 2600
  // in mono and stereo alike.
  Put32(wav, count * 65);
  wav += "data";
  Put32(wav, uint32_t(blocks.size()));
  wav.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
  const std::string in = folder + "/in.wav", out = folder + "/out.raw";
  // The temporary stream closes at the end of this statement, so the file is complete before sox
  // reads it.
  std::ofstream(in, std::ios::binary) << wav;
  const std::string command = "sox " + fixtures::ShellQuoted(in) + " -t raw -e signed -b 16 " + fixtures::ShellQuoted(out) + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "sox must be installed (scripts/deps.sh)";
  std::ifstream raw(out, std::ios::binary);
  std::vector<int16_t> samples;
  int16_t v;
  while (raw.read(reinterpret_cast<char*>(&v), 2)) samples.push_back(v);
  return samples;
}

class Adpcm : public DirectSoundTest {};

TEST_F(Adpcm, BlocksDecodeBitExactlyAsSoxDecodesThem) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    fixtures::TempDir dir("adpcm");
    const unsigned kBlocks = 40;
    const std::vector<uint8_t> blocks = RandomBlocks(channels, kBlocks, 11 + channels);
    const std::vector<int16_t> reference = SoxDecode(blocks, channels, dir.Path());
    // Stops here if sox failed or gave too little, since the loop below indexes the reference
    // without a check.
    ASSERT_EQ(reference.size(), size_t(kBlocks) * 65 * channels);
    for (unsigned k = 0; k < kBlocks; ++k) {
      // Room for one block of 65 frames at eight channels; the samples are interleaved by channel.
      int16_t cache[65 * 8];
      ASSERT_EQ(dsound::DecodeAdpcmBlock(blocks.data() + size_t(36) * channels * k, channels, cache), channels);
      for (unsigned i = 0; i < 65 * channels; ++i)
        ASSERT_EQ(cache[i], reference[size_t(k) * 65 * channels + i]) << "block " << k << " sample " << i;
    }
  }
}

TEST_F(Adpcm, AVoiceSoundsAsThePcmOfItsDecodedFramesWithOneDecodePerBlock) {
  fixtures::TempDir dir("adpcm");
  const unsigned kBlocks = 30;
  const std::vector<uint8_t> blocks = RandomBlocks(1, kBlocks, 5);
  const std::vector<int16_t> reference = SoxDecode(blocks, 1, dir.Path());
  ASSERT_EQ(reference.size(), size_t(kBlocks) * 65);
  // Frame 64 of each block is never played: the next block's header follows.
  std::vector<int16_t> pcm;
  // Keeps 64 of each 65 samples, so the 30 blocks become 1920 frames, more than the render below
  // uses up.
  for (unsigned k = 0; k < kBlocks; ++k)
    pcm.insert(pcm.end(), reference.begin() + 65 * k, reference.begin() + 65 * k + 64);

  const uint32_t adpcm = CreateBuffer(0, uint32_t(blocks.size()), Format(0x69, 1, 22050, 36, 4));
  kernel::WriteGuest(DataOf(adpcm), blocks.data(), blocks.size());
  hooks.CallSlot(170, {adpcm, 0, 0, 0});
  const unsigned frames = 4000;  // 1,837 source frames: 28 blocks and a part
  Stereo fromAdpcm = Render(frames);
  uint64_t decodes;
  {
    // The counters are read under the state lock, and the braces release it before the later
    // calls.
    std::lock_guard lock(dsound::StateMutex());
    decodes = dsound::GetStats().adpcmDecodes;
  }
  const double played = frames * 22050.0 / 48000.0;
  // 1837.5 source frames over 64 is 28.7, cut to 28; the block still playing makes it 29. Decoding
  // per sample or per mix pass would give a larger count.
  EXPECT_EQ(decodes, uint64_t(played / 64) + 1);  // every block entered, once

  // The exact comparison needs the second render to start from the same state, with the first
  // voice gone. The decode count has to be taken before this.
  dsound::ResetStateForTests();
  PlayingMono(pcm, 22050, false);
  Stereo fromPcm = Render(frames);
  ASSERT_EQ(fromAdpcm.left.size(), fromPcm.left.size());
  for (size_t i = 0; i < fromPcm.left.size(); ++i) {
    ASSERT_EQ(fromAdpcm.left[i], fromPcm.left[i]) << i;
    ASSERT_EQ(fromAdpcm.right[i], fromPcm.right[i]) << i;
  }
}

// The cache has room for eight channels, so decoding all ten would write past its end; the return
// value tells how many were decoded.
TEST_F(Adpcm, MoreThanEightChannelsDecodeTheFirstEightInPlace) {
  const unsigned channels = 10;
  const std::vector<uint8_t> blocks = RandomBlocks(channels, 4, 3);
  int16_t cache[65 * 8];
  ASSERT_EQ(dsound::DecodeAdpcmBlock(blocks.data(), channels, cache), 8u);
  // Channel 1 of the 10-channel block decodes as the same channel of a block
  // holding only it, taken from the full layout.
  int16_t first;
  // Bytes 4 and 5 open the second channel's header and hold its starting sample, which is output
  // unchanged as frame 0. In the interleaved cache that is element 1.
  std::memcpy(&first, blocks.data() + 4, 2);
  EXPECT_EQ(cache[1], first);
  // The block size still covers all ten channels, 10 * 36 = 360 bytes, though only eight are
  // decoded.
  const uint32_t b = CreateBuffer(0, uint32_t(blocks.size()), Format(0x69, channels, 48000, 360, 4));
  kernel::WriteGuest(DataOf(b), blocks.data(), blocks.size());
  hooks.CallSlot(170, {b, 0, 0, 0});
  Stereo out = Render(256);
  for (size_t i = 0; i < out.left.size(); ++i) ASSERT_TRUE(std::isfinite(out.left[i]));
  // Noise has no expected waveform here, so the output only has to be finite and not silent.
  EXPECT_GT(Peak(out.left) + Peak(out.right), 0.0f);
}

}  // namespace
