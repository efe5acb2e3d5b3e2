#pragma once

#include <qnamespace.h>

class QWidget;

// Keeps a top-level window from becoming the active window when it is clicked,
// so the keyboard focus stays with the application the user is typing in. The
// window must also carry Qt's WindowDoesNotAcceptFocus flag, which on X11 is all
// it takes (the input hint tells the window manager). On Windows the window
// also gets WS_EX_NOACTIVATE; on macOS it must be a panel (Qt::Tool), which is
// made non-activating. Changing a window's flags makes Qt create a new native
// window, so call this again after every change, for instance from showEvent.
void keep_from_activating(QWidget *window);

// What a top-level window of ours that must never take the focus (the pill)
// needs beyond Qt's WindowDoesNotAcceptFocus on this session. Through XWayland
// the compositor focuses every ordinary X11 window when it appears, whatever
// its input hint: only an override-redirect window typed as a tool (Qt's
// Tool with X11BypassWindowManagerHint) is left unfocused; with the ordinary
// type it still takes the keyboard. Such a window is placed by us, not by a
// window manager. Nothing elsewhere.
Qt::WindowFlags unfocused_window_flags();
