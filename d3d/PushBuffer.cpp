#include "d3d/PushBuffer.h"

#include <algorithm>
#include <bitset>
#include <utility>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "d3d/VertexConstants.h"
#include "gpu/GpuState.h"
#include "gpu/VertexAssembly.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kControlBits = 0xA0030003;
constexpr uint32_t kConstantIndexHeader = 0x00041EA4;
constexpr uint32_t kConstantDataMethod = 0xB80;
constexpr uint32_t kBeginEnd = 0x17FC;
constexpr uint32_t kInlineArray = 0x1818;
constexpr uint32_t kConstantCount = 192;

std::atomic<int> endPushStops{0};
std::atomic<int> endPushDrops{0};
std::atomic<int> makeSpaceLines{0};
std::atomic<int> makeRequestedSpaceLines{0};
// Method numbers the walker has reported (index method / 4).
std::bitset<2048> droppedMethods;
// The inline vertex data of EndPush's open primitive, kept between calls.
std::vector<uint32_t> inlineData;

uint32_t ValueCount(uint32_t header) { return (header >> 18) & 0x7FF; }
uint32_t MethodOf(uint32_t header) { return header & 0x1FFC; }
bool NonIncrementing(uint32_t header) { return header >= 0x40000000; }

// A constant-load pair at words[i]: the 0x1EA4 header, its index value and a
// 0xB80 header whose (unmasked) count of values all lie before n. Returns the
// words the pair takes, 0 when there is none here.
size_t ConstantPair(const uint32_t* words, size_t i, size_t n) {
  if (words[i] != kConstantIndexHeader || i + 2 >= n) return 0;
  const uint32_t second = words[i + 2];
  if (MethodOf(second) != kConstantDataMethod) return 0;
  const uint64_t values = second >> 18;
  if (i + 3 + values > n) return 0;
  const uint32_t index = words[i + 1];
  if (values >= 4 && index < kConstantCount)
    StoreVertexConstants(index, reinterpret_cast<const float(*)[4]>(words + i + 3), uint32_t(values / 4));
  return size_t(3 + values);
}

inline void DropMethod(uint32_t method, uint32_t header) {
  const size_t bit = method / 4;
  if (droppedMethods.test(bit)) [[likely]]
    return;
  droppedMethods.set(bit);
  app::LogPrint(1, "d3d: Walk drops method %04X (head %08X, %u values)", method, header, ValueCount(header));
}

void Interpret(const uint32_t* words, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (const size_t pair = ConstantPair(words, i, n)) {
      i += pair;
      continue;
    }
    const uint32_t header = words[i];
    if (header & kControlBits) return;
    const uint32_t count = ValueCount(header);
    if (i + 1 + count > n) return;
    const uint32_t method = MethodOf(header);
    const bool same = NonIncrementing(header);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t m = same ? method : method + 4 * k;
      // Everything immediate mode models lies in 0x1500-0x1AFF; the rest is
      // dropped without asking it.
      const bool modelled = m >= 0x1500 && m <= 0x1AFF && ApplyImmediateMethod(m, words[i + 1 + k]);
      if (!modelled) DropMethod(m & 0x1FFC, header);
    }
    i += 1 + count;
  }
}

// The stride of an inline primitive's vertices: the current shader's stream 0,
// or that of the declaration the FVF code makes.
uint32_t InlineStride() {
  const GpuState& state = State();
  const uint32_t handle = state.vertexShaderHandle;
  if (handle & 1) return state.vertexShader ? state.vertexShader->strides[0] : 0;
  gpu::VertexShader declaration;
  gpu::FvfToDeclaration(handle, declaration);
  return declaration.strides[0];
}

void DrawInline(uint32_t primitive) {
  const uint32_t stride = InlineStride();
  const uint64_t bytes = 4 * uint64_t{inlineData.size()};
  if (stride != 0 && bytes % stride == 0) {
    DrawVerticesUPCore(primitive, uint32_t(bytes / stride), inlineData.data(), stride);
    return;
  }
  if (Within(endPushDrops, 8))
    app::LogPrint(1, "d3d: EndPush primitive %u dropped, %u bytes of vertices of %u", primitive, uint32_t(bytes),
                  stride);
}

// Interprets a block the title filled between BeginPush and EndPush.
void InterpretPushed(const uint32_t* words, size_t n) {
  uint32_t primitive = 0;  // the inline primitive open in this block
  size_t i = 0;
  while (i < n) {
    if (const size_t pair = ConstantPair(words, i, n)) {
      i += pair;
      continue;
    }
    const uint32_t header = words[i];
    const uint32_t count = ValueCount(header);
    if ((header & kControlBits) || i + 1 + count > n) {
      if (Within(endPushStops, 8))
        app::LogPrint(1, "d3d: EndPush stops at command %08X, %u bytes before the end", header,
                      uint32_t(4 * (n - i - 1)));
      return;
    }
    const uint32_t method = MethodOf(header);
    const bool same = NonIncrementing(header);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t m = same ? method : method + 4 * k;
      const uint32_t value = words[i + 1 + k];
      if (m == kBeginEnd && value != 0) {
        primitive = value;
        inlineData.clear();
      } else if (m == kBeginEnd) {
        if (primitive != 0) DrawInline(std::exchange(primitive, 0));
      } else if (m == kInlineArray) {
        if (primitive != 0) inlineData.push_back(value);
      } else if (m <= 0x1FFF) {
        gpu::SetGpuMethod(State(), m, value);
      }
    }
    i += 1 + count;
  }
}

// The title writes as many words as it asked for from the block it is given,
// so a smaller block (or none) would let it write over its own data: it stops
// here instead, with the size it needed.
[[noreturn]] void StopWithoutSpace(X86Context& ctx, const char* hook, uint64_t bytes) {
  app::LogPrint(3, "d3d: %s cannot hand out a push-buffer block of %llu bytes", hook,
                static_cast<unsigned long long>(bytes));
  guest::Trap(ctx, kernel::ReadU32(ctx.esp), "the push buffer cannot give the title the space it needs");
}

// The make-space hooks: the library's put pointer reached its threshold.
void ReturnSpace(X86Context& ctx, bool requested) {
  const uint32_t from = kernel::ReadU32(ctx.esp);
  if (!requested && Within(makeSpaceLines, 16))
    app::LogPrint(1, "d3d: MakeSpace from %08X, some caller still pushes hardware commands", from);
  if (requested && Within(makeRequestedSpaceLines, 16)) app::LogPrint(1, "d3d: MakeRequestedSpace from %08X", from);
  uint32_t put = 0;
  {
    DeviceLock lock;
    Walk(CurrentPut());
    if (GrowPushBuffer(kMinPushBufferBytes)) {
      ArmPushBuffer();
      put = PushBuffer.base;
    }
  }
  if (put == 0) StopWithoutSpace(ctx, requested ? "MakeRequestedSpace" : "MakeSpace", kMinPushBufferBytes);
  HookReturn(ctx, put, requested ? 2 : 0);
}

}  // namespace

uint64_t PushBlockBytes(uint64_t words) {
  return std::max<uint64_t>((words * 4 + 8191) & ~uint64_t{4095}, kMinPushBufferBytes);
}

void Walk(uint32_t target) {
  PushBufferRecord& p = PushBuffer;
  if (p.walked == 0 || target < p.walked || uint64_t{target} > uint64_t{p.base} + p.size) return;
  const uint32_t from = std::exchange(p.walked, target);
  const size_t words = (target - from) / 4;
  if (words == 0) return;
  const uint8_t* span = kernel::GuestSpan(from, 4 * uint64_t{words});
  if (span) Interpret(reinterpret_cast<const uint32_t*>(span), words);
}

void Begin(X86Context& ctx, uint8_t*) {
  const uint32_t primitive = HookArg(ctx, 0);
  InDrawFrame([&] {
    Walk(CurrentPut());
    OpenImmediatePrimitive(primitive);
    kernel::WriteU32(kDeviceFlags, kernel::ReadU32(kDeviceFlags) | 0x800);
  });
  HookReturn(ctx, 0, 1);
}

void End(X86Context& ctx, uint8_t*) {
  InDrawFrame([&] {
    Walk(CurrentPut());
    DrawImmediate();
    kernel::WriteU32(kDeviceFlags, kernel::ReadU32(kDeviceFlags) & ~0x1800u);
  });
  HookReturn(ctx, 0, 0);
}

void BeginPush(X86Context& ctx, uint8_t*) {
  const uint32_t words = HookArg(ctx, 0);
  // 64-bit: a word count near 2^30 must not wrap to a small block. A block
  // larger than guest RAM cannot exist.
  const uint64_t needed = PushBlockBytes(words);
  uint32_t block = 0;
  {
    DeviceLock lock;
    Walk(CurrentPut());
    if (needed <= kernel::kRamSize && GrowPushBuffer(uint32_t(needed))) {
      ArmPushBuffer();
      PushBuffer.pushStart = PushBuffer.base;
      block = PushBuffer.base;
    }
  }
  if (block == 0) StopWithoutSpace(ctx, "BeginPush", needed);
  HookReturn(ctx, block, 1);
}

void EndPush(X86Context& ctx, uint8_t*) {
  const uint32_t end = HookArg(ctx, 0);
  InDrawFrame([&] {
    PushBufferRecord& p = PushBuffer;
    // The title's end never takes the interpretation past the block.
    const uint64_t limit = std::min<uint64_t>(end, uint64_t{p.base} + p.size);
    if (p.pushStart != 0 && limit >= uint64_t{p.pushStart} + 4) {
      const size_t words = size_t(limit - p.pushStart) / 4;
      if (const uint8_t* span = kernel::GuestSpan(p.pushStart, 4 * uint64_t{words}))
        InterpretPushed(reinterpret_cast<const uint32_t*>(span), words);
    }
    p.pushStart = 0;
    Walk(CurrentPut());
    GrowPushBuffer(kMinPushBufferBytes);
    ArmPushBuffer();
  });
  HookReturn(ctx, end, 1);
}

void MakeSpace(X86Context& ctx, uint8_t*) { ReturnSpace(ctx, false); }

void MakeRequestedSpace(X86Context& ctx, uint8_t*) { ReturnSpace(ctx, true); }

}  // namespace d3d
