#pragma once
// The title's own keys in settings.toml, beside the shell's: "l3_crouch",
// the table "keyboard_bindings" (the twelve codes of the keyboard-and-mouse
// actions, by their settings keys) and the legacy "controller_profile", read
// only to migrate it and erased on the next save. Also the rule that makes a
// click of the left stick press the left trigger (the title's crouch).
#include <toml++/toml.h>

namespace input {
struct PadState;
}

namespace title {

// The settings-loaded hook. Starts from l3_crouch true and the default
// bindings, then takes what the table holds: a boolean "l3_crouch", else the
// legacy "controller_profile" ("classic xbox" or "classic" in any case, or
// the integer 1, mean false); each "keyboard_bindings" entry replaces its
// action's code. An entry that cannot be bound (wrong kind, a reserved or
// unknown code, a key another action holds) is refused on its own and logged
// with its reason; that action keeps its default and the other entries stay.
// An "l3_crouch" that is not true or false is logged too. True when anything
// was refused, so the shell keeps the file as found. A null table only resets.
bool LoadTitleSettings(toml::table* table);

// The settings-saving hook: erases "controller_profile", writes "l3_crouch"
// and the current bindings. Nothing for a null table.
void SaveTitleSettings(toml::table* table);

// The flag (true before any file is read). Any thread.
bool GetL3Crouch();
// Stores a changed flag and saves the settings file.
void SetL3Crouch(bool on);

// Port 0, a connected report (exactly 1), the flag on and the left stick
// clicked: the left trigger reads fully pressed. Nothing else changes.
void ApplyL3Crouch(int port, input::PadState* pad);

}  // namespace title
