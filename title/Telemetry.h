#pragma once
// Timing telemetry: an optional CSV log of the title's particle and trail
// simulation, written from the frame-step hooks on the simulation thread, to
// compare particle motion at other frame rates with the console's 30 Hz. Off
// unless the environment asks for it; then at most a configured number of
// rows go to one file that stays open until the process ends.
#include <cstdint>
#include <string>

#include "kernel/X86Context.h"

namespace title {

struct TelemetryConfig {
  bool enabled = false;
  int slot = 168;          // emitter slot to log; negative logs every slot
  uint32_t texId = 0;      // texture id to log; 0 logs every texture
  uint32_t maxRows = 100000;
  std::string path = "userdata/logs/timing_telemetry.csv";
};

// The configuration from environment values (null = unset), in the order
// "KM_TELEMETRY_ENABLED", "KM_TELEMETRY_SLOT", "KM_TELEMETRY_TEX_ID",
// "KM_TELEMETRY_MAX", "KM_TELEMETRY_LOG".
TelemetryConfig ParseTelemetryConfig(const char* enabled, const char* slot, const char* texId, const char* maxRows,
                                     const char* path);

// Reads the environment and starts telemetry (once; later calls do nothing).
void InitTimingTelemetry();
// Whether rows are written; the first query initialises.
bool TelemetryEnabled();
// Starts telemetry with `config`, replacing any earlier start: counters back
// to 0, the file truncated and its header written. False (and telemetry off)
// when disabled or the file cannot be opened.
bool StartTimingTelemetry(const TelemetryConfig& config);
// Closes the file and turns telemetry off.
void StopTimingTelemetry();

// Seconds since the start.
double TelemetryTimestamp();
uint32_t TelemetryRowsWritten();

// Row writers; each returns at once when telemetry is off, the object is 0
// or the row limit is reached.
void TelemetryIntegrateRow(uint32_t emitter, float dtIn, float dtUsed);
void TelemetryPostIntegrateRow(uint32_t emitter, float dtUsed);
void TelemetryFieldBeforeRow(uint32_t object, uint16_t firstNode, float dt);
void TelemetryFieldAfterRow(uint32_t object, uint16_t firstNode, float dt);
void TelemetryDrawRow(uint32_t emitter);
void TelemetryTickRow(uint32_t object, float dt);

// Hook-table entries: rows, then the replaced routine.
void TelemetryTickHook(X86Context& ctx, uint8_t* mem);  // ecx object, [esp+4] f32; then 0x3A0A0
void TelemetryDrawHook(X86Context& ctx, uint8_t* mem);  // ecx emitter; then 0x124FF0

}  // namespace title
