#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

// Collects the X protocol errors of one display while it is alive, instead of
// letting Xlib's default handler end the process (a key grab that another
// client holds answers with BadAccess, asynchronously).
//
// Xlib's error handler is one per process, so traps are taken one at a time
// under a process-wide lock, and errors of other displays (Qt's own, if it uses
// Xlib) go on to the handler that was installed before.
class X11ErrorTrap {
public:
    struct Error {
        unsigned long serial;
        int error_code;
        int request_code;
        std::string text;
    };

    explicit X11ErrorTrap(Display *display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap &) = delete;
    X11ErrorTrap &operator=(const X11ErrorTrap &) = delete;

    // Waits until the server has answered every request sent so far and returns
    // the errors reported since the trap was set (or since the last call).
    std::vector<Error> sync();

private:
    Display *_display;
    std::vector<Error> _errors;
};
