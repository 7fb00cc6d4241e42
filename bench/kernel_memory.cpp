// Guest pool allocation against the host allocator with the same pattern, and
// the cost of committing guest pages against first-touching fresh host pages.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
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

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
