#pragma once

// The foreground window: which one holds it, and handing it back.

#include <windows.h>

// The foreground window when another process owns it, or null.
HWND foreign_foreground_window();

// Makes `window` the foreground window again. Windows lets the process that
// holds the foreground hand it on, which ours does while its dialog closes.
// False when the window is gone or Windows refused.
bool restore_foreground_window(HWND window);
