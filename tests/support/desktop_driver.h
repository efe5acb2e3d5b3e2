#pragma once

#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// Drives real programs on the test session's X server from outside, as a person
// would: finds windows by title, reads their geometry, clicks and types through
// xdotool. Used by the end-to-end tests and the endurance benchmark.

struct XWindow {
    QString id;
    QRect geometry;
};

// The first visible window whose title matches the regular expression (and
// whose size is `size`, when one is given), waiting up to `timeout_ms` for it
// to appear.
std::optional<XWindow> find_window(const QString &title_regex, int timeout_ms = 10000, qint64 pid = 0,
                                   const QSize &size = QSize());
bool window_gone(const QString &title_regex, int timeout_ms, qint64 pid = 0);
std::optional<QRect> window_geometry(const QString &window_id);
QString read_clipboard();

// The program under test, started as its own process with the environment the
// test gives it; its standard output (the diagnostics) is collected.
class ProgramProcess {
public:
    ProgramProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    ~ProgramProcess();

    bool start();
    qint64 pid() const;
    // Waits until a line containing `needle` has been printed `occurrence` times.
    bool wait_for_output(const QString &needle, int timeout_ms, int occurrence = 1);
    int count_output(const QString &needle);
    QString output();
    // The last `count` of its diagnostic (DEBUG) lines, for failure messages.
    QString debug_lines(int count = 12);
    // Resident memory and thread count from /proc.
    qint64 resident_kib() const;
    int thread_count() const;
    // The names of its threads (/proc/PID/task/TID/comm), sorted.
    QStringList thread_names() const;
    void terminate(int timeout_ms = 5000);
    // Waits up to `timeout_ms` for the program to end by itself; its exit
    // status, or none when it is still running or crashed.
    std::optional<int> wait_for_exit(int timeout_ms);
    // Ends it at once, as a crash would: nothing of its own clean-up runs.
    void kill();

private:
    QString _program;
    QStringList _arguments;
    QProcessEnvironment _environment;
    QProcess _process;
    QString _output;
};
