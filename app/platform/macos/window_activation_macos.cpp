#include "app/platform/window_activation.h"

#include "app/platform/macos/core/window_activation_core.h"
#include "app/utils/diagnostics.h"

#include <QWidget>

void keep_from_activating(QWidget *window) {
    if (!window) return;
    // winId() creates the native window if there is none yet; on macOS it is the NSView.
    if (!make_non_activating_panel(reinterpret_cast<void *>(window->winId())))
        print_line(QStringLiteral("DEBUG: The window is no panel; a click on it will activate the application"));
}

Qt::WindowFlags unfocused_window_flags() { return {}; }
