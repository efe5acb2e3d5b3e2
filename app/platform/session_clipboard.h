#pragma once

#include <QString>

// The toolkit's clipboard is the X11 one where the pill runs through XWayland;
// a Wayland program pastes from the compositor's, which an X11 program sets
// only while one of its windows has the focus, and the pill never has it.
// Puts `text` on that clipboard too; true when it holds the text there, or
// when the session has no such second clipboard (X11, Windows, macOS).
bool set_session_clipboard(const QString &text);
