#include "title/TitleSettings.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>

#include "app/services/Settings.h"
#include "input/Desktop.h"
#include "input/PadState.h"
#include "title/TitleServices.h"

namespace title {
namespace {

// Read by the pad filter on guest threads while the menus may change it.
std::atomic<bool> g_l3Crouch{true};

constexpr int64_t kLowestCode = -256;
constexpr int64_t kHighestCode = 1024;

// The legacy profile: the "classic" layout had no crouch on the stick click.
bool L3CrouchFromLegacyProfile(const toml::node* node) {
  if (!node) return true;
  if (const auto* text = node->as_string()) {
    std::string s = text->get();
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return !(s == "classic xbox" || s == "classic");
  }
  if (const auto* number = node->as_integer()) return number->get() != 1;
  return true;
}

}  // namespace

void LoadTitleSettings(toml::table* table) {
  g_l3Crouch.store(true);
  input::ResetBindings();
  if (!table) return;

  const toml::node* l3 = table->get("l3_crouch");
  if (l3 && l3->is_boolean()) g_l3Crouch.store(l3->as_boolean()->get());
  else g_l3Crouch.store(L3CrouchFromLegacyProfile(table->get("controller_profile")));

  const toml::table* keys = table->get_as<toml::table>("keyboard_bindings");
  if (!keys) return;  // the defaults stand
  input::BindingTable codes = input::GetBindings();
  for (uint32_t i = 0; i < input::kBindingCount; ++i) {
    const toml::value<int64_t>* value = keys->get_as<int64_t>(input::BindingSettingsKey(i));
    if (!value) continue;
    const int64_t code = value->get();
    if (code >= kLowestCode && code <= kHighestCode) codes[i] = int32_t(code);
  }
  input::SetBindings(codes.data());
}

void SaveTitleSettings(toml::table* table) {
  if (!table) return;
  table->erase("controller_profile");
  table->insert_or_assign("l3_crouch", g_l3Crouch.load());
  const input::BindingTable codes = input::GetBindings();
  toml::table keys;
  for (uint32_t i = 0; i < input::kBindingCount; ++i) keys.insert_or_assign(input::BindingSettingsKey(i), int64_t(codes[i]));
  table->insert_or_assign("keyboard_bindings", std::move(keys));
}

bool GetL3Crouch() { return g_l3Crouch.load(); }

void SetL3Crouch(bool on) {
  if (g_l3Crouch.exchange(on) != on) app::SaveSettings();
}

void ApplyL3Crouch(int port, input::PadState* pad) {
  if (port != 0 || !pad || pad->connected != 1 || !g_l3Crouch.load()) return;
  if (pad->buttons & input::kPadLeftThumb) pad->analog[input::kAnalogLeftTrigger] = 255;
}

}  // namespace title
