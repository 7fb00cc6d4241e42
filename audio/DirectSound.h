#pragma once
// What every DirectSound hook, the mixer and the voice entry points share: the
// recursive lock, the voices (one per buffer or stream of the title, keyed by
// the guest address of its object and mixed in ascending address order), the
// listener, the counters, and the one-time start of the sound path.
//
// Every field of these records is guarded by StateMutex(). Sample data stays in
// guest memory, written by the title without the lock and read in place.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "audio/Output.h"

namespace dsound {

// Results the hooks hand to the title.
constexpr uint32_t kOk = 0;
constexpr uint32_t kFail = 0x80004005;           // unknown buffer or stream
constexpr uint32_t kInvalidArgument = 0x80070057;
constexpr uint32_t kInvalidRegion = 0x88780032;
constexpr uint32_t kPacketPending = 0x8000000A;
constexpr uint32_t kPacketAborted = 0x80004004;

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagXboxAdpcm = 0x69;
constexpr uint32_t kAdpcmBlockBytesPerChannel = 36;
constexpr uint32_t kAdpcmFramesPerBlock = 64;
constexpr uint32_t kAdpcmMaxChannels = 8;  // channels decoded per block

// A queued media packet of a stream (copied from the title's XMEDIAPACKET).
struct StreamPacket {
  uint32_t data = 0;
  uint32_t size = 0;
  uint32_t completedSizeAddress = 0;
  uint32_t statusAddress = 0;
  uint32_t eventOrContext = 0;  // callback's packet context, or an event handle
  uint32_t consumed = 0;
};

struct Voice {
  uint32_t object = 0;
  uint8_t stream = 0;
  int32_t referenceCount = 1;
  uint16_t formatTag = kTagPcm;  // other tags mix as PCM
  uint16_t channels = 1;
  uint16_t bitsPerSample = 16;   // 8 selects 8-bit PCM
  uint16_t blockAlign = 2;
  uint32_t sampleRate = 48000;
  uint32_t data = 0;        // buffers: guest address of the sample data
  uint32_t dataSize = 0;
  uint32_t loopStart = 0;   // bytes, relative to the play start
  uint32_t loopLength = 0;
  uint32_t playStart = 0;   // bytes from the data start
  uint32_t playLength = 0;
  uint32_t ownedBlock = 0;  // data memory this layer allocated, 0 = the title's
  uint8_t playing = 0;
  uint8_t looping = 0;
  uint8_t paused = 0;
  uint8_t deferred = 0;     // waits for SynchronizePlayback
  uint8_t streamStarted = 0;
  uint8_t endOfStreamPending = 0;
  double position = 0;      // frames; buffers from the play start, streams in the front packet
  double clockBase = 0;
  uint64_t clockStart = 0;  // steady ns at which clockBase was heard, 0 = no clock
  double clockOrigin = 0;
  double clockRendered = 0;
  double clockLimit = 0;
  uint32_t clockFrequency = 48000;
  uint32_t frequencyOverride = 0;  // 0 = the sample rate
  uint32_t maximumPackets = 1;
  uint32_t callback = 0;
  uint32_t callbackContext = 0;
  std::deque<StreamPacket> packets;
  float volume = 1.0f;
  float headroom = 1.0f;
  uint8_t binCount = 0;  // 0 = the default pair {0, 1}
  uint8_t bins[8] = {};
  int32_t binVolumes[32] = {};  // hundredths of a decibel
  std::vector<float> rolloffCurve;
  uint32_t outputVoice = 0;  // submix voice, 0 = none
  uint8_t precalc3D = 0;
  uint32_t precalc3DFlags = 0;
  int32_t precalc3DValues[13] = {};
  uint8_t is3D = 0;
  uint32_t mode3D = 0;  // 0 normal, 1 head-relative, 2 disabled
  float position3D[3] = {};
  float minimumDistance = 1.0f;
  float maximumDistance = 1000000000.0f;
  uint64_t decodedBlock = ~uint64_t(0);  // guest address of the cached ADPCM block
  int16_t decodeCache[65 * kAdpcmMaxChannels] = {};
};

struct Listener {
  float position[3] = {0, 0, 0};
  float front[3] = {0, 0, 1};
  float top[3] = {0, 1, 0};
};

struct Stats {
  uint64_t mixRenders = 0;
  uint64_t processCalls = 0;
  uint64_t processBytes = 0;
  uint64_t packetsCompleted = 0;
  uint64_t playCalls = 0;
  uint64_t setBufferDataCalls = 0;
  uint64_t streamGetStatusCalls = 0;
  uint64_t buffersCreated = 0;
  uint64_t streamsCreated = 0;
  uint64_t adpcmDecodes = 0;  // blocks decoded into a voice's cache
  float mixerPeak = 0;
  // Capped-message counters.
  uint32_t unsupportedTagLines = 0;
  uint32_t formatLines = 0;
  uint32_t presetLines = 0;
  uint32_t refusedFormatLines = 0;
};

std::recursive_mutex& StateMutex();
std::map<uint32_t, Voice>& VoiceMap();
Listener& GetListener();
Stats& GetStats();

// The one-time start, under StateMutex: the audio output with Mix as its
// mixer, then the "dsound" callback thread.
void Start();

// Test seam: what Start uses to start the output (default audio::StartOutput).
// Offline tests drive Mix themselves and open no device.
void SetOutputStarterForTests(void (*starter)(audio::MixFunction));
// Test seam: forgets every voice, queued completion, counter and the listener;
// the started flag, the "dsound" thread and the DirectSound object stay.
void ResetStateForTests();

// Caller holds the lock for all of these.
Voice& FindOrAddVoice(uint32_t object);
Voice* FindVoice(uint32_t object);
void EraseVoice(uint32_t object);
void ParseWaveFormat(Voice& voice, uint32_t formatAddress);
// Whether a WAVEFORMATEX can be mixed: a null address (the defaults) or one
// with a sample rate. With 0 samples per second a voice never advances and its
// packets never complete, so creation and SetFormat refuse such a format.
bool FormatHasSampleRate(uint32_t formatAddress);
void RestartClock(Voice& voice, uint64_t nowNs, double position);
double VoicePosition(const Voice& voice, uint64_t nowNs);
// Frames in a byte count: whole 36-byte-per-channel blocks of 64 frames for
// Xbox ADPCM, bytes / block align for PCM.
uint64_t FramesForBytes(const Voice& voice, uint64_t bytes);
// Frequency the voice plays at: the override, or the sample rate when 0.
uint32_t EffectiveFrequency(const Voice& voice);
// Hundredths of a decibel to a linear gain: 10^(v / 2000), 0 below -9999.
float DbToGain(int32_t hundredths);
// Headroom in hundredths of a decibel to a gain: 10^(-h / 2000), 0 above 9999.
float HeadroomToGain(int32_t hundredths);

// One sample in [-1, 1) of frame f, channel c (reduced to the last channel);
// unreadable guest memory reads as silence.
float FetchSample(Voice& voice, uint32_t base, uint64_t frame, unsigned channel);

// The mixer (audio::MixFunction): renders every voice into `frames` stereo
// frames at out. SDL's audio thread, or a test driving it offline.
void Mix(float* out, unsigned frames);

}  // namespace dsound
