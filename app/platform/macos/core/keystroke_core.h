#pragma once

// Synthetic keystrokes on macOS through Quartz events.

#include "app/platform/modifier_wait.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One key of a chord: its macOS key code and the modifier flag it sets while
// down (a CGEventFlags mask, 0 for a key that is not a modifier).
struct MacKey {
    std::uint16_t code = 0;
    std::uint64_t flag = 0;
};

// Whether Command, Control, Option or Shift is down right now.
bool mac_modifiers_held();

// Presses the keys in order and releases them in reverse order, once the user
// has let go of the modifiers (waiting `release_wait` at most). The modifier
// flags are set on every event of the chord, so Command+V reaches the
// application as Command+V even if it reads the flags rather than tracking the
// Command key. False when modifiers were still held and the keys went out
// anyway. Throws std::runtime_error when no event can be made (accessibility
// access not granted).
bool send_chord(const std::vector<MacKey> &keys, std::chrono::milliseconds release_wait = MODIFIER_RELEASE_WAIT);

// Types `text` (code points; U'\n' is Return, Shift+Return with
// `shift_return`) into the frontmost application, once the user has let go of
// the modifiers (waiting `release_wait` at most): each character is one key
// event carrying its UTF-16 text (CGEventKeyboardSetUnicodeString, a
// surrogate pair as its two halves in one event), so no keyboard layout is
// involved. Stops and throws std::runtime_error, saying how far it came, when
// the application that had the front window quits or another comes forward.
// False when modifiers were still held.
bool type_text(const std::u32string &text, bool shift_return,
               std::chrono::milliseconds release_wait = MODIFIER_RELEASE_WAIT);
