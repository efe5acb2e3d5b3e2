#pragma once

// Helpers of the X11 shortcut and keystroke tests: xdotool as the "user", a
// second X client that grabs keys, and a watcher that answers modal boxes.

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "support/environment.h"
#include "support/message_boxes.h"
#include "support/x11_tools.h"

// Xlib's macros clash with names in Qt's headers, so this file comes after
// them in every test, and the worst offenders are taken back at its end.
#include "app/platform/linux/core/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include "test_paths.h"


// The test tool x11_key_grabber: another X client holding a key grab for as long
// as this object lives (or until release()).
class KeyGrabber {
public:
    // Returns the tool's first line: "grabbed", or "busy: ..." when the
    // combination is held by someone else.
    QString start(const QStringList &arguments) {
        _process.setProgram(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/x11_key_grabber"));
        _process.setArguments(arguments);
        _process.start();
        if (!_process.waitForStarted(5000)) return QStringLiteral("not started: ") + _process.errorString();
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(5000)) {
                return QStringLiteral("no answer: ") + QString::fromLocal8Bit(_process.readAllStandardError());
            }
        }
        return QString::fromLocal8Bit(_process.readLine()).trimmed();
    }

    void release() {
        if (_process.state() == QProcess::NotRunning) return;
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    ~KeyGrabber() { release(); }

private:
    QProcess _process;
};

// Whether another client could grab the combination right now, in every state
// of the lock keys (it lets go again at once).
inline QString probe_grab(const QString &modifiers, const QString &keysym) {
    KeyGrabber grabber;
    return grabber.start({modifiers, keysym});
}

// The modifiers locked on the server right now (Caps Lock, Num Lock).
inline unsigned locked_modifiers() {
    Display *display = open_x_display();
    if (!display) return 0;
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    XCloseDisplay(display);
    return state.locked_mods;
}

#undef None
#undef Bool
#undef Status
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef FontChange
#undef CursorShape
#undef Unsorted
#undef Success
#undef Always
#undef Above
#undef Below
