#pragma once
// Helpers for the kernel object, wait and thread tests: guest space without a
// reset (kernel threads such as "dpc" outlive a test), guest blocks, export
// calls by ordinal, and guest threads whose body is host test code.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "kernel/Dispatch.h"
#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "kernel/X86Context.h"

namespace kestrel_test {

// A committed guest stack per host thread that calls exports.
inline X86Context ExportContext() {
  static std::mutex m;
  static uint32_t next = 0x00200000;
  std::lock_guard lock(m);
  uint32_t top = next;
  next += 0x10000;
  EXPECT_TRUE(kernel::CommitGuestPages(top - 0x10000, 0x10000));
  X86Context ctx;
  ctx.esp = top - 0x100;
  return ctx;
}

struct ExportResult {
  uint32_t eax = 0;
  uint32_t edx = 0;
  uint32_t popped = 0;  // bytes esp rose by
};

// Calls an export by ordinal with stdcall arguments on ctx's stack (a fake
// return address at esp), ecx/edx taken from ctx.
inline ExportResult CallExport(X86Context& ctx, uint32_t ordinal,
                               std::initializer_list<uint32_t> arguments) {
  uint32_t start = ctx.esp;
  std::vector<uint32_t> words(arguments);
  for (size_t i = words.size(); i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, words[i]);
  }
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, 0x12345678);
  uint32_t before = ctx.esp;
  guest::CallKernelExport(ctx, GuestMemoryBase, ordinal);
  ExportResult r{ctx.eax, ctx.edx, ctx.esp - before};
  ctx.esp = start;
  return r;
}

// Guest blocks from the system pool, zero-filled.
inline uint32_t Block(uint32_t size) { return kernel::AllocateSystemMemory(size, 16); }

class KernelObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kernel::ReserveGuestSpace()); ctx = ExportContext(); }
  X86Context ctx;
};

// ---- Guest threads running host code -------------------------------------------

using GuestBody = std::function<uint32_t(X86Context&)>;

inline std::mutex& BodiesMutex() { static std::mutex m; return m; }
inline std::unordered_map<uint32_t, GuestBody>& Bodies() {
  static std::unordered_map<uint32_t, GuestBody> bodies;
  return bodies;
}

inline void BodyTrampoline(X86Context& ctx, uint8_t*) {
  uint32_t key = kernel::ReadU32(ctx.esp + 4);
  GuestBody body;
  {
    std::lock_guard lock(BodiesMutex());
    auto it = Bodies().find(key);
    if (it != Bodies().end()) {
      body = std::move(it->second);
      Bodies().erase(it);
    }
  }
  ctx.eax = body ? body(ctx) : 0xDEAD;
}

inline uint32_t RegisterBody(GuestBody body) {
  static uint32_t next = 1;
  std::lock_guard lock(BodiesMutex());
  uint32_t key = next++;
  Bodies()[key] = std::move(body);
  return key;
}

inline uint32_t TrampolineAddress() { return guest::HostCallbackAddress(&BodyTrampoline); }

// Creates (and unless told otherwise starts) a guest thread running body.
inline kernel::ThreadPtr StartGuest(GuestBody body, bool suspended = false, uint32_t stack = 0,
                                    uint32_t tls = 0, bool start = true) {
  kernel::ThreadPtr t = kernel::CreateGuestThread(stack, tls, 0, TrampolineAddress(),
                                                  RegisterBody(std::move(body)), suspended);
  if (t && start) {
    EXPECT_TRUE(kernel::StartThread(t));
  }
  return t;
}

// Waits (host side) until the thread has ended; false after 20 s.
inline bool Join(const kernel::ThreadPtr& t) {
  return kernel::WaitForObjects({t}, false, -200000000, false) == 0;
}

// Polls a condition for up to 20 s.
inline bool Eventually(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A host function reachable at a guest address: records its three stdcall
// arguments through a per-test sink.
struct CallRecord {
  uint32_t a1, a2, a3, a4;
  uint32_t threadId;
  std::string threadName;
};

}  // namespace kestrel_test
