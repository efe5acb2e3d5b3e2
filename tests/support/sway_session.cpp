#include "support/sway_session.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <unistd.h>
#include "test_paths.h"

namespace {

// An unprivileged user that every Debian system has.
constexpr unsigned SESSION_UID = 65534;
const QStringList AS_SESSION_USER = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups"), QStringLiteral("--")};

const char *const CONFIG =
    "# XWayland from the start, so its display can be handed to the programs.\n"
    "xwayland force\n"
    "output HEADLESS-1 resolution 1280x800 position 0 0\n"
    "# No borders or gaps: window positions are what the tests see.\n"
    "default_border none\n"
    "# The display XWayland got, for the test to read.\n"
    "exec sh -c 'echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/xwayland-display.tmp\" && "
    "mv \"$XDG_RUNTIME_DIR/xwayland-display.tmp\" \"$XDG_RUNTIME_DIR/xwayland-display\"'\n";

QString run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env, int *status = nullptr,
            int timeout_ms = 10000) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    const bool ended = process.waitForStarted(5000) && process.waitForFinished(timeout_ms);
    if (!ended) process.kill();
    if (status) *status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The focused node of sway's tree, searched depth first.
std::optional<QString> focused_title(const QJsonObject &node) {
    if (node.value(QStringLiteral("focused")).toBool() &&
        node.value(QStringLiteral("type")).toString().contains(QLatin1String("con"))) {
        return node.value(QStringLiteral("name")).toString();
    }
    for (const QString key : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")}) {
        for (const QJsonValue child : node.value(key).toArray()) {
            if (auto found = focused_title(child.toObject())) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

QString SwaySession::start(const QString &work_dir) {
    _root = QDir(work_dir).filePath(QStringLiteral("sway"));
    _runtime = QDir(_root).filePath(QStringLiteral("run"));
    if (!QDir().mkpath(_runtime)) return QStringLiteral("cannot create ") + _runtime;
    // The session's user must reach its config through the test's folders.
    QFile::setPermissions(work_dir, QFile::permissions(work_dir) | QFile::ExeOther);
    QFile::setPermissions(_root, QFile::permissions(_root) | QFile::ExeOther | QFile::ReadOther);
    if (chown(QFile::encodeName(_runtime).constData(), SESSION_UID, SESSION_UID) != 0 ||
        !QFile::setPermissions(_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return QStringLiteral("cannot hand ") + _runtime + QStringLiteral(" to the session's user");
    }
    const QString config = QDir(_root).filePath(QStringLiteral("config"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(CONFIG) < 0) return QStringLiteral("cannot write ") + config;
    file.close();
    QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), _root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    _log_path = QDir(_root).filePath(QStringLiteral("sway.log"));
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(_log_path);
    _process.start(QStringLiteral("setpriv"), AS_SESSION_USER + QStringList{QStringLiteral("sway"), QStringLiteral("-c"), config});
    if (!_process.waitForStarted(10000)) return QStringLiteral("sway did not start: ") + _process.errorString();

    const QDir runtime(_runtime);
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (_process.state() == QProcess::NotRunning) return QStringLiteral("sway ended:\n") + log();
        const QStringList sockets = runtime.entryList({QStringLiteral("wayland-*")}, QDir::System);
        const QStringList ipc = runtime.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        for (const QString &name : sockets) {
            if (!name.endsWith(QLatin1String(".lock"))) _wayland_display = runtime.filePath(name);
        }
        if (!ipc.isEmpty()) _ipc_socket = runtime.filePath(ipc.first());
        QFile display(runtime.filePath(QStringLiteral("xwayland-display")));
        if (!_wayland_display.isEmpty() && !_ipc_socket.isEmpty() && display.open(QIODevice::ReadOnly)) {
            _x_display = QString::fromUtf8(display.readAll()).trimmed();
            break;
        }
        QTest::qWait(100);
    }
    if (_x_display.isEmpty()) return QStringLiteral("sway's Wayland or XWayland did not come up:\n") + log();

    // XWayland runs as the session's user and admits only that user.
    QProcessEnvironment xhost_env = env;
    xhost_env.insert(QStringLiteral("DISPLAY"), _x_display);
    int status = -1;
    const QString user = QString::fromLocal8Bit(qgetenv("USER").isEmpty() ? "root" : qgetenv("USER"));
    for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
        run(QStringLiteral("setpriv"), AS_SESSION_USER + QStringList{QStringLiteral("xhost"), QStringLiteral("+si:localuser:") + user},
            xhost_env, &status);
        if (status != 0) QTest::qWait(100);
    }
    if (status != 0) return QStringLiteral("xhost could not let the test's user into XWayland:\n") + log();
    return {};
}

std::optional<QString> SwaySession::focused_window_title() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SWAYSOCK"), _ipc_socket);
    const QString tree = run(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")}, env);
    return focused_title(QJsonDocument::fromJson(tree.toUtf8()).object());
}

QString SwaySession::wayland_clipboard() const {
    return run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")}, session_environment(), nullptr, 5000);
}
