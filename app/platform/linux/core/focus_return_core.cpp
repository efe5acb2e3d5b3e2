#include "app/platform/linux/core/focus_return_core.h"

#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

DisplayPtr open_display() { return DisplayPtr(open_x_display(), &XCloseDisplay); }

// The first 32-bit item of a window's property, or no value.
std::optional<unsigned long> cardinal_property(Display *display, Window window, const char *name, Atom type) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return std::nullopt;
    Atom actual_type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    X11ErrorTrap trap(display);
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &format, &items,
                                          &after, &data);
    const bool failed = !trap.sync().empty();
    std::optional<unsigned long> value;
    // Xlib hands 32-bit items over as longs.
    if (status == Success && !failed && data && format == 32 && items == 1) value = *reinterpret_cast<unsigned long *>(data);
    if (data) XFree(data);
    return value;
}

std::optional<unsigned long> active_window(Display *display) {
    return cardinal_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
}

}  // namespace

unsigned long x11_foreign_active_window(long own_pid) {
    const DisplayPtr display = open_display();
    if (!display) return 0;
    const std::optional<unsigned long> window = active_window(display.get());
    if (!window || *window == None) return 0;
    // A window without a process id is taken as another program's.
    const std::optional<unsigned long> pid = cardinal_property(display.get(), *window, "_NET_WM_PID", XA_CARDINAL);
    if (pid && long(*pid) == own_pid) return 0;
    return *window;
}

bool x11_activate_window(unsigned long window, int wait_ms) {
    const DisplayPtr display = open_display();
    if (!display || window == None) return false;
    Display *d = display.get();
    if (active_window(d) == window) return true;
    {
        // A window that has gone answers with an error, and is left alone.
        X11ErrorTrap trap(d);
        XWindowAttributes attributes;
        const Status found = XGetWindowAttributes(d, window, &attributes);
        if (!trap.sync().empty() || !found || attributes.map_state != IsViewable) return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    // Source 2: a request on the user's behalf, which focus-stealing rules let
    // through; the user closed our dialog to go back to their work.
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (active_window(d) != window) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
