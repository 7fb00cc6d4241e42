/*
 * Runs a registered kernel export on a guest stack and hands its results back to the test.
 * ExportTest prepares guest memory and one context, and its Call forwards that context to
 * CallExport, so registers and memory carry over between calls in a test.
 */
#pragma once
// Calls kernel exports the way translated code does: stack arguments pushed
// last-first, a return address, ecx/edx for fastcall; reports eax, edx and the
// bytes the export removed from the stack.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "tests/kernel/GuestFixture.h"

namespace kestrel_test {

struct ExportResult {
  uint32_t eax = 0;
  uint32_t edx = 0;
  // Includes the return address: three stack arguments removed by the export give 16, none gives
  // 4.
  uint32_t popped = 0;
};

constexpr uint32_t kFakeReturnAddress = 0x00012340;

inline ExportResult CallExport(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args,
                               uint32_t ecx = 0, uint32_t edx = 0) {
  const uint32_t saved = ctx.esp;
  std::vector<uint32_t> list(args);
  // Pushing backwards puts the first argument at esp + 4 and the second at esp + 8 once the return
  // address is on the stack.
  for (size_t i = list.size(); i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, list[i]);
  }
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, kFakeReturnAddress);
  const uint32_t atCall = ctx.esp;
  ctx.ecx = ecx;
  ctx.edx = edx;
  guest::HostFunction fn = guest::KernelExportFunction(ordinal);
  EXPECT_NE(fn, nullptr) << "ordinal " << ordinal << " is not registered";
  ExportResult result;
  // The expectation above only records a failure, so this return keeps the null function from
  // being called.
  if (!fn) return result;
  fn(ctx, GuestMemoryBase);
  result.eax = ctx.eax;
  result.edx = ctx.edx;
  result.popped = ctx.esp - atCall;
  // Restored whatever the export removed, so exports that leave their arguments behind do not use
  // up the stack.
  ctx.esp = saved;
  return result;
}

// A guest-space fixture with a committed scratch area for test data.
class ExportTest : public GuestSpaceTest {
 protected:
  static constexpr uint32_t kArea = 0x00200000;
  static constexpr uint32_t kAreaSize = 0x10000;
  X86Context ctx;
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ctx = MakeContext();
    ASSERT_TRUE(kernel::CommitGuestPages(kArea, kAreaSize));
  }
  ExportResult Call(uint32_t ordinal, std::initializer_list<uint32_t> args, uint32_t ecx = 0, uint32_t edx = 0) {
    return CallExport(ctx, ordinal, args, ecx, edx);
  }
  // A failed assertion leaves only this helper; the calling test goes on.
  void Put(uint32_t address, const void* bytes, size_t n) { ASSERT_TRUE(kernel::WriteGuest(address, bytes, n)); }
  // The extra byte writes the terminating NUL; PutWide adds two bytes for the same reason.
  void PutText(uint32_t address, const std::string& text) { Put(address, text.c_str(), text.size() + 1); }
  void PutWide(uint32_t address, const std::u16string& text) { Put(address, text.c_str(), 2 * text.size() + 2); }
  std::string Bytes(uint32_t address, size_t n) {
    std::string s(n, '\0');
    EXPECT_TRUE(kernel::ReadGuest(address, s.data(), n));
    return s;
  }
  // n counts 16-bit units, not bytes.
  std::u16string Units(uint32_t address, size_t n) {
    std::u16string s(n, u'\0');
    EXPECT_TRUE(kernel::ReadGuest(address, s.data(), 2 * n));
    return s;
  }
};

}  // namespace kestrel_test
