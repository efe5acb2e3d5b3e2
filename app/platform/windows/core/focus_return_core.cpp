#include "app/platform/windows/core/focus_return_core.h"

HWND foreign_foreground_window() {
    HWND window = GetForegroundWindow();
    if (!window) return nullptr;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId() ? nullptr : window;
}

bool restore_foreground_window(HWND window) {
    if (!window || !IsWindow(window)) return false;
    if (GetForegroundWindow() == window) return true;
    return SetForegroundWindow(window) != FALSE;
}
