/*
 * Records what the audio code does, as CSV rows and raw float dumps. Capture() builds the recorder
 * on first use and hands the same pointer to later callers, which treat null as "off". Dump files
 * are opened as their names first appear and are written at an offset taken from the recorder's
 * frame counter, so the counter and the render size must be set before a dump is written.
 */
#include "audio/Capture.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/services/Log.h"
#include "audio/Output.h"

namespace audio {
namespace {

CaptureFiles* CreateRecorder() {
  const char* folder = std::getenv("XBE_AUDIO_CAPTURE");
  if (!folder) return nullptr;
  auto* capture = new CaptureFiles();  // lives for the whole run
  capture->folder = folder;
  // The throwing overload would end the process on SDL's thread; a folder
  // that cannot be made turns capture off instead.
  std::error_code ec;
  std::filesystem::create_directories(capture->folder.empty() ? "." : capture->folder, ec);
  if (ec) {
    app::LogPrint(3, "audio: cannot create the capture folder '%s': %s, capture is off", folder,
                  ec.message().c_str());
    delete capture;
    return nullptr;
  }
  const std::filesystem::path base = capture->folder.empty() ? "." : capture->folder;
  // A CSV file that cannot be opened leaves its pointer null, and the rest of the capture carries
  // on without it.
  capture->events = std::fopen((base / "events.csv").c_str(), "w");
  if (capture->events) std::fputs(kEventsHeader, capture->events);
  capture->controls = std::fopen((base / "controls.csv").c_str(), "w");
  if (capture->controls) std::fputs(kControlsHeader, capture->controls);
  return capture;
}

}  // namespace

bool CaptureSwitch() {
  static const bool on = std::getenv("XBE_AUDIO_CAPTURE") != nullptr;
  return on;
}

// The static keeps a null result too, so a failed folder is not tried again. Its initialization
// runs once even if two threads arrive together.
CaptureFiles* Capture() {
  if (!CaptureSwitch()) return nullptr;
  static CaptureFiles* const recorder = CreateRecorder();
  return recorder;
}

void WriteControlRow(const char* event, uint32_t object, double renderPosition, double reportedPosition,
                     uint32_t value) {
  CaptureFiles* capture = Capture();
  if (!capture || !capture->controls) return;
  std::fprintf(capture->controls, "%llu,%s,%u,%.9f,%.9f,%u\n", (unsigned long long)SteadyNowNs(), event, object,
               renderPosition, reportedPosition, value);
}

}  // namespace audio

namespace dsound {

void WriteCaptureDump(audio::CaptureFiles& capture, const std::string& name, const float* data) {
  // The reference points into the map, so a successful open is remembered there and a failed one
  // leaves null for the next call to retry.
  FILE*& file = capture.dumps[name];
  if (!file) {
    const std::filesystem::path base = capture.folder.empty() ? "." : capture.folder;
    file = std::fopen((base / (name + ".f32")).c_str(), "wb");
    if (!file) return;
  }
  // A stereo float frame takes 8 bytes, so frame 1024 starts at byte 8192. Seeking past the end
  // leaves a gap that reads as zeros, which keeps a voice that starts late in line with the
  // others.
  if (fseeko(file, off_t(8 * capture.frameCounter), SEEK_SET) != 0) return;
  std::fwrite(data, sizeof(float), 2 * size_t(capture.framesPerRender), file);
  if (capture.frameCounter % 48000 == 0) std::fflush(file);
}

}  // namespace dsound
