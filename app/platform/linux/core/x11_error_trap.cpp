#include "app/platform/linux/core/x11_error_trap.h"

#include <mutex>

namespace {

std::mutex trap_mutex;
// Written only by the thread that holds trap_mutex; the handler runs on that
// same thread for our display, because only it reads from that display.
Display *trapped_display = nullptr;
XErrorHandler previous_handler = nullptr;
std::vector<X11ErrorTrap::Error> *trapped_errors = nullptr;

int trap_handler(Display *display, XErrorEvent *event) {
    if (display == trapped_display && trapped_errors) {
        char text[256] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        trapped_errors->push_back({event->serial, event->error_code, event->request_code, text});
        return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display *display) : _display(display) {
    trap_mutex.lock();
    trapped_display = _display;
    trapped_errors = &_errors;
    previous_handler = XSetErrorHandler(trap_handler);
    // Answers to requests sent before the trap are not ours to report.
    XSync(_display, False);
    _errors.clear();
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(_display, False);
    XSetErrorHandler(previous_handler);
    previous_handler = nullptr;
    trapped_display = nullptr;
    trapped_errors = nullptr;
    trap_mutex.unlock();
}

std::vector<X11ErrorTrap::Error> X11ErrorTrap::sync() {
    XSync(_display, False);
    std::vector<Error> errors;
    errors.swap(_errors);
    return errors;
}
