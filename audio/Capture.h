#pragma once
// The audio capture recorder, switched on by "XBE_AUDIO_CAPTURE" (any value,
// also empty), which names the folder it writes to:
//   events.csv    pull rows (output) and voice rows (mixer);
//   controls.csv  rows of the buffer hooks ("position", "lock", "frequency");
//   <name>.f32    raw stereo floats per render, at byte 8 x output frame, so
//                 every dump lines up with the output timeline.
// The recorder lives for the whole run and its files are never closed; they
// are flushed every 48,000 output frames.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace audio {

struct CaptureFiles {
  std::string folder;
  uint64_t frameCounter = 0;      // output frames rendered so far (SDL thread)
  uint32_t framesPerRender = 0;   // frame count of the mixer's latest call
  FILE* events = nullptr;
  FILE* controls = nullptr;
  std::map<std::string, FILE*> dumps;  // null entry: the last open failed
  std::vector<float> scratch;          // one voice's render (mixer)
};

// Whether "XBE_AUDIO_CAPTURE" exists; read once per process.
bool CaptureSwitch();

// The recorder, created on first use while the switch is on; null when the
// switch is off or its folder cannot be created (then logged once at level 3
// and capture stays off for the run).
CaptureFiles* Capture();

// A "controls.csv" row: steady-clock ns, event, object, the voice's mixer
// position, a second position, a value. Nothing when capture is off.
void WriteControlRow(const char* event, uint32_t object, double renderPosition, double reportedPosition,
                     uint32_t value);

inline constexpr const char* kEventsHeader =
    "ns,frame,count,event,obj,data,tag,bits,channels,align,rate,freq,pos,volume,headroom,output,g00,g01,g10,g11\n";
inline constexpr const char* kControlsHeader = "ns,event,obj,render_pos,reported_pos,value\n";

}  // namespace audio

namespace dsound {

// Appends one render (2 x frames-per-render floats) to the dump <name>.f32 at
// byte 8 x the recorder's frame counter. A dump that cannot be opened is tried
// again at its next write. Mixer thread only.
void WriteCaptureDump(audio::CaptureFiles& capture, const std::string& name, const float* data);

}  // namespace dsound
