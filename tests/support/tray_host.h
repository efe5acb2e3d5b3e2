#pragma once

#include "support/desktop_driver.h"

#include <QString>

#include <memory>

// A system tray on the test session's X server, as a desktop panel offers one:
// Debian's trayer, which docks icons by the XEmbed system tray protocol. The
// session itself has none, so a program under test finds no tray until a test
// starts one.
class TrayHost {
public:
    ~TrayHost();

    // Starts trayer at the bottom right of the screen; true once it holds the
    // screen's tray selection (_NET_SYSTEM_TRAY_S0), where icons dock.
    bool start();
    // Ends it; true once the selection is free again.
    bool stop();

    // Whether anybody holds the tray selection now.
    static bool tray_selection_owned();
    // Whether the X window `window_id` (decimal, as xdotool prints it) lies
    // inside trayer's window: it was docked there, not merely shown nearby.
    bool holds(const QString &window_id) const;
    // The program's window that lies inside trayer's window, waiting up to
    // `timeout_ms` for one; empty when none did.
    QString docked_window_of(qint64 pid, int timeout_ms) const;

private:
    std::unique_ptr<ProgramProcess> _trayer;
};
