#include "app/utils/url_utils.h"

#include "app/platform/browser_launcher.h"
#include "app/utils/diagnostics.h"

#include <QFileInfo>

namespace {

// Joins as Windows does: no second separator after a folder that already ends in
// one, and an empty folder adds nothing.
QString windows_join(const QString &folder, const QString &below) {
    if (folder.isEmpty()) return below;
    if (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) return folder + below;
    return folder + QLatin1Char('\\') + below;
}

// Runs one mechanism; an exception from it is that mechanism failing.
template <typename Call>
bool attempt(Call &&call) {
    try {
        return call();
    } catch (...) {
        return false;
    }
}

bool try_installed_browsers(const QString &url, const UrlOpenMechanisms &m) {
    const QStringList candidates = windows_browser_candidates(m.environment_value);
    for (const QString &path : candidates) {
        try {
            if (!m.path_exists(path)) continue;
            m.start_detached(path, url);
        } catch (...) {
            continue;
        }
        print_line(QStringLiteral("DEBUG: Launched browser directly: %1").arg(path));
        return true;
    }
    return false;
}

bool open_in_order(const QString &url, const UrlOpenMechanisms &m) {
    const QUrl parsed = QUrl::fromUserInput(url);
    const QString scheme = parsed.scheme().toLower();
    // Web addresses go to the browser launcher before the desktop's handler:
    // on Windows the latter can raise noisy shell errors for some web links.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (attempt([&] { return m.launch_default_browser(url); })) return true;
    }
    if (attempt([&] { return m.open_with_desktop_services(parsed); })) return true;
    if (attempt([&] { return m.launch_default_browser(url); })) return true;
    if (m.try_installed_browsers && try_installed_browsers(url, m)) return true;
    return false;
}

}  // namespace

UrlOpenMechanisms system_url_open_mechanisms() {
    UrlOpenMechanisms m;
    m.launch_default_browser = [](const QString &url) { return launch_default_browser(url); };
    m.open_with_desktop_services = [](const QUrl &url) { return open_with_desktop_handler(url); };
    m.try_installed_browsers = direct_browser_start_available();
    m.path_exists = [](const QString &path) { return QFileInfo::exists(path); };
    m.start_detached = [](const QString &program, const QString &url) { start_browser_detached(program, url); };
    m.environment_value = [](const QString &name) -> std::optional<QString> {
        const QByteArray key = name.toLocal8Bit();
        if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
        return qEnvironmentVariable(key.constData());
    };
    return m;
}

bool open_external_url(const QString &url) { return open_external_url_with(url, system_url_open_mechanisms()); }

bool open_external_url_with(const QString &url, const UrlOpenMechanisms &mechanisms) {
    try {
        return open_in_order(url, mechanisms);
    } catch (...) {
        // Something outside the mechanisms themselves broke: one plain attempt
        // with the launcher is still better than giving up.
        return attempt([&] { return mechanisms.launch_default_browser(url); });
    }
}

QStringList windows_browser_candidates(
    const std::function<std::optional<QString>(const QString &name)> &environment_value) {
    const QString program_files =
        environment_value(QStringLiteral("PROGRAMFILES")).value_or(QStringLiteral("C:\\\\Program Files"));
    const QString program_files_x86 = environment_value(QStringLiteral("PROGRAMFILES(X86)"))
                                          .value_or(QStringLiteral("C:\\\\Program Files (x86)"));
    const QString local_app_data = environment_value(QStringLiteral("LOCALAPPDATA"))
                                       .value_or(QStringLiteral("C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local"));

    const QString edge = QStringLiteral("Microsoft\\Edge\\Application\\msedge.exe");
    const QString chrome = QStringLiteral("Google\\Chrome\\Application\\chrome.exe");
    const QString brave = QStringLiteral("BraveSoftware\\Brave-Browser\\Application\\brave.exe");
    const QString firefox = QStringLiteral("Mozilla Firefox\\firefox.exe");
    const QString opera = QStringLiteral("Opera\\launcher.exe");

    QStringList candidates;
    for (const QString &below : {edge, chrome, brave}) {
        candidates << windows_join(program_files, below) << windows_join(program_files_x86, below)
                   << windows_join(local_app_data, below);
    }
    for (const QString &below : {firefox, opera}) {
        candidates << windows_join(program_files, below) << windows_join(program_files_x86, below);
    }
    return candidates;
}

QString form_url_encode(const QString &text) {
    static const char HEX[] = "0123456789ABCDEF";
    QString out;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += QLatin1Char(static_cast<char>(c));
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(HEX[c >> 4]);
            out += QLatin1Char(HEX[c & 0x0F]);
        }
    }
    return out;
}
