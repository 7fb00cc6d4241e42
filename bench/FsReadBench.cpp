// File-system throughput: a 256 MiB file read from a disc image through
// NtReadFile in 64 KiB reads into guest memory, against dd copying the same
// bytes to /dev/null in the same run; and the cost of a mis-cased path lookup
// through the device map (a folder listing on Linux) in a 5000-entry folder,
// against a native lookup of the same file by its exact name: a plain stat()
// of the exact-case host path. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/fs/DeviceMap.h"
#include "kernel/fs/DiscImage.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = 256ull << 20;
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kDataSector = 34;

std::string g_folder;
std::string g_image;

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A minimal image: the descriptor, a root table with one file, the file's data.
bool WriteImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t sector[2048] = {};
  const char magic[] = "MICROSOFT*XBOX*MEDIA";
  std::memcpy(sector, magic, 20);
  // These two words locate the root table: sector 33, 2048 bytes long. The descriptor itself goes
  // to byte 0x10000, which is sector 32, and the file's data follows the table at sector 34.
  Put32(sector + 20, 33);
  Put32(sector + 24, 2048);
  // The second copy of the magic fills the last 20 bytes of the sector: 0x7EC + 20 = 2048.
  std::memcpy(sector + 0x7EC, magic, 20);
  bool ok = ::pwrite(fd, sector, 2048, 0x10000) == 2048;
  uint8_t table[2048];
  // Everything past the single entry stays 0xFF. The entry is 14 bytes of fields, cleared on the
  // next line, and then the name, whose length of 8 is stored in byte 13.
  std::memset(table, 0xFF, sizeof(table));
  std::memset(table, 0, 14);
  Put32(table + 4, kDataSector);
  Put32(table + 8, uint32_t(kFileSize));
  table[12] = 0x80;
  table[13] = 8;
  std::memcpy(table + 14, "data.bin", 8);
  ok = ok && ::pwrite(fd, table, 2048, 33 * 2048) == 2048;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0; ok && done < kFileSize; done += chunk.size()) {
    // One byte in every 4096 takes the number of the current MiB, 0 to 255, so the chunks differ
    // from one another.
    for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = uint8_t(done >> 20);
    ok = ::pwrite(fd, chunk.data(), chunk.size(), off_t(kDataSector * 2048ull + done)) == ssize_t(chunk.size());
  }
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && ok;
}

// Calls a kernel export as guest code would: the arguments go on the guest stack with one extra
// word below them in the return address's place, and the result comes back in eax. Eight arguments
// lower esp by 36 bytes. Callers set esp again before each call, so nothing builds up on the stack
// from one call to the next.
uint32_t CallExport(X86Context& ctx, uint32_t ordinal, std::vector<uint32_t> args) {
  args.insert(args.begin(), 0x00DEAD00);
  ctx.esp -= uint32_t(args.size()) * 4;
  kernel::WriteGuest(ctx.esp, args.data(), args.size() * 4);
  guest::CallIndirect(ctx, GuestMemoryBase, guest::KernelThunkAddress(ordinal));
  return ctx.eax;
}

void BM_NtReadFileFromImage(benchmark::State& state) {
  X86Context ctx;
  const uint32_t stack = 0x00100000, scratch = 0x00200000, buffer = 0x00300000;
  kernel::CommitGuestPages(stack - 0x10000, 0x10000);
  kernel::CommitGuestPages(scratch, 0x10000);
  kernel::CommitGuestPages(buffer, kChunk);
  std::string name = "D:\\data.bin";
  kernel::WriteGuest(scratch + 0x100, name.data(), name.size());
  // A counted string: length, capacity and the address of the characters, so no terminator is
  // written. The three words at scratch + 0x30 then point to it for the open call.
  kernel::WriteU16(scratch + 0x20, uint16_t(name.size()));
  kernel::WriteU16(scratch + 0x22, uint16_t(name.size()));
  kernel::WriteU32(scratch + 0x24, scratch + 0x100);
  uint32_t oa[3] = {0, scratch + 0x20, 0};
  kernel::WriteGuest(scratch + 0x30, oa, 12);
  for (auto _ : state) {
    ctx.esp = stack - 0x100;
    if (CallExport(ctx, 202, {scratch, 0, scratch + 0x30, scratch + 8, 0, 0}) != 0) {
      state.SkipWithError("NtOpenFile failed");
      return;
    }
    uint32_t handle = kernel::ReadU32(scratch);
    uint64_t total = 0;
    for (;;) {
      ctx.esp = stack - 0x100;
      // Any nonzero status ends the loop, whether end of file or a failure; the total checked
      // below tells the two apart. A full pass is 4096 successful reads of 64 KiB.
      if (CallExport(ctx, 219, {handle, 0, 0, 0, scratch + 8, buffer, kChunk, 0}) != 0) break;
      // The status block passed to the call starts at scratch + 8, and its second word holds the
      // number of bytes read.
      total += kernel::ReadU32(scratch + 12);
    }
    kernel::CloseHandle(handle);
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
}

void BM_DdSameBytes(benchmark::State& state) {
  std::string input = "if=" + g_image, skip = "skip=" + std::to_string(kDataSector * 2048ull);
  std::string count = "count=" + std::to_string(kFileSize);
  // skip_bytes and count_bytes make dd take both numbers as bytes. The data starts at 34 * 2048 =
  // 69632, which is not a multiple of the 64K block size.
  std::vector<std::string> argv = {"dd", input, "of=/dev/null", "bs=64K", skip, count,
                                   "iflag=skip_bytes,count_bytes", "status=none"};
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must stay alive and unchanged through every
  // spawn.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "dd", nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start dd");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
}

// The native baseline of the lookups: the same file found by its exact name
// with a plain stat() of its host path, none of our code in between.
void BM_NativeStatExactCase(benchmark::State& state) {
  // Names the last of the files that main creates, spelled exactly as on disk.
  const std::string path = g_folder + "/hdd/E/many/name4999.dat";
  for (auto _ : state) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      state.SkipWithError("stat of the exact-case path failed");
      return;
    }
    benchmark::DoNotOptimize(st.st_ino);
  }
}

void BM_ResolveMisCased(benchmark::State& state) {
  for (auto _ : state) {
    // Both the folder and the file name differ in case from the names on disk.
    kernel::PathResolution r = kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\MANY\\NAME4999.DAT", "");
    benchmark::DoNotOptimize(r.hostPath);
  }
}

// The same lookup in a folder that just changed, so its index is rebuilt:
// the cost of listing the folder.
void BM_ResolveMisCasedChangedFolder(benchmark::State& state) {
  std::string folder = g_folder + "/hdd/E/many";
  for (auto _ : state) {
    // The timestamp update, which sets the folder's times to now, is kept out of the measured
    // time.
    state.PauseTiming();
    ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
    state.ResumeTiming();
    kernel::PathResolution r = kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\many\\NAME4999.DAT", "");
    benchmark::DoNotOptimize(r.hostPath);
  }
}

// Real time is needed for a fair comparison: dd works in a child process, whose time would not
// appear in this process's CPU time. It also adds "/real_time" to the benchmark's name, which the
// lookup with a trailing slash in main relies on.
BENCHMARK(BM_NtReadFileFromImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(benchsupport::MinTime(1.0));
BENCHMARK(BM_DdSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(benchsupport::MinTime(1.0));
BENCHMARK(BM_NativeStatExactCase)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ResolveMisCased)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ResolveMisCasedChangedFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fsbench-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return 1;
  g_folder = buffer.data();
  g_image = g_folder + "/game.iso";
  // Guest space has to be reserved before the read benchmark commits pages in it.
  if (!WriteImage(g_image) || !kernel::ReserveGuestSpace()) return 1;
  std::filesystem::create_directories(g_folder + "/hdd/E/many");
  // The files are empty because the lookups need only their names.
  for (int i = 0; i < 5000; ++i) {
    std::FILE* f = std::fopen((g_folder + "/hdd/E/many/name" + std::to_string(i) + ".dat").c_str(), "w");
    if (f) std::fclose(f);
  }
  auto image = std::make_unique<kernel::DiscImage>();
  std::string error;
  if (!image->Open(g_image, error)) return 1;
  kernel::SetCurrentDiscImage(std::move(image));
  kernel::MountDrives(g_folder + "/game", g_folder + "/hdd");

  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput of the 256 MiB read, in MB/s.
  auto mbps = [](double ns) { return 256.0 * 1.048576 / (ns / 1e9); };
  // A benchmark that failed yields NaN from Find. It passes through mbps unchanged, and Result
  // then reports an error instead of printing a row.
  benchsupport::Result("fs_read: NtReadFile from a disc image vs dd of the same bytes",
                       mbps(reporter.Find("BM_NtReadFileFromImage")), mbps(reporter.Find("BM_DdSameBytes")), "MB/s",
                       benchsupport::AtLeast(0.8));
  const double exact = reporter.Find("BM_NativeStatExactCase") / 1e3;
  // The slash ends the name. Without it, if this benchmark had no time, the prefix would match
  // BM_ResolveMisCasedChangedFolder and report the wrong figure.
  benchsupport::Result("fs_read: mis-cased path lookup vs native stat() of the exact-case path",
                       reporter.Find("BM_ResolveMisCased/") / 1e3, exact, "us");
  benchsupport::Result("fs_read: mis-cased lookup in a just-changed 5000-entry folder vs native stat() of the "
                       "exact-case path",
                       reporter.Find("BM_ResolveMisCasedChangedFolder") / 1e3, exact, "us");
  std::error_code ec;
  kernel::SetCurrentDiscImage(nullptr);
  // The error_code overload does not throw, so a folder that cannot be removed does not change the
  // exit code.
  std::filesystem::remove_all(g_folder, ec);
  return benchsupport::ExitCode();
}
