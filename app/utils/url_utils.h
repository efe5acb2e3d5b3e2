#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

// The means open_external_url tries, one field each, so that tests can put
// recording fakes in their place. Any of them may throw; a throw counts as
// that mechanism failing.
struct UrlOpenMechanisms {
    // The platform's default-browser launcher, given the address text unchanged.
    std::function<bool(const QString &url)> launch_default_browser;
    // The desktop's handler for the address's scheme (open_with_desktop_handler).
    std::function<bool(const QUrl &url)> open_with_desktop_services;
    // Whether the installed-browser last resort is tried (Windows).
    bool try_installed_browsers = false;
    // Whether something exists at a path.
    std::function<bool(const QString &path)> path_exists;
    // Starts a program with the address as its one argument, detached; throws
    // when it cannot.
    std::function<void(const QString &program, const QString &url)> start_detached;
    // An environment variable's value, or nothing when it is not set.
    std::function<std::optional<QString>(const QString &name)> environment_value;
};

// The mechanisms of the running system.
UrlOpenMechanisms system_url_open_mechanisms();

// Opens a web page or mail address outside the program and tells whether some
// mechanism accepted it. Web addresses (and bare host names) go to the default
// browser first, other schemes to the desktop's handler first; on Windows an
// installed browser is started directly as the last resort. Never throws.
bool open_external_url(const QString &url);
// The same with the given mechanisms (tests, or a caller with its own).
bool open_external_url_with(const QString &url, const UrlOpenMechanisms &mechanisms);

// The browser executables tried on Windows, in order: Edge, Chrome and Brave
// under PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA, Firefox and Opera
// under the two program folders. An unset variable gives its usual folder,
// taken literally ("%USERNAME%" is not expanded). Paths use backslashes on
// every system, since they are only ever used on Windows.
QStringList windows_browser_candidates(
    const std::function<std::optional<QString>(const QString &name)> &environment_value);

// Form encoding of a query value: blanks become "+", every character other than
// ASCII letters, digits and _ . - ~ becomes percent escapes of its UTF-8 bytes.
QString form_url_encode(const QString &text);
