#pragma once

// The text form of key combinations shared by the global keyboard hook and the
// synthetic keystroke sender, read with Qt into the plain data of keysyms.h.

#include "app/platform/keysyms.h"

#include <QString>

#include <optional>
#include <vector>

// A parsed sequence: one step per key press of a multi-step sequence, or the
// reason the text could not be read.
struct HotkeySequence {
    std::vector<HotkeyStep> steps;
    QString error;
    bool ok() const { return error.isEmpty() && !steps.empty(); }
};

// Reads "alt+x", "ctrl+shift+d", "ctrl+alt+f5", "meta+space", Qt's texts such as
// "Ctrl+Shift+D" or "Ctrl+Num+5" (case does not matter), and multi-step
// sequences whose steps are separated by commas ("space, space, space"). Each
// step is any number of modifiers followed by exactly one key.
HotkeySequence parse_hotkey_sequence(const QString &text);

// The keysym of one key name ("x", "f5", "space", "pgup", "return", "+"), or no
// value for an unknown name or a modifier. Case does not matter.
std::optional<Keysym> keysym_for_key_name(const QString &name);

// The modifier flag a name stands for ("ctrl", "control", "alt", "shift",
// "meta", "super", "win"), or no value.
std::optional<HotkeyModifier> modifier_for_name(const QString &name);
