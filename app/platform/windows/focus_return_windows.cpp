// Focus return on Windows (core/focus_return_core): the foreground window is
// noted and handed the foreground again after our dialogs.

#include "app/platform/focus_return.h"
#include "app/platform/windows/core/focus_return_core.h"

FocusOwner foreign_focus_owner() { return reinterpret_cast<FocusOwner>(foreign_foreground_window()); }

bool return_focus(FocusOwner owner) { return owner && restore_foreground_window(reinterpret_cast<HWND>(owner)); }
