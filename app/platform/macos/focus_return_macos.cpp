// Focus return on macOS (core/focus_return_core): the frontmost application is
// noted and made frontmost again after our dialogs.

#include "app/platform/focus_return.h"
#include "app/platform/macos/core/focus_return_core.h"

FocusOwner foreign_focus_owner() { return FocusOwner(foreign_frontmost_application()); }

bool return_focus(FocusOwner owner) { return owner && activate_application(int(owner)); }
