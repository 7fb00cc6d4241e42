/*
 * Turns guest particle, trail and tick state into CSV rows. The first TelemetryEnabled query
 * starts the log from the environment, unless an explicit start came before it. Emitter rows are
 * found by walking each slot's particle chain, and trail rows by walking the node chain; both stop
 * at the row limit. The shared state holds the open file, the row count and an update number that
 * only the integrate writer advances, so other rows carry the number of the latest integrate call.
 * The two hooks log first and then run the replaced routine.
 */
#include "title/Telemetry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "platform/Clock.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

// Each row format below fills these 30 columns in this order, with zeros where it has no value. A
// column added here has to be added to the two endings in EmitterRow, to FieldRows and to
// TelemetryTickRow as well.
constexpr char kHeader[] =
    "timestamp,update_num,call_type,routine,buf,slot,tex_id,particle_idx,dt_in,dt_used,pos_x,pos_y,pos_z,vel_x,"
    "vel_y,vel_z,age,life,phase,scale,alpha,tex_idx,rng_state,ax,ay,az,desc_flags,drag_xz,drag_y,elev_offset\n";

constexpr uint32_t kEffectiveStep = 0x2E0D38;
constexpr uint32_t kRandomState = 0x342AA4;
constexpr uint32_t kSlotRecordSize = 432;
constexpr uint32_t kParticleSize = 96;
constexpr uint32_t kNodeSize = 96;
// Bounds on what is read from guest memory: a larger slot count is not walked at all, and a chain
// that loops is cut off after kMaxChain entries.
constexpr uint32_t kMaxSlots = 2000;
constexpr uint32_t kMaxChain = 1000;
constexpr uint16_t kEnd = 0xFFFF;

// Written only from the simulation thread once started; the flag is read by
// the same thread.
struct Telemetry {
  bool on = false;
  TelemetryConfig config;
  std::FILE* file = nullptr;
  int64_t startNs = 0;
  uint32_t rows = 0;
  uint64_t update = 0;
};
Telemetry g_telemetry;
std::once_flag g_initOnce;
// Set even when that start was disabled or could not open its file, so the environment does not
// override it later.
bool g_started = false;  // an explicit start takes the place of the environment's

// While `on` is true the file is open, because a start sets the file first and a stop clears both.
// A maxRows of 0 lets no row through.
bool Writable() { return g_telemetry.on && g_telemetry.rows < g_telemetry.config.maxRows; }

enum class EmitterKind { Integrate, PostIntegrate, Draw };

// Writes one row in two parts: the first 18 columns are common to the three kinds, and the rest
// depend on whether this is a draw row. The caller counts the row and checks the limit.
void EmitterRow(EmitterKind kind, uint32_t emitter, int slot, uint32_t slotRecord, uint16_t index, uint32_t particle,
                float dtIn, float dtUsed) {
  const float age = ReadF32(particle + 52);
  const float life = ReadF32(particle + 56);
  // Age 0.5 with life 2 gives 0.25; a life near 0 gives 0 instead of a division by almost nothing.
  // Integrate rows keep a phase above 1, draw rows clamp it.
  float phase = life > 0.0001f ? age / life : 0.0f;
  const uint32_t tex = kernel::ReadU32(slotRecord + 296);
  const uint32_t rng = kernel::ReadU32(kRandomState);
  const uint8_t alpha = kernel::ReadU8(particle + 11);
  uint8_t texIdx = kernel::ReadU8(particle + 7);
  std::FILE* f = g_telemetry.file;
  const double stamp = TelemetryTimestamp();
  const unsigned long long update = g_telemetry.update;
  const char* callType = kind == EmitterKind::Integrate ? "integrate"
                         : kind == EmitterKind::PostIntegrate ? "post_integrate"
                                                              : "draw";
  const char* routine = kind == EmitterKind::Integrate ? "sub_001245F0"
                        : kind == EmitterKind::PostIntegrate ? "sub_001245F0_post"
                                                             : "sub_00124FF0";
  std::fprintf(f, "%.6f,%llu,%s,%s,0x%08X,%d,0x%08X,%u,%.6f,%.6f,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,", stamp, update,
               callType, routine, emitter, slot, tex, static_cast<unsigned>(index), static_cast<double>(dtIn),
               static_cast<double>(dtUsed), static_cast<double>(ReadF32(particle + 16)),
               static_cast<double>(ReadF32(particle + 20)), static_cast<double>(ReadF32(particle + 24)),
               static_cast<double>(ReadF32(particle + 32)), static_cast<double>(ReadF32(particle + 36)),
               static_cast<double>(ReadF32(particle + 40)), static_cast<double>(age), static_cast<double>(life));
  if (kind == EmitterKind::Draw) {
    phase = std::clamp(phase, 0.0f, 1.0f);
    // For this mode the index comes from the phase instead of the particle's byte: 0.5 gives 1.95,
    // so 1, and 1.0 gives 3.9, so 3. The factor below 4 keeps the result within 0 to 3.
    if (kernel::ReadU8(slotRecord + 183) == 3) texIdx = static_cast<uint8_t>(static_cast<int>(phase * 3.9f) & 0xFF);
    const float scale = ReadF32(particle + 44) * ReadF32(particle + 28);
    std::fprintf(f, "%.5f,%.5f,%u,%u,0x%08X,0.0,0.0,0.0,0x0000,0.0,0.0,0\n", static_cast<double>(phase),
                 static_cast<double>(scale), static_cast<unsigned>(alpha), static_cast<unsigned>(texIdx), rng);
    return;
  }
  const float scale = ReadF32(particle + 28) * ReadF32(particle + 44);
  // The last column is read as an unsigned word and printed as signed, so 0xFFFF appears as -1.
  std::fprintf(f, "%.5f,%.5f,%u,%u,0x%08X,%.5f,%.5f,%.5f,0x%04X,%.5f,%.5f,%d\n", static_cast<double>(phase),
               static_cast<double>(scale), static_cast<unsigned>(alpha), static_cast<unsigned>(texIdx), rng,
               static_cast<double>(ReadF32(slotRecord + 64)), static_cast<double>(ReadF32(slotRecord + 68)),
               static_cast<double>(ReadF32(slotRecord + 72)), static_cast<unsigned>(kernel::ReadU16(slotRecord + 288)),
               static_cast<double>(ReadF32(particle + 80)), static_cast<double>(ReadF32(particle + 84)),
               static_cast<int>(static_cast<int16_t>(kernel::ReadU16(particle + 14))));
}

// Walks the chosen slots, each of which has the index of its first particle in a u16 array at
// emitter+20; the next index is at +2 in the particle. The caller must have checked Writable,
// since the limit is tested here only after a row is written.
void EmitterRows(EmitterKind kind, uint32_t emitter, float dtIn, float dtUsed) {
  const uint32_t slotTable = kernel::ReadU32(emitter + 4);
  const uint32_t slotCount = kernel::ReadU16(emitter + 8);
  const uint32_t particles = kernel::ReadU32(emitter + 12);
  if (slotCount == 0 || slotCount > kMaxSlots || particles == 0) return;
  uint32_t first = 0;
  uint32_t last = slotCount;  // exclusive
  if (g_telemetry.config.slot >= 0) {
    const uint32_t only = static_cast<uint32_t>(g_telemetry.config.slot);
    // A configured slot the emitter does not have logs nothing: slot 168 is skipped when there are
    // 100 slots.
    if (only >= slotCount) return;
    first = only;
    last = only + 1;
  }
  for (uint32_t slot = first; slot < last; ++slot) {
    const uint32_t record = slotTable + kSlotRecordSize * slot;
    const uint32_t texFilter = g_telemetry.config.texId;
    if (texFilter != 0 && texFilter != kernel::ReadU32(record + 296)) continue;
    uint16_t index = kernel::ReadU16(emitter + 20 + 2 * slot);
    for (uint32_t n = 0; index != kEnd && n < kMaxChain; ++n) {
      const uint32_t particle = particles + kParticleSize * index;
      // Draw rows leave out particles whose float at +48 is above 0. Those use up no row, but
      // still count towards kMaxChain.
      if (kind != EmitterKind::Draw || ReadF32(particle + 48) <= 0.0f) {
        EmitterRow(kind, emitter, static_cast<int>(slot), record, index, particle, dtIn, dtUsed);
        if (++g_telemetry.rows >= g_telemetry.config.maxRows) return;
      }
      index = kernel::ReadU16(particle + 2);
    }
  }
}

// Logs the chain from firstNode, filtered by the slot byte in each node. The walk ends at the end
// mark, on returning to firstNode, at kMaxChain nodes or at the row limit. The one dt fills both
// dt columns.
void FieldRows(const char* callType, uint32_t object, uint16_t firstNode, float dt) {
  if (!Writable() || object == 0) return;
  const uint32_t nodes = kernel::ReadU32(object + 12);
  if (nodes == 0 || firstNode == kEnd) return;
  uint16_t index = firstNode;
  for (uint32_t n = 0; n < kMaxChain; ++n) {
    const uint32_t node = nodes + kNodeSize * index;
    const uint8_t slot = kernel::ReadU8(node + 5);
    if (g_telemetry.config.slot < 0 || static_cast<uint8_t>(g_telemetry.config.slot) == slot) {
      std::fprintf(g_telemetry.file,
                   "%.6f,%llu,%s,sub_00124090,0x%08X,%u,0x0,%u,%.6f,%.6f,0.0,0.0,0.0,%.5f,%.5f,%.5f,0.0,0.0,0.0,0.0,0,0,"
                   "0x0,0.0,0.0,0.0,0x0,0.0,0.0,0\n",
                   TelemetryTimestamp(), static_cast<unsigned long long>(g_telemetry.update), callType, object,
                   static_cast<unsigned>(slot), static_cast<unsigned>(index), static_cast<double>(dt),
                   static_cast<double>(dt), static_cast<double>(ReadF32(node + 32)),
                   static_cast<double>(ReadF32(node + 36)), static_cast<double>(ReadF32(node + 40)));
      if (++g_telemetry.rows >= g_telemetry.config.maxRows) return;
    }
    index = kernel::ReadU16(node + 62);
    if (index == kEnd || index == firstNode) return;
  }
}

}  // namespace

TelemetryConfig ParseTelemetryConfig(const char* enabled, const char* slot, const char* texId, const char* maxRows,
                                     const char* path) {
  TelemetryConfig config;
  // The match is exact and case-sensitive, so "TRUE" leaves telemetry off.
  config.enabled = enabled != nullptr && (std::strcmp(enabled, "1") == 0 || std::strcmp(enabled, "true") == 0);
  // Text that is not a number becomes 0, which selects slot 0 and not every slot.
  if (slot != nullptr) config.slot = std::atoi(slot);
  // Base 0 accepts decimal, 0x-prefixed hex and octal with a leading 0: "0x10" is 16, "010" is 8.
  // The row limit below is decimal only.
  if (texId != nullptr) config.texId = static_cast<uint32_t>(std::strtoul(texId, nullptr, 0));
  if (maxRows != nullptr) config.maxRows = static_cast<uint32_t>(std::strtoul(maxRows, nullptr, 10));
  if (path != nullptr) config.path = path;
  return config;
}

bool StartTimingTelemetry(const TelemetryConfig& config) {
  // Closes any earlier file and zeroes the counters before the new configuration is stored, so a
  // start that fails below still leaves telemetry off.
  StopTimingTelemetry();
  g_started = true;
  g_telemetry.config = config;
  if (!config.enabled) return false;
  g_telemetry.startNs = platform::MonotonicNanoseconds();
  std::FILE* file = std::fopen(config.path.c_str(), "w");
  if (file == nullptr) return false;
  std::fputs(kHeader, file);
  // Puts the header on disk at once. Rows are not flushed one by one, so the latest ones may sit
  // in the stdio buffer until the file is closed.
  std::fflush(file);
  g_telemetry.file = file;
  g_telemetry.on = true;
  return true;
}

void StopTimingTelemetry() {
  if (g_telemetry.file != nullptr) std::fclose(g_telemetry.file);
  g_telemetry.file = nullptr;
  g_telemetry.on = false;
  g_telemetry.rows = 0;
  g_telemetry.update = 0;
}

void InitTimingTelemetry() {
  // Nothing called from this lambda may query TelemetryEnabled, because that would enter call_once
  // again on the same flag and hang.
  std::call_once(g_initOnce, [] {
    if (g_started) return;
    StartTimingTelemetry(ParseTelemetryConfig(std::getenv("KM_TELEMETRY_ENABLED"), std::getenv("KM_TELEMETRY_SLOT"),
                                              std::getenv("KM_TELEMETRY_TEX_ID"), std::getenv("KM_TELEMETRY_MAX"),
                                              std::getenv("KM_TELEMETRY_LOG")));
  });
}

bool TelemetryEnabled() {
  InitTimingTelemetry();
  return g_telemetry.on;
}

double TelemetryTimestamp() {
  return static_cast<double>(platform::MonotonicNanoseconds() - g_telemetry.startNs) / 1e9;
}

uint32_t TelemetryRowsWritten() { return g_telemetry.rows; }

void TelemetryIntegrateRow(uint32_t emitter, float dtIn, float dtUsed) {
  // TelemetryEnabled comes first because it triggers the lazy start; Writable alone would not.
  if (!TelemetryEnabled() || !Writable() || emitter == 0) return;
  // Advanced before the rows are written, so the first integrate call logs as update 1. It stands
  // still once the row limit is reached.
  ++g_telemetry.update;
  EmitterRows(EmitterKind::Integrate, emitter, dtIn, dtUsed);
}

void TelemetryPostIntegrateRow(uint32_t emitter, float dtUsed) {
  if (!TelemetryEnabled() || !Writable() || emitter == 0) return;
  EmitterRows(EmitterKind::PostIntegrate, emitter, dtUsed, dtUsed);
}

void TelemetryDrawRow(uint32_t emitter) {
  if (!TelemetryEnabled() || !Writable() || emitter == 0) return;
  // The draw routine is given no step here, so the guest's current effective step fills both dt
  // columns.
  const float step = ReadF32(kEffectiveStep);
  EmitterRows(EmitterKind::Draw, emitter, step, step);
}

void TelemetryFieldBeforeRow(uint32_t object, uint16_t firstNode, float dt) {
  if (TelemetryEnabled()) FieldRows("field_before", object, firstNode, dt);
}

void TelemetryFieldAfterRow(uint32_t object, uint16_t firstNode, float dt) {
  if (TelemetryEnabled()) FieldRows("field_after", object, firstNode, dt);
}

void TelemetryTickRow(uint32_t object, float dt) {
  if (!TelemetryEnabled() || !Writable() || object == 0) return;
  const uint16_t slot = kernel::ReadU16(object + 988);
  const int only = g_telemetry.config.slot;
  // An object with no slot (0xFFFF) passes any slot filter and is logged as slot -1.
  if (only >= 0 && slot != kEnd && static_cast<int>(slot) != only) return;
  // The float at object+624 goes into the pos_y column.
  std::fprintf(g_telemetry.file,
               "%.6f,%llu,tick,sub_0003A0A0,0x%08X,%d,0,0,%.6f,%.6f,0.0,%.5f,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0,0,"
               "0x%08X,0.0,0.0,0.0,0x0000,0.0,0.0,0\n",
               TelemetryTimestamp(), static_cast<unsigned long long>(g_telemetry.update), object,
               slot == kEnd ? -1 : static_cast<int>(slot), static_cast<double>(dt), static_cast<double>(dt),
               static_cast<double>(ReadF32(object + 624)), kernel::ReadU32(kRandomState));
  ++g_telemetry.rows;
}

void TelemetryTickHook(X86Context& ctx, uint8_t* mem) {
  float dt = 0.0f;
  // Reads the argument without moving esp, so the replaced routine finds its stack as the guest
  // left it. The row shows the object before that routine runs.
  kernel::TryRead(ctx.esp + 4, dt);
  TelemetryTickRow(ctx.ecx, dt);
  CallReplaced(ctx, mem, 0x3A0A0);
}

void TelemetryDrawHook(X86Context& ctx, uint8_t* mem) {
  TelemetryDrawRow(ctx.ecx);
  CallReplaced(ctx, mem, 0x124FF0);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {8, "title::TelemetryTickHook", &TelemetryTickHook},
    {33, "title::TelemetryDrawHook", &TelemetryDrawHook},
};
}  // namespace

}  // namespace title
