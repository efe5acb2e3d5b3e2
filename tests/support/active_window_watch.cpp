#include "support/active_window_watch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <poll.h>

// Last: Xlib's macros clash with names in Qt's headers.
#include "app/platform/linux/core/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// One 32-bit window-valued item of a root window property, or None.
Window root_window_property(Display *d, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    Window value = None;
    if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 32 && items == 1) {
        value = *reinterpret_cast<Window *>(data);
    }
    if (data) XFree(data);
    return value;
}

}  // namespace

struct ActiveWindowWatch::X {
    Display *display = nullptr;
    Atom active = None;
    QString read() const {
        const Window window = root_window_property(display, active);
        return window == None ? QString() : QString::number(window);
    }
};

ActiveWindowWatch::ActiveWindowWatch() : _x(std::make_unique<X>()) {
    _x->display = open_x_display();
    if (!_x->display) return;
    Display *d = _x->display;
    _x->active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    _ok = root_window_property(d, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False)) != None;
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    XSync(d, False);
    _history.push_back(_x->read());
    _thread = std::thread([this] { _run(); });
}

ActiveWindowWatch::~ActiveWindowWatch() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_x->display) XCloseDisplay(_x->display);
}

void ActiveWindowWatch::_run() {
    Display *d = _x->display;
    while (!_stop) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, 20);
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != PropertyNotify || event.xproperty.atom != _x->active) continue;
            // Read at once: the value of this moment, in order.
            const QString now = _x->read();
            std::lock_guard lock(_mutex);
            if (_history.back() != now) _history.push_back(now);
        }
        ++_rounds;
    }
}

void ActiveWindowWatch::_catch_up() {
    // Two full turns of the thread's loop after this point have read whatever
    // the server had sent before it.
    const unsigned start = _rounds;
    QDeadlineTimer deadline(1000);
    while (_rounds < start + 2 && !deadline.hasExpired()) QThread::msleep(5);
}

QString ActiveWindowWatch::active() {
    if (!_x->display) return {};
    _catch_up();
    std::lock_guard lock(_mutex);
    return _history.back();
}

size_t ActiveWindowWatch::mark() {
    if (!_x->display) return 0;
    _catch_up();
    std::lock_guard lock(_mutex);
    return _history.size() - 1;
}

std::vector<QString> ActiveWindowWatch::since(size_t mark) {
    if (!_x->display) return {};
    _catch_up();
    std::lock_guard lock(_mutex);
    if (mark >= _history.size()) return {};
    return std::vector<QString>(_history.begin() + qsizetype(mark), _history.end());
}

bool ActiveWindowWatch::wait_for(const QString &window, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (active() != window) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
