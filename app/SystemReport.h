#pragma once
// The start-up system report at the top of every fresh log: build and time,
// install folder, OS, processor, memory, display adapters and the settings
// (the desktop size follows once SDL has started). Every source that fails gives "unknown", an empty part or no
// line; the report itself never fails.
#include <string>

namespace app {

// All lines at level 4; ends with the settings (LogSettings).
void LogSystemInfo();

// The same with the parts that come from elsewhere passed in (for tests).
struct SystemReportInputs {
  std::string title;          // UTF-8 window title
  std::string exeDirectory;
  std::string drmClassRoot = "/sys/class/drm";
  void (*logSettings)() = nullptr;
};
void LogSystemReport(const SystemReportInputs& inputs);

}  // namespace app
