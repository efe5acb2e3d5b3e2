#pragma once

#include "app/platform/keysyms.h"

#include <optional>

// The macOS virtual key code (kVK_*) of a keysym. Letters, digits and
// punctuation are given by their place on the ANSI keyboard, which is what
// macOS's key codes describe; no value when macOS has no such key.
std::optional<unsigned short> mac_key_code_for_keysym(Keysym keysym);
