/*
 * Keeps one row per kernel ordinal, filled by two routes: registrars store a host function with
 * its calling convention, and data exports get a guest address carved from a rising cursor.
 * Lookups index the same rows without a lock, and an ordinal past the table gets a fallback value
 * instead of an out-of-range read. Only the carving of data blocks takes the mutex.
 */
#include "kernel/ExportTable.h"

#include <mutex>

namespace guest {

namespace detail {
// Constant-initialised, so registrars running before this file's own static
// initialisers find a ready table.
constinit KernelExport g_kernelExportRows[kKernelExportCount];
}  // namespace detail

namespace {

KernelExport (&g_rows)[kKernelExportCount] = detail::g_kernelExportRows;
constinit std::mutex g_dataMutex;
constinit uint32_t g_dataCursor = 0x80001000;
const KernelExport g_emptyRow{};

}  // namespace

void RegisterKernelExport(uint32_t ordinal, const char* name, HostFunction function, CallConvention convention,
                          uint8_t argumentWords) {
  // An ordinal past the table is dropped silently. A second registration of the same ordinal
  // replaces the first but leaves its data address alone.
  if (ordinal >= kKernelExportCount) return;
  KernelExport& row = g_rows[ordinal];
  row.name = name;
  row.function = function;
  row.convention = convention;
  row.argumentWords = argumentWords;
}

uint32_t ReserveKernelData(uint32_t ordinal, const char* name, uint32_t size) {
  if (ordinal >= kKernelExportCount) return 0;
  std::lock_guard lock(g_dataMutex);
  KernelExport& row = g_rows[ordinal];
  if (row.dataAddress) return row.dataAddress;
  uint32_t start = (g_dataCursor + 15) & ~15u;
  // Sizes round up too: 20 bytes at 80001000 move the cursor to 80001020.
  g_dataCursor = start + ((size + 15) & ~15u);
  row.name = name;
  row.dataAddress = start;
  return start;
}

uint32_t KernelDataAddress(uint32_t ordinal) {
  return ordinal < kKernelExportCount ? g_rows[ordinal].dataAddress : 0;
}

bool IsKernelExportImplemented(uint32_t ordinal) {
  return ordinal < kKernelExportCount && (g_rows[ordinal].function || g_rows[ordinal].dataAddress);
}

const char* KernelExportName(uint32_t ordinal) {
  if (ordinal < kKernelExportCount && g_rows[ordinal].name) return g_rows[ordinal].name;
  if (ordinal >= 1 && ordinal < kKernelExportNameCount) return KernelExportNames[ordinal];
  return "?";
}

const KernelExport& KernelExportRow(uint32_t ordinal) {
  return ordinal < kKernelExportCount ? g_rows[ordinal] : g_emptyRow;
}

uint32_t StackBytesPopped(const KernelExport& row) {
  // The first 4 bytes are the return address: a Stdcall row with 3 words gives 16.
  return row.convention == CallConvention::Cdecl ? 4 : 4 + 4 * row.argumentWords;
}

}  // namespace guest
