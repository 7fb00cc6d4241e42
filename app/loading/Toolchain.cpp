/*
 * Turns the game's XBE into a loadable guest module by running external tools from the compiler
 * folder. Build writes the XBE into a scratch folder, has it translated to C++ sources, compiles
 * those in small parallel batches and links the objects into guest.so. Each tool runs as a child
 * process through RunTool, which yields false on a failed or cancelled run; Build turns that into
 * an exception carrying the user-facing text. The shared Progress record carries the stage and
 * counters out to the window and the cancel request in, which is polled between steps and while a
 * tool runs.
 */
#include "app/loading/Toolchain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// The translator's output and the module sources use this extension.
const char kSourceExtension[] = ".cpp";

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// The exception is only the way out of the build: PreparePortableGuestWith shows no error box once
// cancel is set, so this text reaches just the log.
void FailIfCancelled(const Progress& progress) {
  if (progress.cancel.load()) Fail("Preparation cancelled.");
}

// A missing path is a plain false, but a path that cannot be examined throws. Otherwise Build
// would take an unreadable library for an absent one and pick the other runtime.
bool Exists(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw fs::filesystem_error("exists", path, ec);
  return exists;
}

// The files a build cannot start without, as the compiler folder names them.
const char* const kToolchainFiles[] = {"xbe_vantor", "config/game.toml", "clang", "ld.lld"};

// A build without one of these would end in a bare "translation failed":
// say instead which are missing and what to do, as for a missing folder.
void RequireToolchainFiles(const fs::path& compilerDir) {
  // Collects every missing name before failing, so one message can read "clang, ld.lld".
  std::string missing;
  for (const char* name : kToolchainFiles) {
    // Only keeps status from throwing: on an error the type is not a regular file, so the name
    // counts as missing.
    std::error_code ec;
    // Links are followed: clang and ld.lld are links to the system's.
    if (fs::is_regular_file(fs::status(compilerDir / name, ec))) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (missing.empty()) return;
  Fail("The compiler folder is incomplete. It comes with the program and is needed to prepare the game code: copy "
       "it back beside the program, or install the program again. Missing in " +
       compilerDir.string() + ": " + missing);
}

// Closes its descriptor on every way out, including a throw from Fail; -1 means nothing to close.
// Must not be copied, or both copies would close the same number.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PreparePaths DefaultPreparePaths() {
  PreparePaths p;
  p.exeDirectory = ExeDirectory();
  // The running image itself, even if the file was replaced since it started.
  if (!platform::ExecutablePath().empty()) p.executable = "/proc/self/exe";
  p.userdata = UserdataDirectory();
  p.assets = p.exeDirectory / "assets";
  p.supportedSha1 = SupportedXbeSha1;
  return p;
}

// Compares path text only, without touching the disk. With the executable in /opt/k,
// /opt/k/compiler/clang becomes "compiler/clang", while /home/u/x would start with ".." and stays
// absolute. The short form resolves because RunTool starts tools in exeDirectory.
std::string ToolPathArgument(const PreparePaths& paths, const fs::path& path) {
  fs::path relative = path.lexically_relative(paths.exeDirectory);
  if (relative.empty() || *relative.begin() == "..") relative = path;
  return relative.generic_string();
}

// The first argument names the program too, so the list must not be empty. Throws only when the
// child's input or output cannot be redirected. Compile jobs call this from several threads at
// once.
bool RunTool(const PreparePaths& paths, Progress& progress, const std::vector<std::string>& arguments) {
  if (progress.cancel.load()) return false;
  const std::string& name = arguments.front();
  Descriptor log, null;
  // Never waited on, never through a link. A build log that cannot be written
  // (a folder that is not writable, something that stays in its place) does
  // not stop the build: the tools' output then goes nowhere, and the main log
  // says so once per preparation.
  const fs::path buildLog = paths.userdata / "logs" / "guest-build.log";
  log.fd = platform::OpenRegularFile(buildLog.string(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (log.fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (!progress.buildLogRefused.exchange(true))
      LogPrint(3, "guest: cannot write the build log %s (%s); building without it, the tools' messages are not kept",
               buildLog.string().c_str(), std::strerror(error));
    log.fd = platform::OpenCloexec("/dev/null", O_WRONLY);
  }
  null.fd = platform::OpenCloexec("/dev/null", O_RDONLY);
  if (log.fd < 0 || null.fd < 0) Fail("cannot redirect the guest compiler output");

  platform::ChildSpec spec;
  // An absolute name replaces exeDirectory in this join, so both forms ToolPathArgument returns
  // work.
  spec.program = (paths.exeDirectory / name).string();
  spec.arguments = arguments;
  spec.workingDirectory = paths.exeDirectory.string();
  spec.stdinFd = null.fd;
  spec.outputFd = log.fd;
  platform::SpawnStage stage;
  int error = 0;
  const int pid = platform::SpawnChild(spec, stage, error);
  if (pid < 0) {
    if (stage == platform::SpawnStage::SpawnFailed)
      LogPrint(3, "guest: cannot spawn %s (error %d: %s)", name.c_str(), error, std::strerror(error));
    else
      LogPrint(3, "guest: cannot start job for %s (error %d: %s)", name.c_str(), error, std::strerror(error));
    return false;
  }
  int exitCode = 1;
  // Waits in short slices so that a cancel is noticed while a long compile is still running.
  while (!platform::WaitChild(pid, 25, exitCode)) {
    if (progress.cancel.load()) {
      platform::KillChildGroup(pid);
      return false;
    }
  }
  if (exitCode == 0) return true;
  LogPrint(3, "guest: %s failed (exit %d)", name.c_str(), exitCode);
  return false;
}

bool CompileUnit(const PreparePaths& paths, const fs::path& source, const fs::path& object,
                 const fs::path& compilerDir, Progress& progress, const fs::path& guestCrt) {
  auto arg = [&](const fs::path& p) { return ToolPathArgument(paths, p); };
  // The exception flags matter beyond the build: LoadGuestModule throws X86Resume through the
  // module's frames and refuses a module without unwind tables. The shared link needs -fPIC.
  const std::vector<std::string> arguments = {
      arg(compilerDir / "clang"),
      "--target=x86_64-pc-linux-gnu",
      "-std=c++20",
      "-O2",
      "-march=x86-64-v2",
      "-fexceptions",
      "-fcxx-exceptions",
      "-fno-strict-aliasing",
      source == guestCrt ? "-fno-rtti" : "-frtti",
      "-fPIC",
      "-fno-crash-diagnostics",
      "-nostdinc",
      "-w",
      "-I",
      arg(compilerDir / "include"),
      "-I",
      arg(compilerDir),
      "-isystem",
      arg(compilerDir / "freestanding"),
      "-include",
      arg(compilerDir / "guest_hook_defines.h"),
      "-c",
      arg(source),
      "-o",
      arg(object),
  };
  if (!RunTool(paths, progress, arguments)) return false;
  // Atomic because jobs of one batch finish concurrently; failed units are not counted.
  progress.done.fetch_add(1);
  return true;
}

// Collects every job even after a failure, because running jobs still use Build's locals. The
// first exception wins over a plain false result.
void WaitCompileJobs(std::vector<std::future<bool>>& jobs) {
  bool ok = true;
  std::exception_ptr thrown;
  for (auto& job : jobs) {
    try {
      // get() must stand first: behind a false ok it would be skipped, and that job's exception
      // lost.
      ok = job.get() && ok;
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  jobs.clear();
  if (thrown) std::rethrow_exception(thrown);
  if (!ok) Fail("guest compilation failed");
}

// hardware_concurrency may report 0, which becomes 1; 16 threads become 4.
unsigned CompileBatchSize(unsigned hardwareThreads) { return std::clamp(hardwareThreads, 1u, 4u); }

void Build(const PreparePaths& paths, GameFiles& game, const fs::path& compilerDir, const fs::path& scratch,
           Progress& progress) {
  auto arg = [&](const fs::path& p) { return ToolPathArgument(paths, p); };
  FailIfCancelled(progress);
  RequireToolchainFiles(compilerDir);
  progress.stage = Translating;
  LogPrint(4, "guest: translating game code");
  fs::create_directories(scratch);

  const fs::path localXbe = scratch / "default.xbe";
  {
    Descriptor out;
    out.fd = platform::OpenCloexec(localXbe.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out.fd < 0 || !platform::WriteAll(out.fd, game.xbe.data(), game.xbe.size()))
      Fail("cannot write the local XBE for the recompiler");
    // Closed by hand to catch write errors reported only at close; clearing out.fd first keeps the
    // destructor from closing it again.
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) Fail("cannot close the local XBE");
  }
  const bool translated = RunTool(paths, progress,
                                  {arg(compilerDir / "xbe_vantor"), arg(compilerDir / "config" / "game.toml"),
                                   arg(localXbe), arg(scratch), "--xdk", arg(compilerDir / "xdk")});
  // Removed before the result is examined, so a failed translation leaves no copy either.
  fs::remove(localXbe);
  if (!translated) Fail("XBE translation failed");

  // The partitions in name order, so the link order (and the module's bytes)
  // does not depend on the order the file system lists them in.
  std::vector<fs::path> partitions;
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == kSourceExtension && name.rfind("x86_vantor.", 0) == 0)
      partitions.push_back(entry.path());
  }
  if (partitions.empty()) Fail("no guest partitions generated");
  // Text order, not numeric: "x86_vantor.10.cpp" sorts before "x86_vantor.2.cpp". It only has to
  // be the same each time.
  std::sort(partitions.begin(), partitions.end());
  std::vector<fs::path> sources = {scratch / (std::string("x86_func_mapping") + kSourceExtension)};
  sources.insert(sources.end(), partitions.begin(), partitions.end());

  const fs::path lib = compilerDir / "lib";
  const char* const guestRuntime[] = {"libxbe-vcruntime.a", "libxbe-ucrt-heap.a", "libxbe-ucrt-math.a"};
  const char* const hostRuntime[] = {"libc.so", "libstdc++.so", "libgcc_s.so"};
  // One guest library is enough to choose the guest set. The link loop below then requires all
  // three, so a partial set fails by name instead of falling back to the host libraries.
  bool haveGuestRuntime = false;
  for (const char* name : guestRuntime)
    if (Exists(lib / name)) {
      haveGuestRuntime = true;
      break;
    }
  const fs::path guestCrt = compilerDir / (std::string("portable_guest_crt") + kSourceExtension);
  sources.push_back(compilerDir / (std::string("portable_guest_module") + kSourceExtension));
  if (haveGuestRuntime) sources.push_back(guestCrt);

  // Set before the stage changes, so the window never draws the compile bar without its total.
  progress.total = uint32_t(sources.size());
  progress.stage = Compiling;
  LogPrint(4, "guest: compiling %u translation units", unsigned(sources.size()));

  std::vector<std::string> link = {arg(compilerDir / "ld.lld"),
                                   "-shared",
                                   "-nostdlib",
                                   "--eh-frame-hdr",
                                   "--no-undefined",
                                   "--output=" + arg(scratch / "guest.so"),
                                   "--version-script=" + arg(compilerDir / "guest.map")};
  for (const char* name : haveGuestRuntime ? guestRuntime : hostRuntime) {
    const fs::path path = lib / name;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    if (!fs::is_regular_file(status)) Fail("Missing guest link input: " + arg(path));
    link.push_back(arg(path));
  }

  const unsigned batch =
      CompileBatchSize(paths.hardwareThreads ? paths.hardwareThreads : std::thread::hardware_concurrency());
  // Declared after guestCrt, which the jobs reference: if the loop throws, these futures are
  // destroyed first, and their destructors wait for the jobs.
  std::vector<std::future<bool>> jobs;
  for (const fs::path& source : sources) {
    fs::path object = scratch / source.filename();
    object.replace_extension(".o");
    // Added in source order, not in order of completion, which keeps the link order fixed.
    link.push_back(arg(object));
    jobs.push_back(std::async(std::launch::async, [&paths, source, object, &compilerDir, &progress, &guestCrt] {
      return CompileUnit(paths, source, object, compilerDir, progress, guestCrt);
    }));
    // The next batch starts only when the whole previous one is done: 10 sources at batch size 4
    // run as 4, 4 and 2, the last collected after the loop.
    if (jobs.size() >= batch) WaitCompileJobs(jobs);
  }
  WaitCompileJobs(jobs);

  FailIfCancelled(progress);
  progress.stage = Linking;
  LogPrint(4, "guest: linking game code");
  if (!RunTool(paths, progress, link)) Fail("Guest module link failed.");
}

}  // namespace app
