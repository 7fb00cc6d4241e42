#pragma once
// The title's draw calls and the user-pointer vertex ring.
//
// Every draw hook runs one frame on the calling title thread: it holds
// d3d::DeviceMutex for its whole body, walks the push buffer up to the put
// pointer, copies the library's state arrays into GpuState and then calls the
// back end. Time spent inside the frame is added to DrawHookTime under
// XBE_PERF, also when the body throws; the mutex is released either way.
//
// User-pointer draws copy their vertices into a 4 MiB ring of contiguous
// guest memory, bound as stream 0 for that one draw. The ring is two 2 MiB
// halves; the writer inserts a fence when it leaves a half and waits for the
// fence of the half it enters, so bytes in a half are never overwritten while
// a draw issued there may still read them. A slot never spans both halves.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "d3d/Device.h"
#include "kernel/X86Context.h"

namespace d3d {

// Hooks (stdcall, eax 0): (primitive, start vertex, count); (primitive, index
// count, address of u16 indices or 0); (primitive, count, vertex data, stride).
void DrawVertices(X86Context& ctx, uint8_t* mem);
void DrawIndexedVertices(X86Context& ctx, uint8_t* mem);
void DrawVerticesUP(X86Context& ctx, uint8_t* mem);

// The ring (all guest addresses; zero until the first user-pointer draw).
struct UserVertexRingRecord {
  uint32_t ring = 0;      // 4 MiB block of contiguous memory
  uint32_t header = 0;    // 20-byte vertex-buffer header bound as stream 0
  uint32_t cursor = 0;    // byte offset where the next copy may start
  uint32_t fence[2] = {};  // last fence inserted when the writer left each half
};
extern UserVertexRingRecord UserVertexRing;

constexpr uint32_t kUserRingBytes = 0x400000;
constexpr uint32_t kUserRingHalf = 0x200000;

// Copies min(count x stride, 2 MiB) bytes of `data` (host memory) into the
// ring, binds them as stream 0, draws the whole vertices that were copied
// (whole primitives for lists) and restores the title's stream 0. Nothing
// happens for a zero stride or count, null data, or without a back end.
// d3d::DeviceMutex held.
void DrawVerticesUPCore(uint32_t primitive, uint32_t count, const void* data, uint32_t stride);

// The number of vertices a user-pointer draw may use from `bytes` copied
// bytes: whole vertices, rounded down to whole primitives for point, line,
// triangle and quad lists.
uint32_t DrawableVertices(uint32_t primitive, uint64_t bytes, uint32_t stride);

// Nanoseconds spent inside draw frames (XBE_PERF): the back end's figure of
// time in the title's draw hooks, which its once-a-second performance report
// reads and clears.
extern std::atomic<uint64_t>& DrawHookTime;

// Whether XBE_PERF was set (read once); tests force it with SetPerfForTesting
// (-1 puts the environment's answer back).
bool PerfEnabled();
void SetPerfForTesting(int enabled);

// The put pointer of the title's device record.
uint32_t CurrentPut();

// Installs the hooks of the draws, the push buffer, immediate mode and the
// locks in their slots; false when a slot refused one.
bool InstallDrawHooks();

namespace detail {
uint64_t DrawFrameClock();
void AddDrawFrameTime(uint64_t start);
}  // namespace detail

// Runs `body` inside the draw frame described above.
template <typename Body>
void InDrawFrame(Body&& body) {
  DeviceLock lock;
  // Declared after the lock, so the time is added before the mutex is
  // released, on the normal path and when the body throws.
  struct Timer {
    bool on = PerfEnabled();
    uint64_t start = on ? detail::DrawFrameClock() : 0;
    ~Timer() {
      if (on) detail::AddDrawFrameTime(start);
    }
  } timer;
  body();
}

}  // namespace d3d
