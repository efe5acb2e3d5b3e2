#include "app/platform/desktop_keybindings.h"

// Our own shortcuts reach every application here, so the desktop's settings
// are never written.
bool desktop_keybindings_offered() { return false; }

bool desktop_keybindings_present() { return false; }

QString add_desktop_keybindings(const QString &, const QString &) {
    return QStringLiteral("this desktop needs no key bindings of its own");
}

QString remove_desktop_keybindings() { return {}; }
