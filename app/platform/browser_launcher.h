#pragma once

#include <QString>

class QUrl;

// Opens an address in the user's default web browser: xdg-open on Linux, the
// shell's "open" verb on Windows, Launch Services on macOS. The address is
// handed over as one argument and never passes through a command shell. True
// when the launcher took the address (xdg-open: ended with status 0, or is
// still running after a few seconds, having started the browser and staying
// with it), false otherwise (an address the launcher would not read as an
// address, see is_launchable_address, is refused without starting anything; on
// Windows only http and https addresses go to the shell, which would start a
// program or open a file for most other texts).
bool launch_default_browser(const QString &url);

// Hands `url` to the desktop's handler for its scheme (QDesktopServices). True
// only when the handler took it: where the toolkit just starts a launcher and
// cannot tell (xdg-open on Linux), the launcher's own verdict is awaited.
bool open_with_desktop_handler(const QUrl &url);

// Whether this system has the last resort of starting an installed browser from
// a fixed list of install paths (Windows only).
bool direct_browser_start_available();

// Starts `program` with the single argument `url`, detached from this process
// and without a console (Windows' DETACHED_PROCESS), without waiting for it.
// Throws std::runtime_error when the program cannot be started, and on systems
// without the direct start.
void start_browser_detached(const QString &program, const QString &url);

// Whether `url` may go to a default-browser launcher: it must carry a scheme of
// at least two characters. Bare text would be taken by the launchers for a local
// file (on Windows "example.com" is also a program name) or, when it starts with
// "-", for an option of the launcher itself.
bool is_launchable_address(const QString &url);
