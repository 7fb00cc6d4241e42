#include "title/TitleSettings.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "input/Desktop.h"
#include "input/PadState.h"
#include "title/TitleServices.h"

namespace title {
namespace {

// Read by the pad filter on guest threads while the menus may change it.
std::atomic<bool> g_l3Crouch{true};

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

// Why a code can never be bound, for the log; empty for a bindable code.
// Every scancode a keyboard can send is a key, whether SDL names it or not:
// the keyboard page saves whatever key the player pressed.
std::string WhyNotBindable(int64_t code) {
  if (code < -5 || code == 0 || code >= SDL_NUM_SCANCODES) return "is not a key or mouse button code";
  if (code == 8) return "cannot be bound: E is always Reload / Action";
  if (!input::IsBindableCode(int32_t(code)))
    return "cannot be bound: " + input::KeyCodeName(int32_t(code)) + " is kept for the menus";
  return {};
}

void LogRefusedBinding(uint32_t action, const std::string& what) {
  app::LogPrint(3, "settings: \"keyboard_bindings.%s\"%s; using the default, %s",
                input::BindingSettingsKey(action), what.c_str(),
                input::KeyCodeName(input::DefaultBindings[action]).c_str());
}

// The file's bindings, each refused on its own when the input layer could not
// take it: an entry of the wrong kind or with a code that cannot be bound, or
// one whose key another action holds. Of two actions on one key, the one for
// which that key is the default keeps it, else the earlier action; the other
// takes its own default, which may in turn displace an entry holding it (each
// round moves one action to its default, so this ends). True when an entry
// was refused.
bool ReadBindings(const toml::table& keys, input::BindingTable& codes) {
  bool refused = false;
  codes = input::DefaultBindings;
  for (uint32_t i = 0; i < input::kBindingCount; ++i) {
    const toml::node* node = keys.get(input::BindingSettingsKey(i));
    if (!node) continue;
    const toml::value<int64_t>* value = node->as_integer();
    if (!value) {
      LogRefusedBinding(i, " needs a key code (a whole number)");
      refused = true;
      continue;
    }
    const int64_t code = value->get();
    const std::string why = WhyNotBindable(code);
    if (!why.empty()) {
      LogRefusedBinding(i, " = " + std::to_string(code) + " " + why);
      refused = true;
      continue;
    }
    codes[i] = int32_t(code);
  }
  for (bool clash = true; clash;) {
    clash = false;
    for (uint32_t i = 0; i < input::kBindingCount && !clash; ++i)
      for (uint32_t j = i + 1; j < input::kBindingCount && !clash; ++j) {
        if (codes[i] != codes[j]) continue;
        const uint32_t keeper = codes[j] == input::DefaultBindings[j] ? j : i;
        const uint32_t loser = keeper == i ? j : i;
        LogRefusedBinding(loser, " = " + std::to_string(codes[loser]) + " is already the key of " +
                                     input::BindingLabel(keeper) + " (" +
                                     input::KeyCodeName(codes[keeper]) + ")");
        codes[loser] = input::DefaultBindings[loser];
        refused = clash = true;
      }
  }
  return refused;
}

}  // namespace

bool LoadTitleSettings(toml::table* table) {
  g_l3Crouch.store(true);
  input::ResetBindings();
  if (!table) return false;
  bool refused = false;

  const toml::node* l3 = table->get("l3_crouch");
  if (l3 && l3->is_boolean()) {
    g_l3Crouch.store(l3->as_boolean()->get());
  } else {
    g_l3Crouch.store(L3CrouchFromLegacyProfile(table->get("controller_profile")));
    if (l3) {
      app::LogPrint(3, "settings: \"l3_crouch\" needs true or false; using %s",
                    g_l3Crouch.load() ? "true" : "false");
      refused = true;
    }
  }

  const toml::node* keys = table->get("keyboard_bindings");
  if (!keys) return refused;  // the defaults stand
  if (!keys->is_table()) {
    app::LogPrint(3, "settings: \"keyboard_bindings\" needs a table of key codes; using the default bindings");
    return true;
  }
  input::BindingTable codes;
  if (ReadBindings(*keys->as_table(), codes)) refused = true;
  input::SetBindings(codes.data());
  return refused;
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
