#include "app/platform/windows/core/window_activation_core.h"

#include "app/platform/windows/core/windows_error.h"

void add_no_activate_style(HWND window) {
    SetLastError(0);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) throw WindowsError(GetLastError(), "cannot read the window's style");
    if (style & WS_EX_NOACTIVATE) return;
    SetLastError(0);
    if (SetWindowLongPtrW(window, GWL_EXSTYLE, style | WS_EX_NOACTIVATE) == 0 && GetLastError() != 0)
        throw WindowsError(GetLastError(), "cannot set the window's style");
}
