// The graphics data contracts' hot paths against memcpy in the same run:
// HashBytes on 64 MiB and on small keys, unswizzling textures and linear
// 16-to-32-bit conversion on the CPU. Counters: "vs_memcpy" is the memcpy time
// of the same bytes (the input for the hash, the decoded output for textures)
// divided by ours, so 1 means as fast as memcpy; "GBps" is our throughput.
// The write-generation lookup is compared with a plain hash-map lookup, a
// GpuState setter with a plain store, CopyRectsCpu with memcpy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/Hash.h"
#include "gpu/TextureDecode.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// The seed is fixed, so each run hashes and decodes the same bytes. The loop fills eight bytes at
// a time and leaves a tail shorter than eight at zero: for n = 20 it writes bytes 0 to 15, and 16
// to 19 stay 0.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Both times are totals over all runs while `bytes` is the size of a single run, hence the
// multiplication by `runs`. Bytes per nanosecond equal GB/s as they stand: 64 MiB in 10 ms is
// 67,108,864 / 10,000,000, about 6.7 GB/s. The ratio needs no run count, since both totals cover
// the same runs.
void Report(benchmark::State& state, const std::string& what, double oursNs, double memcpyNs, double bytes,
            uint64_t runs) {
  state.counters["vs_memcpy"] = memcpyNs / oursNs;
  state.counters["GBps"] = bytes * double(runs) / oursNs;
  state.counters["memcpy_GBps"] = bytes * double(runs) / memcpyNs;
  benchsupport::Result(state, "gpu_data: " + what + " vs memcpy of the bytes", bytes * double(runs) / oursNs,
                       bytes * double(runs) / memcpyNs, "GB/s");
}

// 64 MiB: HashBytes reads the range once; memcpy reads and writes it.
void BM_HashBytesLarge(benchmark::State& state) {
  const size_t n = size_t{64} << 20;
  const auto data = RandomBytes(n);
  // Filling the buffer writes to its pages before the timing, so the first memcpy does not pay for
  // their first touch.
  std::vector<uint8_t> copy(n, 1);
  // The two sides are timed by hand because the framework's own time for an iteration covers both
  // of them together.
  double oursNs = 0, memcpyNs = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), data.data(), n);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    // The hash is otherwise unused; handing it to DoNotOptimize keeps the compiler from dropping
    // the call.
    benchmark::DoNotOptimize(gpu::HashBytes(data.data(), n, 0));
    const auto t2 = Clock::now();
    memcpyNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    ++runs;
  }
  Report(state, "HashBytes of 64 MiB", oursNs, memcpyNs, double(n), runs);
}
BENCHMARK(BM_HashBytesLarge)->Unit(benchmark::kMillisecond)->MinTime(benchsupport::MinTime(2.0));

// Keys of shader, pipeline and sampler caches: nanoseconds per hash, for
// independent keys ("ns_per_hash", as a cache lookup hashes them) and for a
// chain where each hash seeds the next ("chained_ns", pure latency).
void BM_HashBytesSmall(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  // Room for the largest registered key at the largest offset: the loops start at i & 63, so a
  // 4096-byte key at offset 63 ends at byte 4159 of 4160. A larger Arg below needs a larger buffer
  // here.
  const auto data = RandomBytes(4096 + 64);
  constexpr int kBatch = 1024;
  uint64_t sum = 0, seed = 0;
  double oursNs = 0, chainedNs = 0, memcpyNs = 0;
  uint64_t runs = 0;
  std::vector<uint8_t> copy(n);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(copy.data(), data.data() + (i & 63), n);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    // The seed is the loop index, known before the previous hash is done, so the processor may
    // overlap neighbouring hashes. The start moves through 64 offsets, which mixes aligned and
    // unaligned keys.
    for (int i = 0; i < kBatch; ++i) sum += gpu::HashBytes(data.data() + (i & 63), n, uint64_t(i));
    benchmark::DoNotOptimize(sum);
    const auto t2 = Clock::now();
    // Here the seed is the previous result, so no hash can finish before the one ahead of it.
    // `seed` also carries over from one iteration to the next.
    for (int i = 0; i < kBatch; ++i) seed = gpu::HashBytes(data.data() + (i & 63), n, seed);
    benchmark::DoNotOptimize(seed);
    const auto t3 = Clock::now();
    memcpyNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    chainedNs += Ns(t2, t3);
    // Counts hashes, not iterations, so the divisions below give the time of one key: 10
    // iterations are 10,240 hashes.
    runs += kBatch;
  }
  state.counters["ns_per_hash"] = oursNs / double(runs);
  state.counters["chained_ns"] = chainedNs / double(runs);
  state.counters["memcpy_ns"] = memcpyNs / double(runs);
  state.counters["vs_memcpy"] = memcpyNs / oursNs;
  benchsupport::Result(state, "gpu_data: HashBytes of a " + std::to_string(n) + "-byte key vs memcpy of it",
                       oursNs / double(runs), memcpyNs / double(runs), "ns");
}
BENCHMARK(BM_HashBytesSmall)->Arg(16)->Arg(64)->Arg(240)->Arg(4096);

// A texture of one level and depth 1. With `pitch` left at 0 the row size comes from the format's
// bits per texel: 32 bits at width 256 give 32 * 256 / 8 = 1024 bytes. A row with padding needs
// its pitch passed in.
gpu::TextureInfo Texture(uint32_t code, uint32_t w, uint32_t h, bool linear = false, uint32_t pitch = 0) {
  gpu::TextureInfo t;
  t.data = 0x80000000;
  t.format = code;
  t.width = w;
  t.height = h;
  t.depth = 1;
  t.levels = 1;
  t.linear = linear;
  t.pitch = pitch ? pitch : gpu::GetTextureFormatInfo(code).bits * w / 8;
  return t;
}

// One level decoded into a reused buffer, against memcpy of as many bytes as
// the decoded output holds.
void DecodeBench(benchmark::State& state, const std::string& what, const gpu::TextureInfo& info) {
  const auto data = RandomBytes(gpu::GetTextureSize(info));
  std::vector<uint8_t> out, baseline;
  uint32_t pitch = 0;
  // An untimed decode, run to learn how many bytes the output holds; that size sets the baseline's
  // copy.
  gpu::UnswizzleTexture(info, 0, 0, data.data(), data.size(), nullptr, out, pitch);
  const size_t bytes = out.size();
  // The baseline copies from a buffer of its own because the encoded input can be shorter than the
  // decoded output, and a memcpy of `bytes` from `data` would then run past its end.
  const auto source = RandomBytes(bytes);
  baseline.resize(bytes);
  double oursNs = 0, memcpyNs = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(baseline.data(), source.data(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    if (!gpu::UnswizzleTexture(info, 0, 0, data.data(), data.size(), nullptr, out, pitch)) state.SkipWithError("refused");
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    memcpyNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    ++runs;
  }
  Report(state, what, oursNs, memcpyNs, double(bytes), runs);
}

void BM_UnswizzleA8R8G8B8(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  DecodeBench(state, "UnswizzleA8R8G8B8 " + std::to_string(n), Texture(0x06, n, n));
}
BENCHMARK(BM_UnswizzleA8R8G8B8)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_UnswizzleX8R8G8B8(benchmark::State& state) {
  DecodeBench(state, "UnswizzleX8R8G8B8", Texture(0x07, 1024, 1024));
}
BENCHMARK(BM_UnswizzleX8R8G8B8)->Unit(benchmark::kMicrosecond);

void BM_UnswizzleR5G6B5(benchmark::State& state) { DecodeBench(state, "UnswizzleR5G6B5", Texture(0x05, 1024, 1024)); }
BENCHMARK(BM_UnswizzleR5G6B5)->Unit(benchmark::kMicrosecond);

void BM_LinearR5G6B5(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  // Two bytes a texel with no padding between rows: n = 1024 gives a pitch of 2048.
  DecodeBench(state, "LinearR5G6B5 " + std::to_string(n), Texture(0x11, n, n, true, n * 2));
}
BENCHMARK(BM_LinearR5G6B5)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_LinearA1R5G5B5(benchmark::State& state) {
  DecodeBench(state, "LinearA1R5G5B5", Texture(0x10, 1024, 1024, true, 2048));
}
BENCHMARK(BM_LinearA1R5G5B5)->Unit(benchmark::kMicrosecond);

void BM_LinearX8R8G8B8(benchmark::State& state) {
  DecodeBench(state, "LinearX8R8G8B8", Texture(0x1E, 1024, 1024, true, 4096));
}
BENCHMARK(BM_LinearX8R8G8B8)->Unit(benchmark::kMicrosecond);

// DXT1 keeps each 4x4 block in 8 bytes, so this level is 256 * 256 blocks, 512 KiB of input.
void BM_Dxt1PassThrough(benchmark::State& state) { DecodeBench(state, "Dxt1PassThrough", Texture(0x0C, 1024, 1024)); }
BENCHMARK(BM_Dxt1PassThrough)->Unit(benchmark::kMicrosecond);

void BM_DepthD24S8(benchmark::State& state) { DecodeBench(state, "DepthD24S8", Texture(0x2A, 512, 512)); }
BENCHMARK(BM_DepthD24S8)->Unit(benchmark::kMicrosecond);

// 720 pixels at two bytes each take 1440 bytes; the pitch of 1472 is the next multiple of 64, so
// each row ends in 32 bytes that are not picture.
void BM_Yuy2(benchmark::State& state) { DecodeBench(state, "Yuy2", Texture(0x24, 720, 480, true, 1472)); }
BENCHMARK(BM_Yuy2)->Unit(benchmark::kMicrosecond);

// The render thread asks for a texture's write generation per bound texture
// per draw: the registry's locked lookup against a plain hash-map lookup.
void BM_TextureGenerationLookup(benchmark::State& state) {
  // The framework may call this function several times while it settles the iteration count; the
  // static initialiser reserves the guest space on the first call only.
  static bool ready = [] {
    kernel::ReserveGuestSpace();
    return true;
  }();
  (void)ready;
  constexpr uint32_t kTextures = 256;
  const uint32_t block = kernel::AllocateContiguousMemory(kTextures * 32, 0, 0x03FFFFFF, 0);
  std::unordered_map<uint32_t, uint64_t> plain;
  for (uint32_t i = 0; i < kTextures; ++i) {
    const uint32_t header = block + i * 32;
    kernel::WriteU32(header, 0x00040001);
    // Each header gets its own data address, 0x1000 apart. The generation is bumped through the
    // header, but the timed loop asks by the data's virtual address, the same key the plain map
    // uses.
    kernel::WriteU32(header + 4, 0x00100000 + i * 0x1000);
    gpu::BumpTextureGeneration(header);
    plain[kernel::PhysicalToVirtual(0x00100000 + i * 0x1000)] = i;
  }
  constexpr int kBatch = 4096;
  uint64_t sum = 0;
  double oursNs = 0, plainNs = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The result of `find` is dereferenced unchecked, so each key must be in the map: this relies
    // on PhysicalToVirtual turning 0x00100000 into 0x80100000, and on the same count and step as
    // the set-up loop. A batch goes over the 256 keys 16 times.
    for (int i = 0; i < kBatch; ++i) sum += plain.find(0x80100000u + (i % kTextures) * 0x1000)->second;
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) sum += gpu::GetTextureGeneration(0x80100000u + (i % kTextures) * 0x1000);
    const auto t2 = Clock::now();
    plainNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    runs += kBatch;
  }
  benchmark::DoNotOptimize(sum);
  kernel::FreeContiguousMemory(block);
  state.counters["lookups_per_s"] = double(runs) / oursNs * 1e9;
  state.counters["ns_per_lookup"] = oursNs / double(runs);
  state.counters["vs_plain_map"] = plainNs / oursNs;
  benchsupport::Result(state, "gpu_data: texture generation lookup vs a plain hash-map lookup", oursNs / double(runs),
                       plainNs / double(runs), "ns");
}
BENCHMARK(BM_TextureGenerationLookup);

// A whole 640x480 32-bit surface copied between two linear guest surfaces on
// the CPU, against memcpy of the same bytes.
void BM_CopyRectsCpu(benchmark::State& state) {
  kernel::ReserveGuestSpace();
  constexpr uint32_t kW = 640, kH = 480, kPitch = kW * 4, kBytes = kPitch * kH;
  // The first 64 bytes hold the surface's header, of which 20 are written, and the pixels start
  // right after them.
  const uint32_t a = kernel::AllocateContiguousMemory(kBytes + 64, 0, 0x03FFFFFF, 0);
  const uint32_t b = kernel::AllocateContiguousMemory(kBytes + 64, 0, 0x03FFFFFF, 0);
  // Width, height and pitch are each stored less one, the pitch in units of 64 bytes, so it must
  // be a multiple of 64. Here 639, 479 and 2560 / 64 - 1 = 39 make 0x271DF27F.
  const uint32_t sizeWord = (kW - 1) | (kH - 1) << 12 | (kPitch / 64 - 1) << 24;
  for (uint32_t s : {a, b}) {
    const uint32_t words[5] = {0x00050001, kernel::VirtualToPhysical(s + 64), 0, 0x00011E21, sizeWord};
    kernel::WriteGuest(s, words, sizeof words);
  }
  const gpu::SurfaceDesc src = gpu::MakeSurfaceDesc(a), dst = gpu::MakeSurfaceDesc(b);
  // The memcpy side works on host buffers of the same size, apart from the two guest surfaces.
  std::vector<uint8_t> from = RandomBytes(kBytes), to(kBytes);
  double oursNs = 0, memcpyNs = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    if (!gpu::CopyRectsCpu(src, dst, 0, 0, 0)) state.SkipWithError("refused");
    const auto t2 = Clock::now();
    memcpyNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    ++runs;
  }
  kernel::FreeContiguousMemory(a);
  kernel::FreeContiguousMemory(b);
  Report(state, "CopyRectsCpu", oursNs, memcpyNs, double(kBytes), runs);
}
BENCHMARK(BM_CopyRectsCpu)->Unit(benchmark::kMicrosecond);

// A setter's store and mark (one method word) against a plain relaxed store, with
// 1 and 4 threads writing different words of one state.
void BM_GpuStateSetter(benchmark::State& state) {
  // One state for all threads of a run and for later runs too; it is created once and never freed.
  static GpuState* shared = new GpuState;
  static std::atomic<uint32_t> plain[4][512];
  // Gives each of up to four threads a row of its own in `plain` and its own range of methods; a
  // fifth would share lane 0.
  const uint32_t lane = uint32_t(state.thread_index()) % 4;
  constexpr int kBatch = 4096;
  double oursNs = 0, plainNs = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      plain[lane][i & 511].store(uint32_t(i), std::memory_order_relaxed);
    }
    const auto t1 = Clock::now();
    // The method is a byte offset, four per word. Lane 1 starts at 512 * 4 = 0x800 and lane 3 ends
    // at 2047 * 4 = 0x1FFC, so threads never write the same word. Each batch passes over its 512
    // words eight times.
    for (int i = 0; i < kBatch; ++i) gpu::SetGpuMethod(*shared, (lane * 512 + (i & 511)) * 4, uint32_t(i));
    const auto t2 = Clock::now();
    plainNs += Ns(t0, t1);
    oursNs += Ns(t1, t2);
    runs += kBatch;
  }
  state.counters["ns_per_set"] = oursNs / double(runs);
  state.counters["plain_store_ns"] = plainNs / double(runs);
  // Every thread gets here with its own totals; only thread 0 reports, so a four-thread run gives
  // one result, made from that thread's times.
  if (state.thread_index() == 0)
    benchsupport::Result(state, "gpu_data: GpuState setter, " + std::to_string(state.threads()) +
                             " thread(s), vs a plain relaxed store",
                         oursNs / double(runs), plainNs / double(runs), "ns");
}
BENCHMARK(BM_GpuStateSetter)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
