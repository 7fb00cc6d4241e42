/*
 * Writes the system report to the log, one fact per line, ending with the settings. LogSystemInfo
 * fills in the title, folder and settings callback, and LogSystemReport queries the platform for
 * the rest.
 */
#include "app/SystemReport.h"

#include <ctime>

#include "app/Window.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "platform/SystemInfo.h"

namespace app {

void LogSystemReport(const SystemReportInputs& inputs) {
  char when[32] = "unknown";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The stamp needs 19 characters and a terminator, so it fits in 32; if the local time cannot be
  // found, "unknown" stays.
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  LogPrint(4, "%s (%s), %s", inputs.title.c_str(), "default.xbe", when);
  LogPrint(4, "Path: %s", inputs.exeDirectory.c_str());
  LogPrint(4, "OS: %s", platform::OperatingSystemName().c_str());
  LogPrint(4, "CPU: %s (%lu threads)", platform::ProcessorBrand().c_str(),
           platform::LogicalProcessorCount());
  // Divides by 2^30, so 17179869184 bytes print as 16.0 GB.
  LogPrint(4, "RAM: %.1f GB", double(platform::PhysicalMemoryBytes()) / double(1ull << 30));
  const auto adapters = platform::DisplayAdapters(inputs.drmClassRoot);
  for (size_t i = 0; i < adapters.size(); ++i)
    LogPrint(4, "GPU %zu: %s%s", i + 1, adapters[i].description.c_str(),
             adapters[i].primary ? " (primary)" : "");
  // No "Desktop:" line here: SDL video has not started, so the desktop size
  // is not known yet; start-up logs it once SDL has it.
  if (inputs.logSettings) inputs.logSettings();
}

void LogSystemInfo() {
  SystemReportInputs inputs;
  // Assigning a null pointer to a std::string is undefined, hence the test.
  inputs.title = Profile().window_title ? Profile().window_title : "";
  inputs.exeDirectory = ExeDirectory().string();
  inputs.logSettings = LogSettings;
  LogSystemReport(inputs);
}

}  // namespace app
