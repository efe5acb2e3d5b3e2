// Focus return on X11 (core/focus_return_core): the window manager's active
// window is noted and, after our dialogs, asked for again.

#include "app/platform/focus_return.h"
#include "app/platform/linux/core/focus_return_core.h"

#include <QCoreApplication>

FocusOwner foreign_focus_owner() {
    return FocusOwner(x11_foreign_active_window(long(QCoreApplication::applicationPid())));
}

bool return_focus(FocusOwner owner) { return owner && x11_activate_window((unsigned long)(owner)); }
