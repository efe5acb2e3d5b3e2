#include "app/platform/focused_application.h"

#include "app/platform/wayland/wayland_session.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QProcess>
#include <QUuid>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// Each way of asking gets this long; a desktop that takes longer is not
// waited for, and the default paste goes out.
constexpr int LOOKUP_LIMIT_MS = 300;

// --- X11: the active window's WM_CLASS -------------------------------------

QStringList x11_class_of(Display *display, Window window) {
    // The focus may sit on a child window without a class (a toolkit's
    // focus proxy): its top-level ancestor has one.
    for (int depth = 0; window != None && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            QStringList names;
            for (const char *name : {hint.res_name, hint.res_class}) {
                if (name && *name && !names.contains(QString::fromLocal8Bit(name))) names << QString::fromLocal8Bit(name);
            }
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (!names.isEmpty()) return names;
        }
        Window root = None, parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    return {};
}

QStringList x11_focused_names() {
    std::unique_ptr<Display, int (*)(Display *)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return {};
    // Errors (a window gone between two requests) must not end the program.
    const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    Window window = None;
    const Atom active = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), active, 0, 1, False, XA_WINDOW, &type,
                               &format, &items, &left, &data) == Success &&
            data) {
            if (type == XA_WINDOW && format == 32 && items == 1) window = *reinterpret_cast<Window *>(data);
            XFree(data);
        }
    }
    // No window manager that says: the window with the input focus.
    if (window == None) {
        int revert = 0;
        XGetInputFocus(display.get(), &window, &revert);
        if (window == PointerRoot) window = None;
    }
    QStringList names = x11_class_of(display.get(), window);
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    return names;
}

// --- sway and other i3-IPC compositors -------------------------------------

bool read_exactly(int fd, char *into, size_t size, const QDeadlineTimer &deadline) {
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, int(deadline.remainingTime())) <= 0) return false;
        const ssize_t got = read(fd, into, size);
        if (got <= 0) return false;
        into += got;
        size -= size_t(got);
    }
    return true;
}

QStringList i3_ipc_focused_names(const QByteArray &socket_path) {
    sockaddr_un address{};
    if (socket_path.isEmpty() || size_t(socket_path.size()) >= sizeof address.sun_path) return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.constData(), size_t(socket_path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    const std::unique_ptr<int, void (*)(int *)> closing(new int(fd), [](int *f) {
        close(*f);
        delete f;
    });
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return {};
    const QByteArray request = i3_ipc_message(I3_IPC_GET_TREE);
    if (send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) return {};
    const QDeadlineTimer deadline(LOOKUP_LIMIT_MS);
    char header[14];
    if (!read_exactly(fd, header, sizeof header, deadline) || std::memcmp(header, "i3-ipc", 6) != 0) return {};
    quint32 length = 0, type = 0;
    std::memcpy(&length, header + 6, 4);
    std::memcpy(&type, header + 10, 4);
    // A tree is tens of kilobytes; anything past this is not one.
    if (type != I3_IPC_GET_TREE || length > 64u * 1024 * 1024) return {};
    QByteArray tree(qsizetype(length), Qt::Uninitialized);
    if (!read_exactly(fd, tree.data(), length, deadline)) return {};
    return sway_focused_names(tree);
}

// --- Hyprland ---------------------------------------------------------------

QStringList hyprland_focused_names() {
    QProcess hyprctl;
    // An argument list: nothing of the environment reaches a shell.
    hyprctl.start(QStringLiteral("hyprctl"), {QStringLiteral("activewindow"), QStringLiteral("-j")});
    if (!hyprctl.waitForFinished(LOOKUP_LIMIT_MS)) {
        hyprctl.kill();
        hyprctl.waitForFinished(100);
        return {};
    }
    if (hyprctl.exitStatus() != QProcess::NormalExit || hyprctl.exitCode() != 0) return {};
    return hyprland_window_names(hyprctl.readAllStandardOutput());
}

// --- The accessibility bus (GNOME, KDE on Wayland) ---------------------------

const QString ACCESSIBLE = QStringLiteral("org.a11y.atspi.Accessible");
// AT-SPI's state bit of the window the user is working in.
constexpr quint32 ATSPI_STATE_ACTIVE = 1;

struct AccessibleRef {
    QString service;
    QDBusObjectPath path;
};

QList<AccessibleRef> children_of(QDBusConnection &bus, const AccessibleRef &node, const QDeadlineTimer &deadline) {
    QList<AccessibleRef> refs;
    if (deadline.hasExpired()) return refs;
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(node.service, node.path.path(), ACCESSIBLE, QStringLiteral("GetChildren")),
                 QDBus::Block, int(deadline.remainingTime()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return refs;
    const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
    if (list.currentType() != QDBusArgument::ArrayType) return refs;
    list.beginArray();
    while (!list.atEnd()) {
        AccessibleRef ref;
        list.beginStructure();
        list >> ref.service >> ref.path;
        list.endStructure();
        refs << ref;
    }
    list.endArray();
    return refs;
}

bool is_active(QDBusConnection &bus, const AccessibleRef &node, const QDeadlineTimer &deadline) {
    if (deadline.hasExpired()) return false;
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(node.service, node.path.path(), ACCESSIBLE, QStringLiteral("GetState")),
                 QDBus::Block, int(deadline.remainingTime()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    QList<quint32> words;
    reply.arguments().constFirst().value<QDBusArgument>() >> words;
    return !words.isEmpty() && (words.constFirst() & (1u << ATSPI_STATE_ACTIVE));
}

QString name_of(QDBusConnection &bus, const AccessibleRef &node, const QDeadlineTimer &deadline) {
    if (deadline.hasExpired()) return QString();
    QDBusMessage get = QDBusMessage::createMethodCall(node.service, node.path.path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << ACCESSIBLE << QStringLiteral("Name");
    const QDBusMessage reply = bus.call(get, QDBus::Block, int(deadline.remainingTime()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QString();
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

QStringList atspi_focused_names() {
    const QDeadlineTimer deadline(LOOKUP_LIMIT_MS);
    const QDBusMessage address_reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, LOOKUP_LIMIT_MS);
    if (address_reply.type() != QDBusMessage::ReplyMessage || address_reply.arguments().isEmpty()) return {};
    const QString address = address_reply.arguments().constFirst().toString();
    // A connection of our own for each look-up, closed after: the bus may
    // have been restarted since the last one.
    const QString connection_name = QStringLiteral("sonavel-a11y-") + QUuid::createUuid().toString(QUuid::Id128);
    QStringList names;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, connection_name);
        if (bus.isConnected()) {
            const AccessibleRef desktop{QStringLiteral("org.a11y.atspi.Registry"),
                                        QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
            const QString own = bus.baseService();
            for (const AccessibleRef &application : children_of(bus, desktop, deadline)) {
                if (deadline.hasExpired()) break;
                // Our own pill never holds the focus it would be asked about.
                if (application.service == own) continue;
                bool active = false;
                for (const AccessibleRef &window : children_of(bus, application, deadline)) {
                    if ((active = is_active(bus, window, deadline))) break;
                }
                if (active) {
                    const QString name = name_of(bus, application, deadline);
                    if (!name.isEmpty()) names << name;
                    break;
                }
            }
        }
    }
    QDBusConnection::disconnectFromBus(connection_name);
    return names;
}

}  // namespace

FocusedApplication focused_application() {
    FocusedApplication found;
    const auto told = [&found](QStringList names, const char *source) {
        if (names.isEmpty()) return false;
        found.names = std::move(names);
        found.source = QString::fromLatin1(source);
        return true;
    };
    if (!wayland_session()) {
        told(x11_focused_names(), "x11");
        return found;
    }
    if (qEnvironmentVariableIsSet("HYPRLAND_INSTANCE_SIGNATURE") && told(hyprland_focused_names(), "hyprland")) {
        return found;
    }
    for (const char *variable : {"SWAYSOCK", "I3SOCK"}) {
        if (qEnvironmentVariableIsSet(variable) && told(i3_ipc_focused_names(qgetenv(variable)), "sway")) return found;
    }
    told(atspi_focused_names(), "at-spi");
    return found;
}
