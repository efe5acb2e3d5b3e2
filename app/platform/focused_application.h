#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Which application has the keyboard, by the names it goes by: on X11 the
// active window's WM_CLASS (instance and class), on sway and other i3-IPC
// compositors the focused view's app_id (or its X11 class through XWayland),
// on Hyprland the active window's class, elsewhere on Wayland the application
// the accessibility bus says holds the focus. No names when nothing says.
struct FocusedApplication {
    QStringList names;
    // Who told: "x11", "sway", "hyprland", "at-spi", or "unknown".
    QString source = QStringLiteral("unknown");

    bool known() const { return !names.isEmpty(); }
};

// Asks the desktop now; bounded in time (a desktop that does not answer within
// a fraction of a second counts as saying nothing). It runs at every delivery.
FocusedApplication focused_application();

// The pure parts, for the platform files and the tests.

// The focused view's names in sway's GET_TREE reply: its app_id, or the class
// and instance of an XWayland window; none when no view is focused.
QStringList sway_focused_names(const QByteArray &tree_json);
// The names in `hyprctl activewindow -j`'s answer: its class and initialClass.
QStringList hyprland_window_names(const QByteArray &window_json);
// An i3/sway IPC message: the magic "i3-ipc", the payload's length and the
// message type (native byte order), then the payload.
QByteArray i3_ipc_message(quint32 type, const QByteArray &payload = QByteArray());
// I3 IPC's message type for the layout tree.
constexpr quint32 I3_IPC_GET_TREE = 4;
