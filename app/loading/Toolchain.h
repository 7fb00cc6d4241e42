#pragma once
// The toolchain runs that turn the game's default.xbe into guest.so: the
// translator, clang once per translation unit (in batches of up to four), and
// the linker. Each tool is a child process in its own process group, run from
// the executable's folder with relative path arguments, its output appended to
// userdata/logs/guest-build.log (or dropped, said once in the main log, when
// that file cannot be written); a cancel kills the whole group within 25 ms.
// Failures are std::runtime_error texts (or file-system errors) that reach the
// user through the preparation window.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/loading/GameFiles.h"
#include "app/loading/Progress.h"

namespace app {

// Where preparation finds and puts things. The defaults come from the running
// executable; tests point them elsewhere.
struct PreparePaths {
  std::filesystem::path exeDirectory;  // tools run here; path arguments are relative to it
  std::filesystem::path executable;    // the running image, hashed into the build key
  std::filesystem::path userdata;
  std::filesystem::path assets;
  std::string supportedSha1;
  unsigned hardwareThreads = 0;  // 0: the machine's
};
PreparePaths DefaultPreparePaths();

// A path as the tools see it: relative to the executable's folder, "/"-joined.
std::string ToolPathArgument(const PreparePaths& paths, const std::filesystem::path& path);

// Runs one tool (arguments[0] is its path argument); true only when it ran to
// the end with exit code 0. Returns false at once when cancel is set.
bool RunTool(const PreparePaths& paths, Progress& progress, const std::vector<std::string>& arguments);

// One compile job: clang on source into object; adds 1 to progress.done on success.
bool CompileUnit(const PreparePaths& paths, const std::filesystem::path& source, const std::filesystem::path& object,
                 const std::filesystem::path& compilerDir, Progress& progress,
                 const std::filesystem::path& guestCrt);

// Waits for every pending job in start order, clears the list, and fails with
// "guest compilation failed" when any returned false.
void WaitCompileJobs(std::vector<std::future<bool>>& jobs);

// Compile jobs per batch: the hardware threads, at least 1, at most 4.
unsigned CompileBatchSize(unsigned hardwareThreads);

// Translates, compiles and links guest.so into scratch. A compiler folder
// without the translator, its configuration, clang or ld.lld fails first,
// naming the missing ones.
void Build(const PreparePaths& paths, GameFiles& game, const std::filesystem::path& compilerDir,
           const std::filesystem::path& scratch, Progress& progress);

}  // namespace app
