#include "app/platform/window_activation.h"

#include "app/platform/wayland/wayland_session.h"

#include <QGuiApplication>

// On X11 Qt's WindowDoesNotAcceptFocus flag sets the window's input hint to
// "no focus", which window managers honour on click; nothing more is needed,
// so this facility has no core on Linux.
void keep_from_activating(QWidget *) {}

Qt::WindowFlags unfocused_window_flags() {
    if (!wayland_session() || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return Qt::Tool | Qt::X11BypassWindowManagerHint;
}
