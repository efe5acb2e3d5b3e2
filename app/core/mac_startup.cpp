#include "app/core/mac_startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSaveFile>
#include <QSysInfo>

#include <stdexcept>
#include <variant>

namespace {

// The few value types a launch agent needs. Keys of a dictionary are kept in a
// QMap, which gives the writer its sorted order.
struct PlistValue;
using PlistArray = QList<PlistValue>;
using PlistDict = QMap<QString, PlistValue>;
struct PlistValue {
    std::variant<QString, bool, PlistArray, PlistDict> value;
};

const QString XML_DECLARATION = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
const QString PLIST_DOCTYPE = QStringLiteral(
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");

bool is_forbidden_control(char16_t c) { return c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r'; }

QString escape_fallback(const QString &text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return out;
}

// Text content as the standard writer escapes it. XML 1.0 has no way to carry
// the other control characters, so they are refused rather than written broken.
QString escape_standard(const QString &text) {
    for (const QChar c : text) {
        if (is_forbidden_control(c.unicode())) {
            throw std::invalid_argument("strings can't contain control characters");
        }
    }
    QString out = text;
    // A reader turns both into line feeds anyway; writing them so keeps the file
    // equal to what is read back.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return escape_fallback(out);
}

void write_value(QString &out, const PlistValue &v, int level) {
    const QString indent(level, QLatin1Char('\t'));
    if (const auto *s = std::get_if<QString>(&v.value)) {
        out += indent + QStringLiteral("<string>") + escape_standard(*s) + QStringLiteral("</string>\n");
    } else if (const auto *b = std::get_if<bool>(&v.value)) {
        out += indent + (*b ? QStringLiteral("<true/>\n") : QStringLiteral("<false/>\n"));
    } else if (const auto *a = std::get_if<PlistArray>(&v.value)) {
        if (a->isEmpty()) {
            out += indent + QStringLiteral("<array/>\n");
            return;
        }
        out += indent + QStringLiteral("<array>\n");
        for (const PlistValue &item : *a) write_value(out, item, level + 1);
        out += indent + QStringLiteral("</array>\n");
    } else if (const auto *d = std::get_if<PlistDict>(&v.value)) {
        if (d->isEmpty()) {
            out += indent + QStringLiteral("<dict/>\n");
            return;
        }
        out += indent + QStringLiteral("<dict>\n");
        for (auto it = d->cbegin(); it != d->cend(); ++it) {
            out += indent + QLatin1Char('\t') + QStringLiteral("<key>") + escape_standard(it.key()) +
                   QStringLiteral("</key>\n");
            write_value(out, it.value(), level + 1);
        }
        out += indent + QStringLiteral("</dict>\n");
    }
}

}  // namespace

bool _is_macos() { return QSysInfo::kernelType() == QLatin1String("darwin"); }

const QString &LAUNCH_AGENTS_DIR() {
    static const QString value = QDir(QDir::homePath()).filePath(QStringLiteral("Library/LaunchAgents"));
    return value;
}

const QString &PLIST_PATH() {
    static const QString value = QDir(LAUNCH_AGENTS_DIR()).filePath(LABEL + QStringLiteral(".plist"));
    return value;
}

QString _current_executable_path() {
    if (!QCoreApplication::instance()) return {};
    const QString running = QCoreApplication::applicationFilePath();
    if (!running.isEmpty() && QFileInfo::exists(running)) return running;
    const QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty() && !args.first().isEmpty()) return QFileInfo(args.first()).absoluteFilePath();
    return {};
}

QString _to_plist_standard(const QString &label, const QStringList &program_arguments) {
    PlistArray arguments;
    for (const QString &a : program_arguments) arguments.append(PlistValue{a});
    PlistDict agent;
    agent.insert(QStringLiteral("Label"), PlistValue{label});
    agent.insert(QStringLiteral("ProgramArguments"), PlistValue{arguments});
    agent.insert(QStringLiteral("RunAtLoad"), PlistValue{true});
    agent.insert(QStringLiteral("KeepAlive"), PlistValue{false});

    QString out = XML_DECLARATION + QLatin1Char('\n') + PLIST_DOCTYPE + QLatin1Char('\n') +
                  QStringLiteral("<plist version=\"1.0\">\n");
    write_value(out, PlistValue{agent}, 0);
    out += QStringLiteral("</plist>\n");
    return out;
}

QString _to_plist_fallback(const QString &label, const QStringList &program_arguments) {
    QStringList lines{
        XML_DECLARATION,
        PLIST_DOCTYPE,
        QStringLiteral("<plist version=\"1.0\">"),
        QStringLiteral("<dict>"),
        QStringLiteral("  <key>Label</key><string>%1</string>").arg(escape_fallback(label)),
        QStringLiteral("  <key>ProgramArguments</key>"),
        QStringLiteral("  <array>"),
    };
    for (const QString &a : program_arguments) {
        lines << QStringLiteral("    <string>%1</string>").arg(escape_fallback(a));
    }
    lines << QStringLiteral("  </array>") << QStringLiteral("  <key>RunAtLoad</key><true/>")
          << QStringLiteral("  <key>KeepAlive</key><false/>") << QStringLiteral("</dict>")
          << QStringLiteral("</plist>");
    return lines.join(QLatin1Char('\n'));
}

QString _to_plist(const QString &label, const QStringList &program_arguments) {
    try {
        return _to_plist_standard(label, program_arguments);
    } catch (const std::exception &) {
        return _to_plist_fallback(label, program_arguments);
    }
}

void _write_plist(const QString &path, const QStringList &program_arguments) {
    const QByteArray text = _to_plist(LABEL, program_arguments).toUtf8();
    // Written beside and renamed into place, so launchd never sees half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        throw std::runtime_error(("cannot write " + path + ": " + file.errorString()).toStdString());
    }
}

void _run_launchctl(const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("launchctl"), arguments);
    if (!process.waitForStarted(-1)) {
        throw std::runtime_error(("cannot run launchctl: " + process.errorString()).toStdString());
    }
    process.waitForFinished(-1);
}

bool _enable_launch_agent(const QString &plist_path, const QString &program_path, const LaunchctlRunner &launchctl) {
    try {
        if (program_path.isEmpty()) return false;
        const QString folder = QFileInfo(plist_path).absolutePath();
        if (!QDir().mkpath(folder)) return false;
        _write_plist(plist_path, {program_path});
        // Unloading first makes a second enable reload the agent; when nothing
        // was loaded launchctl complains on its own output, which is harmless.
        try {
            launchctl({QStringLiteral("unload"), plist_path});
        } catch (const std::exception &) {
        }
        launchctl({QStringLiteral("load"), QStringLiteral("-w"), plist_path});
        return QFileInfo::exists(plist_path);
    } catch (const std::exception &) {
        return false;
    }
}

bool _disable_launch_agent(const QString &plist_path, const LaunchctlRunner &launchctl) {
    try {
        try {
            launchctl({QStringLiteral("unload"), plist_path});
        } catch (const std::exception &) {
        }
        if (QFileInfo::exists(plist_path)) QFile::remove(plist_path);
        return !QFileInfo::exists(plist_path);
    } catch (const std::exception &) {
        return false;
    }
}

bool enable_run_at_login() {
    if (!_is_macos()) return false;
    return _enable_launch_agent(PLIST_PATH(), _current_executable_path(), _run_launchctl);
}

bool disable_run_at_login() {
    if (!_is_macos()) return false;
    return _disable_launch_agent(PLIST_PATH(), _run_launchctl);
}
