#include "app/platform/session_clipboard.h"

#include "app/platform/wayland/wayland_session.h"

bool set_session_clipboard(const QString &text) { return !wayland_session() || set_wayland_clipboard(text); }
