#pragma once

// The desktop's portals (xdg-desktop-portal) on the session bus, as QtDBus
// speaks to them: the calls that answer later through a Request object's
// Response signal, and the properties every portal interface carries.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

inline const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");

// A portal's answer: 0 granted, 1 cancelled by the user, 2 refused otherwise
// (the portal's own codes); a call that did not get that far has code 2 and
// says why in `error`.
struct PortalResponse {
    uint code = 2;
    QVariantMap results;
    QString error;
    bool granted() const { return code == 0; }
};

// The version of a portal interface ("org.freedesktop.portal.RemoteDesktop"),
// or no value when the desktop has no such portal.
std::optional<uint> portal_version(const QString &interface);
// A property of a portal interface, or an invalid value.
QVariant portal_property(const QString &interface, const QString &name);

// Calls `method` of `interface` with `arguments`, whose last one is the
// options map; a handle_token of ours is added there, and the answer awaited
// on the Request object it names, with events running, for `timeout_ms` at
// most (a consent dialog waits for a person).
PortalResponse call_portal(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms);

// The same call without waiting: `done` runs once, on the GUI thread, with
// the answer or the failure, unless `context` is gone by then. Nothing waits
// here, so a slow or unanswered consent dialog holds up nothing else.
void call_portal_later(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms,
                       QObject *context, std::function<void(const PortalResponse &)> done);

// A fresh token for the handle_token and session_handle_token options.
QString portal_token();
