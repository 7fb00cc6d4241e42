#include "app/services/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/SettingsText.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace app {
namespace {

const char* const kDisplayModes[] = {"fullscreen", "borderless", "windowed"};
const char* const kAspectNames[] = {"auto", "4:3", "16:9", "16:10", "21:9", "32:9"};
const float kAspectRatios[] = {0.0f, 4.0f / 3.0f, 16.0f / 9.0f, 1.6f, 7.0f / 3.0f, 32.0f / 9.0f};
const char* const kHdrModes[] = {"off", "auto", "on"};

constexpr float k16x9 = 16.0f / 9.0f;
constexpr float k4x3 = 4.0f / 3.0f;

// The ranges the values are used within. A window side beyond SDL's ints
// would fail the window; the samplers' highest anisotropy level is 16.
constexpr WholeNumberRange kWindowSideRange{0, 16384};
constexpr WholeNumberRange kRenderPercentRange{10, 400};
constexpr WholeNumberRange kFpsCapRange{};  // 0 is no cap; any other is the cap
constexpr WholeNumberRange kAnisotropyRange{0, 16};
constexpr WholeNumberRange kHdrPaperWhiteRange{80, 480};
constexpr WholeNumberRange kHdrPeakRange{80, 10000, true};  // 0: not set

struct KeyRange {
  const char* key;
  WholeNumberRange range;
};

// Every whole-number key of the record, in the file's order.
constexpr KeyRange kRecordRanges[] = {
    {"width", kWindowSideRange},
    {"height", kWindowSideRange},
    {"render_percent", kRenderPercentRange},
    {"fps_cap", kFpsCapRange},
    {"anisotropic_filtering", kAnisotropyRange},
    {"hdr_paper_white", kHdrPaperWhiteRange},
    {"hdr_peak", kHdrPeakRange},
};

enum class Read { Missing, Taken, Rejected };

// Integer rule: 0..4294967295, an exactly integral finite float, or a boolean.
Read ReadInteger(const toml::node* node, uint32_t& out) {
  if (!node) return Read::Missing;
  if (auto v = node->as_integer()) {
    int64_t i = v->get();
    if (i < 0 || i > int64_t(UINT32_MAX)) return Read::Rejected;
    out = uint32_t(i);
    return Read::Taken;
  }
  if (auto v = node->as_floating_point()) {
    double d = v->get();
    if (!std::isfinite(d) || d < 0.0 || d > double(UINT32_MAX) || d != std::floor(d))
      return Read::Rejected;
    out = uint32_t(d);
    return Read::Taken;
  }
  if (auto v = node->as_boolean()) {
    out = v->get() ? 1 : 0;
    return Read::Taken;
  }
  return Read::Rejected;
}

// Boolean rule: a boolean, or an integer (true when not 0).
Read ReadBoolean(const toml::node* node, bool& out) {
  if (!node) return Read::Missing;
  if (auto v = node->as_boolean()) {
    out = v->get();
    return Read::Taken;
  }
  if (auto v = node->as_integer()) {
    out = v->get() != 0;
    return Read::Taken;
  }
  return Read::Rejected;
}

// One of the names, compared exactly; its index.
template <size_t N>
Read ReadChoice(const toml::node* node, const char* const (&names)[N], size_t& out) {
  if (!node) return Read::Missing;
  auto v = node->as_string();
  if (!v) return Read::Rejected;
  for (size_t i = 0; i < N; ++i)
    if (v->get() == names[i]) {
      out = i;
      return Read::Taken;
    }
  return Read::Rejected;
}

Read ReadString(const toml::node* node, std::string& out) {
  if (!node) return Read::Missing;
  auto v = node->as_string();
  if (!v) return Read::Rejected;
  out = v->get();
  return Read::Taken;
}

// Keeps a copy of a settings file the program could not use in full, so the
// next save (which writes only what was understood) loses none of the user's
// text. An identical earlier copy is reused; a different one is not replaced.
std::string BackupName(const fs::path& path, int n) {
  return path.string() + (n == 1 ? ".bad" : ".bad-" + std::to_string(n));
}

// An earlier copy is read as a regular file of at most the size a settings
// file may have (a larger one cannot be the same text), and never from a pipe,
// which would block the start; a name held by anything else is passed over.
std::string BackUpSettingsFile(const fs::path& path, const std::string& text) {
  for (int n = 1; n <= 9; ++n) {
    std::string backup = BackupName(path, n);
    std::string existing;
    switch (platform::ReadRegularFile(backup, kMaxSettingsFileBytes, existing)) {
      case platform::ReadOutcome::Read:
        if (existing == text) return backup;
        continue;
      case platform::ReadOutcome::TooLarge:
        LogPrint(3, "settings: %s is larger than %zu bytes, so not a copy of this file; no copy is kept there",
                 backup.c_str(), kMaxSettingsFileBytes);
        continue;
      case platform::ReadOutcome::NotAFile:
        LogPrint(3, "settings: %s is not a regular file; no copy is kept there", backup.c_str());
        continue;
      case platform::ReadOutcome::Failed:
        LogPrint(3, "settings: %s could not be read (%s); no copy is kept there", backup.c_str(),
                 std::strerror(errno));
        continue;
      case platform::ReadOutcome::Missing:
        break;
    }
    if (platform::WriteFileAtomically(backup, text.data(), text.size())) return backup;
    return std::string();
  }
  return std::string();
}

// Renames the file to the first free backup name; empty when none is free or
// the rename fails (the file then stays where it was).
std::string MoveAsideSettingsFile(const fs::path& path) {
  for (int n = 1; n <= 9; ++n) {
    std::string backup = BackupName(path, n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) continue;
    fs::rename(path, backup, ec);
    return ec ? std::string() : backup;
  }
  return std::string();
}

// A value of the wrong kind (a negative number, a text) is refused with the
// range the program uses the value within, as the README's table gives it.
void SayWholeNumberRefused(const char* key, uint32_t keeping) {
  WholeNumberRange range;
  WholeNumberRangeOf(key, range);
  LogPrint(3, "settings: \"%s\" needs a whole number from %u to %u%s; keeping %u", key, range.lowest, range.highest,
           range.zero_too ? ", or 0" : "", keeping);
}

void SayBooleanRefused(const char* key, bool keeping) {
  LogPrint(3, "settings: \"%s\" needs true or false; keeping %s", key, keeping ? "true" : "false");
}

void UseU32(const toml::table& t, const char* key, Relaxed<uint32_t>& field, bool& rejected) {
  uint32_t v = field;
  Read r = ReadInteger(t.get(key), v);
  if (r == Read::Taken) field = v;
  if (r == Read::Rejected) {
    SayWholeNumberRefused(key, v);
    rejected = true;
  }
}

void UseBool(const toml::table& t, const char* key, Relaxed<bool>& field, bool& rejected) {
  bool v = field;
  Read r = ReadBoolean(t.get(key), v);
  if (r == Read::Taken) field = v;
  if (r == Read::Rejected) {
    SayBooleanRefused(key, v);
    rejected = true;
  }
}

template <size_t N>
void UseChoice(const toml::table& t, const char* key, const char* const (&names)[N],
               SharedString& field, bool& rejected) {
  size_t index = 0;
  Read r = ReadChoice(t.get(key), names, index);
  if (r == Read::Taken) field = std::string(names[index]);
  if (r == Read::Rejected) {
    LogPrint(3, "settings: \"%s\" has an unknown value; keeping '%s'", key, field.get().c_str());
    rejected = true;
  }
}

std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

// Why the last save failed, empty after one that succeeded; under SaveMutex.
std::string g_saveProblem;

// The keys of the file that a save would drop unread, as (key, table) pairs:
// absent from what a save writes (saved) and not taken out on purpose by the
// title's saving hook, which may retire a legacy key it migrated (a key of
// the file missing from kept, the file's table after that hook ran over it).
// A sub-table the save writes too is searched the same way.
void FindUnknownKeys(const toml::table& file, const toml::table& saved, const toml::table* kept,
                     const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [key, value] : file) {
    const std::string name(key.str());
    const toml::node* written = saved.get(name);
    if (!written) {
      if (!kept || kept->contains(name)) out.emplace_back(name, where);
      continue;
    }
    if (value.is_table() && written->is_table())
      FindUnknownKeys(*value.as_table(), *written->as_table(), nullptr,
                      where.empty() ? name : where + "." + name, out);
  }
}

// Where a symbolic link at path points, as written in the link; false when
// path is no link.
bool LinkTarget(const fs::path& path, std::string& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
  target = fs::read_symlink(path, ec).string();
  if (ec) target = "(unknown: " + ec.message() + ")";
  return true;
}

// A link at the settings file is read through, but a save puts a plain file
// in its place (the program never writes through a link), so the player
// hears of it at start, before any save. True when the link leads to no
// regular file: the defaults then stand, and nothing is read.
bool SayLinkAtLoad(const fs::path& path) {
  std::string target;
  if (!LinkTarget(path, target)) return false;
  std::error_code ec;
  const fs::file_status leads = fs::status(path, ec);
  if (fs::is_regular_file(leads)) {
    LogPrint(3, "settings: %s is a symbolic link to %s; the settings are read from there, and the next save "
                "replaces the link with a plain file (%s is left as it is)",
             path.string().c_str(), target.c_str(), target.c_str());
    return false;
  }
  const char* what = !fs::exists(leads)       ? "which does not exist"
                     : fs::is_directory(leads) ? "which is a folder"
                                               : "which is not a regular file";
  LogPrint(3, "settings: %s is a symbolic link to %s, %s; using the defaults, and the next save replaces the link "
              "with a plain file",
           path.string().c_str(), target.c_str(), what);
  return true;
}

}  // namespace

bool Settings::operator==(const Settings& o) const {
  return display_mode == o.display_mode && width == o.width && height == o.height &&
         render_percent == o.render_percent && fps_cap == o.fps_cap && vsync == o.vsync &&
         anisotropic_filtering == o.anisotropic_filtering &&
         aspect_ratio.get() == o.aspect_ratio.get() && ultrawide == o.ultrawide &&
         join_ip.get() == o.join_ip.get() && hdr.get() == o.hdr.get() &&
         hdr_paper_white == o.hdr_paper_white && hdr_peak == o.hdr_peak;
}

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

fs::path SettingsPath() {
  const char* name = Profile().settings_file_name;
  return name ? UserdataDirectory() / name : fs::path();
}

const char* DisplayModeName(uint32_t mode) { return mode < 3 ? kDisplayModes[mode] : nullptr; }

const char* AspectChoiceName(int choice) {
  return choice >= 0 && choice < 6 ? kAspectNames[choice] : nullptr;
}

int AspectChoiceFromName(const std::string& name) {
  for (int i = 0; i < 6; ++i)
    if (name == kAspectNames[i]) return i;
  return AspectAuto;
}

bool WholeNumberRangeOf(const std::string& key, WholeNumberRange& out) {
  for (const KeyRange& k : kRecordRanges)
    if (key == k.key) {
      out = k.range;
      return true;
    }
  for (const ExtensionSetting& ext : Profile().extension_settings)
    if (ext.value && key == ext.key) {
      out = WholeNumberRange{ext.lowest, ext.highest};
      return true;
    }
  return false;
}

uint32_t WithinRange(uint32_t value, const WholeNumberRange& range) {
  if (value == 0 && range.zero_too) return 0;
  return std::clamp(value, range.lowest, range.highest);
}

void LoadSettings() {
  fs::path path = SettingsPath();
  if (!path.empty()) LoadSettingsFrom(path);
}

void LoadSettingsFrom(const fs::path& path) {
  if (SayLinkAtLoad(path)) return;
  std::string text;
  switch (platform::ReadRegularFile(path.string(), kMaxSettingsFileBytes, text)) {
    case platform::ReadOutcome::Read:
      break;
    case platform::ReadOutcome::Missing:
      return;  // no file: the defaults stand
    case platform::ReadOutcome::NotAFile: {
      // Never read (a pipe would block); a save cannot replace a folder, so
      // the user must hear of it.
      std::error_code ec;
      if (fs::is_directory(path, ec))
        LogPrint(3, "settings: %s is a folder, not a file; using the defaults, and settings cannot be saved",
                 path.string().c_str());
      else
        LogPrint(3, "settings: %s is not a regular file; using the defaults", path.string().c_str());
      return;
    }
    case platform::ReadOutcome::TooLarge: {
      // Too large to copy in memory: the file itself becomes the backup.
      std::string backup = MoveAsideSettingsFile(path);
      LogPrint(3, "settings: %s could not be read (more than %zu bytes); using the defaults, the file was moved to %s",
               path.string().c_str(), kMaxSettingsFileBytes,
               backup.empty() ? "(nowhere: it could not be moved)" : backup.c_str());
      return;
    }
    case platform::ReadOutcome::Failed:
      LogPrint(3, "settings: %s could not be read (%s); using the defaults", path.string().c_str(),
               std::strerror(errno));
      return;
  }

  toml::table table;
  std::string reason;
  if (!ParseSettingsText(text, path.string(), table, reason)) {
    std::string backup = BackUpSettingsFile(path, text);
    LogPrint(3, "settings: %s could not be read (%s); using the defaults, a copy is kept as %s",
             path.string().c_str(), reason.c_str(),
             backup.empty() ? "(none: could not write it)" : backup.c_str());
    return;
  }

  Settings& s = GetSettings();
  bool rejected = false;
  {
    uint32_t mode = s.display_mode;
    size_t index = 0;
    Read r = ReadChoice(table.get("display_mode"), kDisplayModes, index);
    if (r == Read::Taken) s.display_mode = uint32_t(index);
    if (r == Read::Rejected) {
      LogPrint(3, "settings: \"display_mode\" has an unknown value; keeping '%s'",
               DisplayModeName(mode) ? DisplayModeName(mode) : "borderless");
      rejected = true;
    }
  }
  UseU32(table, "width", s.width, rejected);
  UseU32(table, "height", s.height, rejected);
  UseU32(table, "render_percent", s.render_percent, rejected);
  UseU32(table, "fps_cap", s.fps_cap, rejected);
  UseBool(table, "vsync", s.vsync, rejected);
  UseU32(table, "anisotropic_filtering", s.anisotropic_filtering, rejected);
  UseChoice(table, "aspect_ratio", kAspectNames, s.aspect_ratio, rejected);
  UseBool(table, "ultrawide", s.ultrawide, rejected);
  {
    std::string ip;
    Read r = ReadString(table.get("join_ip"), ip);
    if (r == Read::Taken) s.join_ip = ip;
    if (r == Read::Rejected) {
      LogPrint(3, "settings: \"join_ip\" needs a text; keeping '%s'", s.join_ip.get().c_str());
      rejected = true;
    }
  }
  UseChoice(table, "hdr", kHdrModes, s.hdr, rejected);
  UseU32(table, "hdr_paper_white", s.hdr_paper_white, rejected);
  UseU32(table, "hdr_peak", s.hdr_peak, rejected);

  const TitleProfile& profile = Profile();
  for (const ExtensionSetting& ext : profile.extension_settings) {
    const toml::node* node = table.get(ext.key);
    Read r = Read::Missing;
    if (ext.flag) r = ReadBoolean(node, *ext.flag);
    else if (ext.value) r = ReadInteger(node, *ext.value);
    if (r == Read::Rejected) {
      if (ext.flag) SayBooleanRefused(ext.key, *ext.flag);
      else SayWholeNumberRefused(ext.key, *ext.value);
      rejected = true;
    }
  }
  if (profile.settings_loaded && profile.settings_loaded(&table)) rejected = true;

  // A misspelt key is ignored, but the player hears of it once, and the file
  // as written is kept before a save leaves the key out.
  toml::table saved, kept = table;
  BuildSettingsTable(saved);
  BuildSettingsTable(kept);
  std::vector<std::pair<std::string, std::string>> unknown;
  FindUnknownKeys(table, saved, &kept, std::string(), unknown);
  for (const auto& [key, where] : unknown) {
    if (where.empty()) LogPrint(3, "settings: unknown key \"%s\" at the top level is ignored", key.c_str());
    else LogPrint(3, "settings: unknown key \"%s\" in [%s] is ignored", key.c_str(), where.c_str());
    rejected = true;
  }
  if (rejected) {
    std::string backup = BackUpSettingsFile(path, text);
    if (!backup.empty()) LogPrint(3, "settings: the file as found is kept as %s", backup.c_str());
    else LogPrint(3, "settings: no copy of the file as found could be kept; a save will replace it");
  }
}

void BuildSettingsTable(toml::table& table) {
  const Settings& s = GetSettings();
  const char* mode = DisplayModeName(s.display_mode);
  table.insert_or_assign("display_mode", std::string(mode ? mode : "borderless"));
  table.insert_or_assign("width", int64_t(uint32_t(s.width)));
  table.insert_or_assign("height", int64_t(uint32_t(s.height)));
  table.insert_or_assign("render_percent", int64_t(uint32_t(s.render_percent)));
  table.insert_or_assign("fps_cap", int64_t(uint32_t(s.fps_cap)));
  table.insert_or_assign("vsync", bool(s.vsync));
  table.insert_or_assign("anisotropic_filtering", int64_t(uint32_t(s.anisotropic_filtering)));
  table.insert_or_assign("aspect_ratio", s.aspect_ratio.get());
  table.insert_or_assign("ultrawide", bool(s.ultrawide));
  table.insert_or_assign("join_ip", s.join_ip.get());
  table.insert_or_assign("hdr", s.hdr.get());
  table.insert_or_assign("hdr_paper_white", int64_t(uint32_t(s.hdr_paper_white)));
  table.insert_or_assign("hdr_peak", int64_t(uint32_t(s.hdr_peak)));

  const TitleProfile& profile = Profile();
  for (const ExtensionSetting& ext : profile.extension_settings) {
    // The menus change these from the title's threads while a save runs.
    if (ext.flag) table.insert_or_assign(ext.key, std::atomic_ref<bool>(*ext.flag).load());
    else if (ext.value) table.insert_or_assign(ext.key, int64_t(std::atomic_ref<uint32_t>(*ext.value).load()));
  }
  if (profile.settings_saving) profile.settings_saving(&table);
}

std::string FormatSettings() {
  toml::table table;
  BuildSettingsTable(table);
  std::ostringstream out;
  out << table << "\n";
  return out.str();
}

bool SaveSettings() {
  fs::path path = SettingsPath();
  return !path.empty() && SaveSettingsTo(path);
}

bool SaveSettingsTo(const fs::path& path) {
  // The overlay (render thread) and the title's menus (a guest thread) can
  // save at once: one save at a time, each replacing the file whole.
  std::lock_guard<std::mutex> lock(SaveMutex());
  std::string text = FormatSettings();
  // The rename puts the file in place of whatever stood there (a link, a
  // pipe), which the player hears of; a folder makes the save fail instead.
  std::string linkTarget;
  const bool wasLink = LinkTarget(path, linkTarget);
  const std::string kind = platform::DescribePathKind(path.string());
  if (platform::WriteFileAtomically(path.string(), text.data(), text.size())) {
    g_saveProblem.clear();
    if (wasLink)
      LogPrint(3, "settings: %s was a symbolic link to %s; the settings were saved as a plain file in its place, "
                  "and %s was left as it is",
               path.string().c_str(), linkTarget.c_str(), linkTarget.c_str());
    else if (kind != "a file" && kind != "nothing")
      LogPrint(3, "settings: %s was %s, not a file; the settings were saved as a plain file in its place",
               path.string().c_str(), kind.c_str());
    return true;
  }
  g_saveProblem = std::strerror(errno);
  LogPrint(3, "settings: %s could not be saved (%s); the change is in use now, but the next start will not have it",
           path.string().c_str(), g_saveProblem.c_str());
  return false;
}

std::string SettingsSaveProblem() {
  std::lock_guard<std::mutex> lock(SaveMutex());
  return g_saveProblem;
}

std::string SettingsSaveProblemLine() {
  const std::string problem = SettingsSaveProblem();
  return problem.empty() ? problem : "Settings could not be saved: " + problem;
}

void ClearSettingsSaveProblemForTesting() {
  std::lock_guard<std::mutex> lock(SaveMutex());
  g_saveProblem.clear();
}

namespace {

struct InUse {
  const char* key;
  uint32_t written, used;
};

// Every integer key that acts within a range, with the value as held and the
// value the program uses. A size of 0 stands for the desktop's and is left
// as it is.
std::vector<InUse> ValuesInUse() {
  const Settings& s = GetSettings();
  std::vector<InUse> v;
  if (s.width != 0 && s.height != 0) {
    const uint64_t size = WindowSizeFromSettings();
    v.push_back({"width", s.width, PackedWidth(size)});
    v.push_back({"height", s.height, PackedHeight(size)});
  }
  v.push_back({"render_percent", s.render_percent, WithinRange(s.render_percent, kRenderPercentRange)});
  v.push_back({"anisotropic_filtering", s.anisotropic_filtering, AnisotropyLevel()});
  v.push_back({"hdr_paper_white", s.hdr_paper_white, HdrPaperWhite()});
  v.push_back({"hdr_peak", s.hdr_peak, HdrPeak()});
  for (const ExtensionSetting& ext : Profile().extension_settings)
    if (ext.value) {
      const uint32_t written = std::atomic_ref<uint32_t>(*ext.value).load();
      v.push_back({ext.key, written, WithinRange(written, WholeNumberRange{ext.lowest, ext.highest})});
    }
  return v;
}

}  // namespace

void LogSettings() {
  std::string text = FormatSettings();
  const std::vector<InUse> inUse = ValuesInUse();
  LogPrint(4, "Settings:");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A value the program does not use as written gets the one it uses.
    for (const InUse& u : inUse)
      if (u.written != u.used && line.rfind(std::string(u.key) + " = ", 0) == 0) {
        line += " (using " + std::to_string(u.used) + ")";
        break;
      }
    LogPrint(4, "  %s", line.c_str());
  }
}

uint64_t WindowSizeFromSettings() {
  const Settings& s = GetSettings();
  uint32_t w = s.width, h = s.height;
  if (w == 0 || h == 0) return DesktopSize();
  if (h == 720 || h == 1080 || h == 1440 || h == 2160) {
    uint32_t wide = h * 16 / 9, narrow = h * 4 / 3;
    if (w == wide || w == narrow) {
      std::string choice = s.aspect_ratio.get();
      if (choice == "16:9") w = wide;
      else if (choice == "4:3") w = narrow;
    }
  }
  return PackSize(WithinRange(w, kWindowSideRange), WithinRange(h, kWindowSideRange));
}

AspectPolicy ComputeAspectPolicy() {
  const Settings& s = GetSettings();
  uint64_t size;
  uint64_t drawable = DrawableSize();
  if (s.width != 0 && s.height != 0) size = WindowSizeFromSettings();
  else if (s.display_mode == 2 && PackedWidth(drawable) && PackedHeight(drawable)) size = drawable;
  else size = WindowSizeFromSettings();
  const uint32_t W = PackedWidth(size), H = PackedHeight(size);
  const bool ultrawide = s.ultrawide;

  AspectPolicy p;
  switch (AspectChoiceFromName(s.aspect_ratio.get())) {
    case AspectAuto: {
      p.widescreen = 2 * uint64_t(W) >= 3 * uint64_t(H);
      if (p.widescreen && ultrawide) {
        float r = H ? (float(W) / float(H)) / k16x9 : 1.0f;
        p.horizontal_scale = std::clamp(r, 1.0f, 4.0f);
      }
      p.aspect = p.widescreen ? k16x9 * p.horizontal_scale : k4x3;
      break;
    }
    case Aspect4x3:
      p.aspect = k4x3;
      break;
    case Aspect16x9:
      p.widescreen = true;
      p.aspect = k16x9;
      break;
    default: {
      p.widescreen = true;
      int choice = AspectChoiceFromName(s.aspect_ratio.get());
      if (ultrawide) p.horizontal_scale = std::clamp(kAspectRatios[choice] / k16x9, 1.0f, 4.0f);
      p.aspect = k16x9 * p.horizontal_scale;
      break;
    }
  }
  return p;
}

bool IsWidescreen() { return ComputeAspectPolicy().widescreen; }
float HorizontalScale() { return ComputeAspectPolicy().horizontal_scale; }
float AspectRatio() { return ComputeAspectPolicy().aspect; }
float AspectOverride() { return 0.0f; }

float RenderScaleFor(uint32_t target_height) {
  if (target_height == 0) return 1.0f;
  float percent = float(WithinRange(GetSettings().render_percent, kRenderPercentRange));
  float height = float(PackedHeight(WindowSizeFromSettings()));
  return std::max(0.1f, (percent / 100.0f) * height / float(target_height));
}

uint32_t HdrMode() {
  std::string hdr = GetSettings().hdr.get();
  for (uint32_t i = 0; i < 3; ++i)
    if (hdr == kHdrModes[i]) return i;
  return 0;
}

uint32_t AnisotropyLevel() { return WithinRange(GetSettings().anisotropic_filtering, kAnisotropyRange); }

uint32_t HdrPaperWhite() { return WithinRange(GetSettings().hdr_paper_white, kHdrPaperWhiteRange); }

uint32_t HdrPeak() { return WithinRange(GetSettings().hdr_peak, kHdrPeakRange); }

}  // namespace app
