#pragma once

// Keeping a window from becoming the active window when it is clicked.

#include <windows.h>

// Adds WS_EX_NOACTIVATE to the window's extended style, so a click neither
// activates it nor takes the keyboard focus from the application the user is
// typing in. Qt answers WM_MOUSEACTIVATE with MA_NOACTIVATE for windows with
// WindowDoesNotAcceptFocus but never sets this style, and rewrites the whole
// extended style when the window's flags change, so call it after every
// change. Throws WindowsError when the style cannot be set.
void add_no_activate_style(HWND window);
