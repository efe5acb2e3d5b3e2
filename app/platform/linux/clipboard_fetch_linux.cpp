// Fetches of our clipboard on X11, seen by a native event filter on Qt's own
// xcb connection: Qt hands every event to the filters before it handles it
// (QXcbConnection::handleXcbEvent), SelectionRequest included, and answers
// the request itself once the filter lets it pass.

#include "app/platform/clipboard_fetch.h"

#include "app/platform/wayland/wayland_session.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

// Xlib's macros clash with Qt's names: after every Qt header.
#include "app/platform/linux/core/x11_display.h"

#include <X11/Xlib.h>
#include <xcb/xproto.h>

namespace {

// Atoms are the server's, the same on every connection: ours is opened for
// the moment it takes to learn them.
struct ClipboardAtoms {
    unsigned long clipboard = 0, targets = 0, timestamp = 0;
};

ClipboardAtoms clipboard_atoms() {
    ClipboardAtoms atoms;
    if (Display *display = open_x_display()) {
        atoms.clipboard = XInternAtom(display, "CLIPBOARD", False);
        atoms.targets = XInternAtom(display, "TARGETS", False);
        atoms.timestamp = XInternAtom(display, "TIMESTAMP", False);
        XCloseDisplay(display);
    }
    return atoms;
}

class X11ClipboardFetchWatch final : public ClipboardFetchWatch, public QAbstractNativeEventFilter {
public:
    X11ClipboardFetchWatch() : _atoms(clipboard_atoms()) {
        if (_atoms.clipboard) QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11ClipboardFetchWatch() override {
        if (_atoms.clipboard) QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool sees_fetches() const override { return _atoms.clipboard != 0; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t") return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto *request = static_cast<const xcb_selection_request_event_t *>(message);
        // Asking which formats there are, or since when we own it, fetches nothing.
        if (request->selection != _atoms.clipboard || request->target == _atoms.targets ||
            request->target == _atoms.timestamp) {
            return false;
        }
        // Queued: Qt answers the request when this filter returns.
        QMetaObject::invokeMethod(this, &ClipboardFetchWatch::fetched, Qt::QueuedConnection);
        return false;
    }

private:
    ClipboardAtoms _atoms;
};

// On a Wayland desktop the user pastes from the compositor's clipboard, which
// the toolkit (through XWayland) neither reads whole nor writes.
class WaylandClipboardFetchWatch final : public BlindClipboardFetchWatch {
public:
    bool restores_the_user_clipboard() const override { return false; }
};

}  // namespace

std::unique_ptr<ClipboardFetchWatch> system_clipboard_fetch_watch() {
    if (wayland_session()) return std::make_unique<WaylandClipboardFetchWatch>();
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::make_unique<BlindClipboardFetchWatch>();
    return std::make_unique<X11ClipboardFetchWatch>();
}
