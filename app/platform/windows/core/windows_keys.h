#pragma once

#include "app/platform/keysyms.h"

#include <windows.h>

// The virtual-key code of a keysym, or 0 when Windows has no key for it.
UINT virtual_key_for_keysym(Keysym keysym);

// Keys that Windows reports with the extended-key flag; SendInput must set it
// for them, or e.g. the arrow keys arrive as the keypad's.
bool is_extended_virtual_key(UINT vk);
