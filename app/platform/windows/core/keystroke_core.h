#pragma once

// Synthetic keystrokes on Windows: SendInput with virtual-key codes.

#include "app/platform/modifier_wait.h"

#include <windows.h>

#include <chrono>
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
