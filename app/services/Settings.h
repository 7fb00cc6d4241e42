#pragma once
// The process-wide settings record, its file settings.toml in userdata, and the
// values derived from it (window size, aspect policy, render scale).
//
// Threads: the title's menus write the record while the render, presenting and
// main threads read it. Scalar fields are relaxed atomics (a reader sees the
// old or the new value); string fields copy under their own lock, so reading a
// choice while a menu changes it is safe. The record copies whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <toml++/toml.h>

namespace app {

// A word read and written with relaxed atomics, copyable as a value.
template <class T>
class Relaxed {
 public:
  constexpr Relaxed(T v = T()) : v_(v) {}
  Relaxed(const Relaxed& o) : v_(o.load()) {}
  Relaxed& operator=(const Relaxed& o) { store(o.load()); return *this; }
  Relaxed& operator=(T v) { store(v); return *this; }
  operator T() const { return load(); }
  T load() const { return v_.load(std::memory_order_relaxed); }
  void store(T v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

// A string guarded by its own lock; reads return a copy.
class SharedString {
 public:
  SharedString(const char* s = "") : s_(s) {}
  SharedString(const SharedString& o) : s_(o.get()) {}
  SharedString& operator=(const SharedString& o) { set(o.get()); return *this; }
  SharedString& operator=(std::string s) { set(std::move(s)); return *this; }
  std::string get() const { std::lock_guard<std::mutex> l(m_); return s_; }
  void set(std::string s) { std::lock_guard<std::mutex> l(m_); s_ = std::move(s); }
  operator std::string() const { return get(); }
  bool operator==(const std::string& s) const { std::lock_guard<std::mutex> l(m_); return s_ == s; }

 private:
  mutable std::mutex m_;
  std::string s_;
};

struct Settings {
  Relaxed<uint32_t> display_mode{1};  // 0 fullscreen (exclusive), 1 borderless, 2 windowed
  Relaxed<uint32_t> width{0};         // 0 = desktop size
  Relaxed<uint32_t> height{0};        // 0 = desktop size
  Relaxed<uint32_t> render_percent{100};
  Relaxed<uint32_t> fps_cap{60};      // 0 = no cap
  Relaxed<bool> vsync{true};
  Relaxed<uint32_t> anisotropic_filtering{0};
  SharedString aspect_ratio{"auto"};
  Relaxed<bool> ultrawide{true};
  SharedString join_ip{""};
  SharedString hdr{"off"};
  Relaxed<uint32_t> hdr_paper_white{200};
  Relaxed<uint32_t> hdr_peak{0};

  bool operator==(const Settings& o) const;
};

enum AspectChoice : int { AspectAuto, Aspect4x3, Aspect16x9, Aspect16x10, Aspect21x9, Aspect32x9 };

struct AspectPolicy {
  bool widescreen = false;
  float horizontal_scale = 1.0f;  // 1 to 4
  float aspect = 4.0f / 3.0f;     // output width over height as rendered
};

// The one record, valid before Main runs; any thread.
Settings& GetSettings();

// userdata / the profile's settings file name (empty path when it has none).
std::filesystem::path SettingsPath();

// Reads SettingsPath() once at start-up. A missing file keeps the defaults
// silently. A file that does not parse, or holds values of the wrong type, an
// unknown choice or a key the program does not know (which the next save
// would drop), is logged and copied to a backup beside it before any save
// could overwrite it; what did parse is applied, the rest keeps defaults.
void LoadSettings();
void LoadSettingsFrom(const std::filesystem::path& path);

// Fills a table with everything that is saved (the 13 keys, the profile's
// extension settings, then the profile's settings-saving hook).
void BuildSettingsTable(toml::table& table);

// Writes the file through a temporary file and a rename, so an interrupted
// save never leaves a truncated file. Saves are serialised. False on error
// (the previous file stays): the failure is logged with its reason and kept
// for the menus until a later save succeeds. SaveSettings is false without a
// line when the profile has no settings file.
bool SaveSettings();
bool SaveSettingsTo(const std::filesystem::path& path);

// Why the last save failed ("No space left on device"); empty when it
// succeeded or none was made. The menus show SettingsSaveProblemLine, so a
// change the player kept that the file did not take is never shown as saved.
// Any thread.
std::string SettingsSaveProblem();
// "Settings could not be saved: " and the reason; empty when none.
std::string SettingsSaveProblemLine();
void ClearSettingsSaveProblemForTesting();

// Text of the saved form (the TOML formatter's output and one "\n").
std::string FormatSettings();

// "Settings:" and "  %s" for every non-empty line of the saved form, level 4;
// a value the program uses otherwise than written (beyond its range) ends in
// " (using N)" with the value in use.
void LogSettings();

// Configured output size, packed (width low); the desktop size when either is
// 0; the 16:9 / 4:3 width swap at heights 720, 1080, 1440 and 2160. Each side
// is clamped to 16384 so a huge configured value cannot overflow SDL's ints.
uint64_t WindowSizeFromSettings();

AspectPolicy ComputeAspectPolicy();
bool IsWidescreen();
float HorizontalScale();
float AspectRatio();
float AspectOverride();  // always 0: no override

// render_percent (clamped to 10..400) of the configured height over the
// target height, at least 0.1; 1 for a target height of 0.
float RenderScaleFor(uint32_t target_height);

// The values a whole-number setting acts on: lowest to highest, and 0 as well
// where 0 has a meaning of its own below the range (hdr_peak's "not set"). A
// value beyond the range acts as its nearest end; the file keeps what was
// written. The clamps below, the log's refusal of a value of the wrong kind
// and the value in use the log gives in the settings listing all use these.
struct WholeNumberRange {
  uint32_t lowest = 0;
  uint32_t highest = UINT32_MAX;
  bool zero_too = false;
};

// The range of a whole-number key of the file (the record's and the title
// profile's integer extension settings); false for any other key.
bool WholeNumberRangeOf(const std::string& key, WholeNumberRange& out);

// The value as the program uses it within the range.
uint32_t WithinRange(uint32_t value, const WholeNumberRange& range);

// anisotropic_filtering within its range (0 and 1 are off).
uint32_t AnisotropyLevel();

uint32_t HdrMode();        // 0 off, 1 auto, 2 on (unknown text 0)
uint32_t HdrPaperWhite();  // clamped to 80..480
uint32_t HdrPeak();        // 0 when unset, else clamped to 80..10000

// Names by value; null for values outside the tables.
const char* DisplayModeName(uint32_t mode);
const char* AspectChoiceName(int choice);
int AspectChoiceFromName(const std::string& name);  // unknown: AspectAuto

}  // namespace app
