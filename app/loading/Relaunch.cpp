#include "app/loading/Relaunch.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/Handover.h"
#include "app/loading/LaunchData.h"
#include "app/services/Folders.h"
#include "app/services/Instance.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "kernel/Firmware.h"
#include "kernel/GuestMemory.h"
#include "net/XNet.h"
#include "platform/Files.h"
#include "platform/GatedProcess.h"
#include "platform/Process.h"

namespace app {
namespace {

constexpr int kHandoverTimeoutMs = 15000;
constexpr const char* kRelaunchedSwitch = "--relaunched";

}  // namespace

const char* FindTranslatedImage(std::string launchPath) {
  for (char& ch : launchPath) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (const TranslatedImage& image : Profile().translated_images) {
    const size_t n = std::strlen(image.xbe_suffix);
    if (launchPath.size() < n || launchPath.compare(launchPath.size() - n, n, image.xbe_suffix) != 0) continue;
    if (launchPath.size() == n) return image.image_name;
    const char before = launchPath[launchPath.size() - n - 1];
    if (before == '\\' || before == ';') return image.image_name;
  }
  return nullptr;
}

std::vector<std::string> RelaunchArguments(const std::string& executable, int argc, char** argv) {
  std::vector<std::string> out{executable};
  bool marked = false;
  for (int i = 1; i < argc; ++i) {
    out.emplace_back(argv[i]);
    marked = marked || out.back().find(kRelaunchedSwitch) != std::string::npos;
  }
  if (!marked) out.emplace_back(kRelaunchedSwitch);
  return out;
}

void RelaunchProcess(const char* imageName) {
  // The new instance binds the same ports: ours must be closed before it starts.
  xnet::CloseAllSockets();
  FlushLog();
  const std::string self = platform::ExecutablePath();
  const size_t slash = self.find_last_of('/');
  const std::string executable = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + imageName;
  const std::vector<std::string> arguments = RelaunchArguments(executable, ArgumentCount(), ArgumentVector());
  platform::GatedProcess child;
  int errorCode = 0;
  bool started = platform::StartGatedProcess(executable, arguments, child, errorCode);
  HandoverWaiter* waiter = nullptr;
  if (started) {
    // The name exists before the new process can look for it.
    waiter = CreateHandover(uint32_t(child.pid));
    // The new process takes this instance over (its hard disk and log) as
    // it starts; the old one only waits for its first frames from here on.
    ReleaseInstanceClaim();
    started = platform::OpenGate(child, errorCode);
  }
  if (!started) {
    if (waiter) WaitForHandover(waiter, 0);
    // A relaunch that did not happen is a failure, not a normal end.
    LogPrint(3, "relaunch: cannot start %s (%d)", imageName, errorCode);
    FlushLog();
    platform::ExitImmediately(1);
  }
  WaitForHandover(waiter, kHandoverTimeoutMs);
  platform::ExitImmediately(0);
}

bool LaunchTranslatedImage(const std::string& launchPath, uint32_t launchDataPage) {
  const char* image = FindTranslatedImage(launchPath);
  if (!image) return false;
  uint8_t page[kLaunchDataPageSize];
  // A page that cannot be read or a file that cannot be written does not stop
  // the relaunch: the new process then boots without launch data.
  if (kernel::ReadGuest(launchDataPage, page, sizeof page)) {
    const std::string path = LaunchDataPath();
    MakeRoomForOwnedFile(path);
    if (!platform::WriteFileAtomically(path, page, sizeof page))
      LogPrint(3, "relaunch: cannot write %s (%s); the new process starts without launch data", path.c_str(),
               std::strerror(errno));
  }
  LogPrint(1, "relaunching into %s", launchPath.c_str());
  RelaunchProcess(image);
}

void InstallLaunchHandler() { kernel::SetLaunchHandler(&LaunchTranslatedImage); }

}  // namespace app
