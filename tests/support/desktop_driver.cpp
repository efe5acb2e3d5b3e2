#include "support/desktop_driver.h"

#include "support/x11_tools.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QCoreApplication>

namespace {

QString run(const QString &program, const QStringList &arguments, int timeout_ms = 10000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList search(const QString &title_regex, qint64 pid) {
    // Every condition must hold; xdotool's default would match any one of them.
    QStringList args{QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible")};
    if (pid > 0) args << QStringLiteral("--pid") << QString::number(pid);
    args << QStringLiteral("--name") << title_regex;
    return run(QStringLiteral("xdotool"), args).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

// xwininfo's absolute position: under a reparenting window manager, xdotool's
// adds the frame's offset a second time.
std::optional<QRect> window_geometry(const QString &window_id) {
    const QString out = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window_id});
    QHash<QString, int> values;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0) values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed().toInt());
    }
    const QString x = QStringLiteral("Absolute upper-left X"), y = QStringLiteral("Absolute upper-left Y");
    if (!values.contains(x) || !values.contains(QStringLiteral("Width"))) return std::nullopt;
    return QRect(values.value(x), values.value(y), values.value(QStringLiteral("Width")),
                 values.value(QStringLiteral("Height")));
}

std::optional<XWindow> find_window(const QString &title_regex, int timeout_ms, qint64 pid, const QSize &size) {
    QDeadlineTimer deadline(timeout_ms);
    do {
        for (const QString &id : search(title_regex, pid)) {
            const auto geometry = window_geometry(id);
            if (geometry && (!size.isValid() || geometry->size() == size)) return XWindow{id, *geometry};
        }
        QCoreApplication::processEvents();
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return std::nullopt;
}

bool window_gone(const QString &title_regex, int timeout_ms, qint64 pid) {
    QDeadlineTimer deadline(timeout_ms);
    do {
        if (search(title_regex, pid).isEmpty()) return true;
        QCoreApplication::processEvents();
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return false;
}

QString read_clipboard() {
    return run(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
}

ProgramProcess::ProgramProcess(const QString &program, const QStringList &arguments,
                               const QProcessEnvironment &environment)
    : _program(program), _arguments(arguments), _environment(environment) {
    _process.setProcessEnvironment(_environment);
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

ProgramProcess::~ProgramProcess() { terminate(); }

bool ProgramProcess::start() {
    _process.start(_program, _arguments);
    return _process.waitForStarted(10000);
}

qint64 ProgramProcess::pid() const { return _process.processId(); }

QString ProgramProcess::output() {
    // What the program wrote but the pipe still holds: QProcess reads it only
    // when its event loop turns or something waits on it.
    if (_process.state() == QProcess::Running) _process.waitForReadyRead(0);
    _output += QString::fromUtf8(_process.readAll());
    return _output;
}

int ProgramProcess::count_output(const QString &needle) { return output().count(needle); }

QString ProgramProcess::debug_lines(int count) {
    QStringList lines;
    for (const QString &line : output().split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("DEBUG"))) lines << line;
    }
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

bool ProgramProcess::wait_for_output(const QString &needle, int timeout_ms, int occurrence) {
    QDeadlineTimer deadline(timeout_ms);
    while (count_output(needle) < occurrence) {
        if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return count_output(needle) >= occurrence;
        _process.waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
    return true;
}

qint64 ProgramProcess::resident_kib() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int ProgramProcess::thread_count() const {
    return QDir(QStringLiteral("/proc/%1/task").arg(pid())).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

QStringList ProgramProcess::thread_names() const {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid()));
    QStringList names;
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        // A thread that ended between the listing and this read is no longer there.
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
    }
    names.sort();
    return names;
}


void ProgramProcess::terminate(int timeout_ms) {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(timeout_ms)) {
        _process.kill();
        _process.waitForFinished();
    }
    output();
}

std::optional<int> ProgramProcess::wait_for_exit(int timeout_ms) {
    // The test's own events go on meanwhile: the program may be waiting on it.
    QDeadlineTimer deadline(timeout_ms);
    while (_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        _process.waitForFinished(50);
        QCoreApplication::processEvents();
    }
    output();
    if (_process.state() != QProcess::NotRunning || _process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return _process.exitCode();
}

void ProgramProcess::kill() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished();
    output();
}
