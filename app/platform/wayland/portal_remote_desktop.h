#pragma once

// Keys through the desktop's RemoteDesktop portal (GNOME, KDE): a session
// with a keyboard device, started at the first paste, so the desktop asks for
// consent then and not at start-up. mutter maps a keysym only within the
// current layout, so the keys go as evdev codes found in the user's keymap.
// With portal version 2 the consent is kept: the session is persistent and its
// restore token lives in a file of ours that only the user may read. The
// user's refusal counts for the rest of the run: the text waits on the
// clipboard. A portal that failed or did not answer is asked again at the
// next paste.

#include "app/platform/keystroke_sender.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The portal's version when it offers a keyboard device, or no value.
std::optional<uint> remote_desktop_portal_version();

// Where the restore token is kept: "remote-desktop-token" in the settings folder.
QString remote_desktop_token_path();

// A sender over the portal. `key_code` finds the evdev code of a keysym in the
// user's keymap (throwing std::runtime_error when none gives it).
std::unique_ptr<KeystrokeSender> remote_desktop_keystroke_sender(uint version,
                                                                 std::function<uint32_t(uint32_t)> key_code);
