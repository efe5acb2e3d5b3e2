#pragma once

// Synthetic keystrokes on Windows: SendInput with virtual-key codes.

#include "app/platform/modifier_wait.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

// The key events of a chord: every key pressed in the given order, then
// released in reverse order.
std::vector<INPUT> chord_inputs(const std::vector<UINT> &virtual_keys);

// Whether Shift, Ctrl, Alt or a Windows key is down right now.
bool windows_modifiers_held();

// Sends the events in one SendInput call, so no other input can slip between
// them. Throws WindowsError when not all of them went out (another program, for
// instance one running elevated, may block input).
void send_inputs(const std::vector<INPUT> &inputs);

// Sends the chord once the user has let go of the modifiers, waiting
// `release_wait` at most: a held Alt would turn Ctrl+V into Ctrl+Alt+V. False
// when modifiers were still held and the keys went out anyway.
bool send_chord(const std::vector<UINT> &virtual_keys, std::chrono::milliseconds release_wait = MODIFIER_RELEASE_WAIT);

// The key events that type one character (a code point; U'\n' is Return, or
// Shift+Return with `shift_return`): a Unicode key press and release
// (KEYEVENTF_UNICODE), so no keyboard layout is involved; a character beyond
// the Basic Multilingual Plane as its two UTF-16 halves, each pressed and
// released, which the system joins into one character again.
std::vector<INPUT> character_inputs(char32_t character, bool shift_return);

// Types `text` into the foreground window, character by character, once the
// user has let go of the modifiers (waiting `release_wait` at most), with
// `per_character` between characters. Stops and throws std::runtime_error,
// saying how far it came, when that window closes or another one comes to
// the foreground; what was typed stays. False when modifiers were still held.
bool type_text(const std::u32string &text, bool shift_return,
               std::chrono::milliseconds release_wait = MODIFIER_RELEASE_WAIT,
               std::chrono::milliseconds per_character = std::chrono::milliseconds(0));
