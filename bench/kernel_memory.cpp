// Guest pool allocation against the host allocator with the same pattern, the
// cost of committing guest pages against first-touching fresh host pages, and
// the checked guest copies against plain memcpy.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Allocate + free of one block while `live` blocks (with holes between them)
// stay allocated, in the guest pool and with malloc.
void BM_PoolAllocateFree(benchmark::State& state) {
  kernel::ReserveGuestSpace();
  kernel::ResetGuestMemoryForTests();
  const int live = int(state.range(0));
  std::mt19937 rng(7);
  std::vector<uint32_t> guestBlocks;
  std::vector<void*> hostBlocks;
  for (int i = 0; i < live; ++i) {
    uint32_t size = 16 + rng() % 240;
    guestBlocks.push_back(kernel::AllocateSystemMemory(size, 0));
    hostBlocks.push_back(std::malloc(size));
  }
  // Free every third block so the free list holds many small holes.
  for (int i = 0; i < live; i += 3) {
    kernel::FreeSystemMemory(guestBlocks[i]);
    std::free(hostBlocks[i]);
  }
  double guestNs = 0, hostNs = 0;
  uint64_t ops = 0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The guest pool hands out zero-filled blocks, so the host side zeroes
    // too; the clobber keeps the compiler from dropping the zeroing of a block
    // that is freed right after.
    for (int i = 0; i < kBatch; ++i) {
      void* p = std::malloc(512);
      benchmark::DoNotOptimize(p);
      std::memset(p, 0, 512);
      benchmark::ClobberMemory();
      std::free(p);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      uint32_t a = kernel::AllocateSystemMemory(512, 0);
      benchmark::DoNotOptimize(a);
      benchmark::ClobberMemory();
      kernel::FreeSystemMemory(a);
    }
    auto t2 = Clock::now();
    hostNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    guestNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ops += kBatch;
  }
  for (int i = 1; i < live; ++i) {
    if (i % 3) std::free(hostBlocks[i]);
  }
  state.counters["guest_ns"] = guestNs / double(ops);
  state.counters["malloc_ns"] = hostNs / double(ops);
  state.counters["ratio"] = guestNs / hostNs;
  benchsupport::Result(state, "kernel_memory: pool allocate and free, " + std::to_string(state.range(0)) +
                           " blocks, vs malloc and free",
                       guestNs / double(ops), hostNs / double(ops), "ns");
}
BENCHMARK(BM_PoolAllocateFree)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Commit + first touch + decommit of a 16-page guest range, against mapping,
// touching and unmapping 16 fresh host pages.
void BM_CommitPerPage(benchmark::State& state) {
  kernel::ReserveGuestSpace();
  constexpr uint32_t kPages = 16, kBase = 0x00800000;
  double guestNs = 0, hostNs = 0;
  uint64_t pages = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    void* p = mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (uint32_t i = 0; i < kPages; ++i) static_cast<volatile uint8_t*>(p)[i * 4096] = 1;
    munmap(p, kPages * 4096);
    auto t1 = Clock::now();
    kernel::CommitGuestPages(kBase, kPages * 4096);
    uint8_t* g = kernel::GuestSpan(kBase, kPages * 4096);
    for (uint32_t i = 0; i < kPages; ++i) static_cast<volatile uint8_t*>(g)[i * 4096] = 1;
    kernel::DecommitGuestPages(kBase, kPages * 4096);
    auto t2 = Clock::now();
    hostNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    guestNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    pages += kPages;
  }
  state.counters["guest_ns_per_page"] = guestNs / double(pages);
  state.counters["host_ns_per_page"] = hostNs / double(pages);
  state.counters["ratio"] = guestNs / hostNs;
  benchsupport::Result(state, "kernel_memory: committing a guest page vs first-touching a host page",
                       guestNs / double(pages), hostNs / double(pages), "ns");
}
BENCHMARK(BM_CommitPerPage)->Unit(benchmark::kMicrosecond);

// The checked copies (range check and the unmap gate around memcpy) against
// memcpy of the same bytes between host buffers: one word, as host code reads
// the title's records, and 1 MiB, as a bulk upload; with 0 or 3 other threads
// copying 1 MiB back to back from the same guest buffer at the same time.
void BM_GuestCopy(benchmark::State& state) {
  kernel::ReserveGuestSpace();
  kernel::ResetGuestMemoryForTests();
  const uint32_t bytes = uint32_t(state.range(0));
  const int others = int(state.range(1));
  constexpr uint32_t kBase = 0x00400000, kBulk = 1u << 20;
  // A page more than the bulk copy: the copies start up to 28 bytes in.
  if (!kernel::CommitGuestPages(kBase, kBulk + 4096)) {
    state.SkipWithError("cannot commit the guest buffer");
    return;
  }
  kernel::FillGuest(kBase, 0x5A, kBulk);
  std::vector<uint8_t> source(kBulk + 4096, 0x5A), target(kBulk);
  std::atomic<bool> stop{false};
  std::vector<std::thread> copiers;
  for (int i = 0; i < others; ++i) {
    copiers.emplace_back([&] {
      std::vector<uint8_t> own(kBulk);
      while (!stop.load(std::memory_order_relaxed)) kernel::ReadGuest(kBase, own.data(), kBulk);
    });
  }
  const int batch = bytes <= 64 ? 4096 : 4;
  double guestNs = 0, hostNs = 0;
  uint64_t ops = 0;
  bool refused = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      std::memcpy(target.data(), source.data() + (i & 7) * 4, bytes);
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      refused |= !kernel::ReadGuest(kBase + (i & 7) * 4, target.data(), bytes);
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    hostNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    guestNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ops += batch;
  }
  stop = true;
  for (auto& t : copiers) t.join();
  if (refused) {
    state.SkipWithError("a guest copy was refused");
    return;
  }
  state.counters["guest_ns"] = guestNs / double(ops);
  state.counters["memcpy_ns"] = hostNs / double(ops);
  state.counters["ratio"] = guestNs / hostNs;
  benchsupport::Result(state, "kernel_memory: ReadGuest of " + std::to_string(bytes) + " bytes, " +
                           std::to_string(others) + " other copiers, vs memcpy",
                       guestNs / double(ops), hostNs / double(ops), "ns");
}
BENCHMARK(BM_GuestCopy)
    ->Args({4, 0})
    ->Args({4, 3})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 3})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
