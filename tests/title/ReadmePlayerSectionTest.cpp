// The README's section for players states the default controls and every
// settings key with its default and range. Those tables are read here and
// compared with what the code defines, so they cannot drift from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "input/Desktop.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "title/TitleServices.h"
#include "title/TitleSettings.h"

namespace {

// The extension settings' first values, taken before any test changes them.
const uint32_t kFirstMouseSensitivity = input::MouseSensitivity;
const bool kFirstInvertMouseY = input::InvertMouseY;
const bool kFirstInvertCameraY = title::InvertCameraY;

using Row = std::vector<std::string>;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The body rows of the README table that follows the comment naming `test`,
// up to the comment that ends it; cells trimmed.
std::vector<Row> ReadmeTable(const std::string& test) {
  std::istringstream in(fixtures::ReadHostFile(KESTREL_README));
  std::vector<Row> rows;
  std::string line;
  bool inside = false;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("<!--", 0) == 0) {
      if (inside) break;
      inside = line.find(test) != std::string::npos;
      continue;
    }
    if (!inside || line.empty() || line[0] != '|') continue;
    if (++seen <= 2) continue;  // the header and its rule
    Row row;
    std::string cell;
    std::istringstream cells(line.substr(1));
    while (std::getline(cells, cell, '|')) row.push_back(Trim(cell));
    rows.push_back(row);
  }
  return rows;
}

std::string Unquoted(const std::string& cell) {
  return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2) : cell;
}

// "key = value" as the settings file writes it.
std::string SavedLine(const std::string& key, const toml::node& value) {
  toml::table one;
  one.insert(key, value);
  std::ostringstream out;
  out << one;
  return out.str();
}

// A value as the README writes it ("key = value" in TOML), in the saved form.
std::string AsSaved(const std::string& key, const std::string& text) {
  try {
    const toml::table parsed = toml::parse(key + " = " + text);
    return SavedLine(key, *parsed.get(key));
  } catch (const toml::parse_error&) {
    return "unreadable: " + text;
  }
}

// The product's profile with the title layer's hooks, every setting at the
// value the code starts with.
class ReadmePlayerSection : public ::testing::Test {
 protected:
  void SetUp() override {
    app::SetTitleProfileForTesting(nullptr);
    profile_ = app::Profile();
    title::FillProfileHooks(profile_);
    profile_.settings_file_name = "readme_settings.toml";
    app::SetTitleProfileForTesting(&profile_);
    Reset();
  }
  void TearDown() override {
    Reset();
    app::SetTitleProfileForTesting(nullptr);
  }
  static void Reset() {
    app::GetSettings() = app::Settings{};
    input::MouseSensitivity = kFirstMouseSensitivity;
    input::InvertMouseY = kFirstInvertMouseY;
    title::InvertCameraY = kFirstInvertCameraY;
    title::LoadTitleSettings(nullptr);
  }
  // Loads a settings file holding only `key = value` over the defaults and
  // returns what would be saved.
  toml::table LoadOne(const std::string& key, const std::string& value) {
    Reset();
    const std::string file = dir_ / "settings.toml";
    EXPECT_TRUE(fixtures::WriteHostFile(file, key + " = " + value + "\n"));
    app::LoadSettingsFrom(file);
    return toml::parse(app::FormatSettings());
  }

  app::TitleProfile profile_;
  fixtures::TempDir dir_{"readme-settings"};
};

TEST_F(ReadmePlayerSection, DefaultKeyBindings) {
  input::ResetBindings();
  const std::vector<Row> rows = ReadmeTable("ReadmePlayerSection.DefaultKeyBindings");
  ASSERT_EQ(rows.size(), size_t(input::kBindingCount));
  for (uint32_t i = 0; i < input::kBindingCount; ++i) {
    SCOPED_TRACE(input::BindingLabel(i));
    ASSERT_EQ(rows[i].size(), 3u);
    EXPECT_EQ(rows[i][0], input::BindingLabel(i));
    EXPECT_EQ(rows[i][1], input::BindingName(i));
    EXPECT_EQ(Unquoted(rows[i][2]), input::BindingSettingsKey(i));
  }
}

// The text between the comment naming `test` and the comment that ends it.
std::string ReadmeParagraph(const std::string& test) {
  std::istringstream in(fixtures::ReadHostFile(KESTREL_README));
  std::string text, line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("<!--", 0) == 0) {
      if (inside) break;
      inside = line.find(test) != std::string::npos;
      continue;
    }
    if (inside) text += line + " ";
  }
  return text;
}

TEST_F(ReadmePlayerSection, KeysThatCannotBeBound) {
  const std::string text = ReadmeParagraph("ReadmePlayerSection.KeysThatCannotBeBound");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("Two actions cannot share a key"), std::string::npos);
  // Every key the code refuses is named, and every key named is refused.
  std::set<std::string> refused;
  for (int32_t code = 1; code < 512; ++code)
    if (!input::IsBindableCode(code) && !input::KeyCodeName(code).empty()) refused.insert(input::KeyCodeName(code));
  EXPECT_EQ(refused.size(), 9u);
  for (const std::string& name : refused) EXPECT_NE(text.find(name), std::string::npos) << name;
  const size_t from = text.find("cannot be bound: "), to = text.find(". ", from);
  ASSERT_NE(from, std::string::npos);
  std::string list = text.substr(from + 17, to - from - 17);
  for (const char* filler : {" and the arrows (", ")", ","}) {
    for (size_t at; (at = list.find(filler)) != std::string::npos;) list.replace(at, std::strlen(filler), ";");
  }
  std::set<std::string> named;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ';');)
    if (!Trim(item).empty()) named.insert(Trim(item));
  EXPECT_EQ(named, refused);
}

// The whole-number keys' ranges come from the code that keeps each value
// within its range: the README's table must state exactly that range, a value
// past either end must act as that end, and the log's refusal of a value of
// the wrong kind must give the same range in the same words.
TEST_F(ReadmePlayerSection, SettingsKeysDefaultsAndRanges) {
  const toml::table defaults = toml::parse(app::FormatSettings());
  std::set<std::string> codeKeys;
  for (const auto& [key, value] : defaults)
    if (!value.is_table()) codeKeys.insert(std::string(key.str()));  // [keyboard_bindings] has its own table

  // What a range claims is checked through the value the program uses.
  const std::map<std::string, std::function<uint32_t()>> effective = {
      {"width", [] { return app::PackedWidth(app::WindowSizeFromSettings()); }},
      {"height", [] { return app::PackedHeight(app::WindowSizeFromSettings()); }},
      // The output (1200 high) and the title's target (480) differ, so a floor
      // on the scale is not mistaken for one on the percentage.
      {"render_percent", [] { return uint32_t(std::lround(app::RenderScaleFor(480) * 480.0f / 1200.0f * 100.0f)); }},
      {"fps_cap", [] { return uint32_t(app::GetSettings().fps_cap); }},  // the frame limiter's cap as it is
      {"anisotropic_filtering", [] { return app::AnisotropyLevel(); }},
      {"hdr_paper_white", [] { return app::HdrPaperWhite(); }},
      {"hdr_peak", [] { return app::HdrPeak(); }},
      {"mouse_sensitivity", [] { return uint32_t(std::lround(input::MouseSensitivityScale() / 0.000625f * 100.0f)); }},
  };
  // The other side of the output size for the size and scale keys.
  const std::map<std::string, std::string> companion = {
      {"width", "height = 600"}, {"height", "width = 800"}, {"render_percent", "width = 1600\nheight = 1200"}};

  const std::vector<Row> rows = ReadmeTable("ReadmePlayerSection.SettingsKeysDefaultsAndRanges");
  std::set<std::string> readmeKeys;
  // "`lo` to `hi`", then ", or `0`" where 0 has a meaning of its own below
  // the range, then "; " and a note for the player.
  const std::regex range("^`([0-9]+)` to `([0-9]+)`(, or `0`)?(; .+)?$");
  const std::regex choice("`([^`]+)`");
  for (const Row& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const std::string key = Unquoted(row[0]);
    SCOPED_TRACE(key);
    readmeKeys.insert(key);
    const toml::node* value = defaults.get(key);
    ASSERT_NE(value, nullptr) << "the README names a key the program does not save";
    EXPECT_EQ(SavedLine(key, *value), AsSaved(key, Unquoted(row[1]))) << "default";

    app::WholeNumberRange inCode;
    const bool wholeNumber = app::WholeNumberRangeOf(key, inCode);
    std::smatch m;
    const bool hasRange = std::regex_match(row[2], m, range);
    EXPECT_EQ(hasRange, wholeNumber) << "a whole-number key gives its range, and only such a key: " << row[2];
    if (hasRange && wholeNumber) {
      auto it = effective.find(key);
      ASSERT_NE(it, effective.end()) << "a range this test cannot check";
      const uint32_t lo = uint32_t(std::stoul(m[1])), hi = uint32_t(std::stoul(m[2]));
      const bool zeroToo = m[3].matched;
      EXPECT_EQ(lo, inCode.lowest) << "the README's range starts elsewhere than the code's";
      EXPECT_EQ(hi, inCode.highest) << "the README's range ends elsewhere than the code's";
      EXPECT_EQ(zeroToo, inCode.zero_too) << "0 has a meaning of its own in one of them only";
      const std::string extra = companion.count(key) ? "\n" + companion.at(key) : "";
      auto use = [&](uint64_t v) {
        LoadOne(key, std::to_string(v) + extra);
        return it->second();
      };
      EXPECT_EQ(use(hi), hi);
      if (hi < UINT32_MAX) {  // the file's whole numbers end there
        EXPECT_EQ(use(uint64_t(hi) + 1), hi) << "past the top";
        EXPECT_EQ(use(uint64_t(hi) * 4), hi) << "far past the top";
      }
      if (lo > 0) {
        EXPECT_EQ(use(lo), lo);
        EXPECT_EQ(use(lo - 1), zeroToo && lo == 1 ? 0u : lo) << "below the bottom";
        if (zeroToo) {
          EXPECT_EQ(use(0), 0u) << "0 has a meaning of its own";
        }
      }

      // A negative number is of the wrong kind: the log names the same range.
      const std::string firstValue = SavedLine(key, *value);
      const std::string keeping = Trim(firstValue.substr(firstValue.find(" = ") + 3));
      testlog::Capture log;
      LoadOne(key, "-1" + extra);
      const std::string said = "3|settings: \"" + key + "\" needs a whole number from " + std::to_string(lo) +
                               " to " + std::to_string(hi) + (zeroToo ? ", or 0" : "") + "; keeping " + keeping;
      EXPECT_TRUE(log.Has(said)) << "wanted: " << said << "\n" << log.Dump();
    } else if (!wholeNumber && row[2].find('`') != std::string::npos) {
      // A list of the values the file takes: each one loads as itself.
      for (auto c = std::sregex_iterator(row[2].begin(), row[2].end(), choice); c != std::sregex_iterator(); ++c) {
        const std::string text = (*c)[1];
        const toml::table loaded = LoadOne(key, text);
        ASSERT_NE(loaded.get(key), nullptr);
        EXPECT_EQ(SavedLine(key, *loaded.get(key)), AsSaved(key, text)) << "a listed value is not taken";
      }
    }
  }
  EXPECT_EQ(readmeKeys, codeKeys);
}

}  // namespace
