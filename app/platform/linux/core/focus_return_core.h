#pragma once

// The active window as the window manager publishes it (_NET_ACTIVE_WINDOW on
// the root window), and the request that asks it to activate another one.
// Standard types only; the X headers stay inside the implementation.

// The active window when it belongs to a process other than `own_pid`, or 0:
// no X display, no window manager that publishes it, no window active, or one
// of `own_pid`'s own.
unsigned long x11_foreign_active_window(long own_pid);

// Asks the window manager to activate `window`, as a pager does for a click in
// its list, and waits until it did, for `wait_ms` at most. False when there is
// no X display, the window is gone, or it did not become active in time.
bool x11_activate_window(unsigned long window, int wait_ms = 1000);
