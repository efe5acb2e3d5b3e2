#include "app/platform/window_activation.h"

#include "app/platform/windows/core/window_activation_core.h"
#include "app/utils/diagnostics.h"

#include <QWidget>

void keep_from_activating(QWidget *window) {
    if (!window) return;
    try {
        // winId() creates the native window if there is none yet.
        add_no_activate_style(reinterpret_cast<HWND>(window->winId()));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Cannot keep the window from activating: %1").arg(exception_text(e)));
    }
}

Qt::WindowFlags unfocused_window_flags() { return {}; }
