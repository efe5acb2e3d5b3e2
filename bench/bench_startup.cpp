// Start-up against its floor. Starts each program, the floor (startup_floor: a Qt
// window of the pill's size shown 100 ms after the application object is made,
// with PortAudio started on a thread joined before the show, nothing else) and a
// bare Qt window (startup_floor --bare) in turn, each as a fresh process, and
// times each from the start of the process to the moment its window is mapped
// on the X server, as this harness sees it (MapNotify of a window whose
// _NET_WM_PID is the process). Also the resident memory at that moment. Medians
// with min and max, and each program's ratio to the floor pair by pair, so a
// change in the machine's load falls on all alike.
//
// With --phases N it then starts each program N times more with
// SONAVEL_STARTUP_TIMES set and prints the median time of each start-up mark
// the program writes, and the gap since the one before.
//
// With --breakdown N it then starts each N times more under strace and says where
// the time goes on the way to the map, from landmarks in what the process opens:
// the toolkit's platform plugin, the application icon, PortAudio's configuration
// (on whichever thread), config.json, the Secret Service library, the first
// button icon, the icons of the deferred start. strace slows every system call,
// so these phases are longer than without it; they say where, not how long.
//
// Must run in the headless session (bench/run-startup-bench.sh), whose X server,
// D-Bus session (keyring, the desktop portal activatable), sound server and
// window manager the program uses as on a desktop.
//
//   build/bench/bench_startup [--runs N] [--phases N] [--breakdown N] [--floor PATH] [PROGRAM...]
//
// Without PROGRAM it measures build/sonavel. Several programs (a build before and
// after a change) are measured in turn with the floor.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <vector>

namespace {

struct Sample {
    double map_ms = 0;      // from the start of the process
    double spawn_epoch_ms = 0;  // wall clock, for the landmarks strace stamps
    qint64 rss_kb = 0;
    std::vector<std::pair<QString, double>> marks;  // the program's own, ms from the start
};

qint64 steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The program's "startup-mark NAME NS" lines (SONAVEL_STARTUP_TIMES), as ms
// from `spawn_ns` on the same monotonic clock.
std::vector<std::pair<QString, double>> marks_in(const QString &path, qint64 spawn_ns) {
    std::vector<std::pair<QString, double>> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return out;
    std::map<QString, int> seen;  // a mark met again is told apart by its count
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || fields[0] != "startup-mark") continue;
        QString name = QString::fromLatin1(fields[1]);
        if (const int n = seen[name]++; n > 0) name += QStringLiteral(" #%1").arg(n + 1);
        out.emplace_back(name, double(fields[2].toLongLong() - spawn_ns) / 1e6);
    }
    return out;
}

qint64 status_field(qint64 pid, const QByteArray &field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

std::optional<long> window_pid(Display *display, Window window) {
    static const Atom NET_WM_PID = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display, window, NET_WM_PID, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1) {
        pid = *reinterpret_cast<long *>(data);
    }
    if (data) XFree(data);
    return pid;
}

int ignore_x_errors(Display *, XErrorEvent *) { return 0; }  // a window gone before we asked about it

double epoch_ms() { return double(QDateTime::currentMSecsSinceEpoch()); }

// Starts `command` and waits until a window of its process (or of its child,
// when the command is strace) is mapped. The process is ended afterwards.
std::optional<Sample> time_to_map(Display *display, const QStringList &command, int timeout_ms,
                                  const QString &stderr_path = QString()) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);  // nothing from before this start

    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    if (stderr_path.isEmpty()) {
        process.setStandardErrorFile(QProcess::nullDevice());
    } else {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SONAVEL_STARTUP_TIMES"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setStandardErrorFile(stderr_path);
    }
    QElapsedTimer clock;
    Sample sample;
    sample.spawn_epoch_ms = epoch_ms();
    const qint64 spawn_ns = steady_ns();
    clock.start();
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted(10000)) return std::nullopt;
    const long pid = long(process.processId());

    bool done = false;
    long window_owner = pid;
    const auto mapped = [&](Window w) {
        const std::optional<long> owner = window_pid(display, w);
        if (!owner || (*owner != pid && status_field(*owner, "PPid:") != pid)) return;
        sample.map_ms = double(clock.nsecsElapsed()) / 1e6;
        sample.rss_kb = status_field(*owner, "VmRSS:");
        window_owner = *owner;
        done = true;
    };
    while (!done && clock.elapsed() < timeout_ms) {
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 20);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            // Told of its own map too, also once a window manager has taken it
            // into a frame; it may be mapped already by the time we ask.
            const Window w = event.xcreatewindow.window;
            XSelectInput(display, w, StructureNotifyMask);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state != IsUnmapped) mapped(w);
        } else if (event.type == MapNotify) {
            mapped(event.xmap.window);
        }
    }
    // Under strace the program is ended, not strace, which then writes out
    // the rest of its trace and ends by itself.
    if (window_owner != pid) {
        ::kill(pid_t(window_owner), SIGTERM);
    } else {
        process.terminate();
    }
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    XSelectInput(display, root, NoEventMask);
    XSync(display, True);
    if (!done) return std::nullopt;
    if (!stderr_path.isEmpty()) sample.marks = marks_in(stderr_path, spawn_ns);
    return sample;
}

struct Stats {
    double median = 0, min = 0, max = 0;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void print_stats(const QString &what, const Stats &s, const char *unit) {
    std::printf("  %-40s median %8.1f %s (min %.1f, max %.1f)\n", qPrintable(what), s.median, unit, s.min, s.max);
}

// Ratios near a target (1.15) need their second decimal.
void print_ratio(const QString &what, const Stats &s) {
    std::printf("  %-40s median %8.2f x  (min %.2f, max %.2f)\n", qPrintable(what), s.median, s.min, s.max);
}

// Landmarks in the order a start meets them; the first open of each counts.
struct Landmark {
    const char *name;
    const char *pattern;
};
const Landmark LANDMARKS[] = {
    {"toolkit (platform plugin)", R"re(openat\(.*"[^"]*/platforms/libqxcb\.so")re"},
    {"application icon", R"re(openat\(.*"[^"]*/assets/(logo\.ico|icon\.png)")re"},
    {"PortAudio (ALSA configuration)", R"re(openat\(.*"/usr/share/alsa/alsa\.conf")re"},
    {"settings (config.json)", R"re(openat\(.*"[^"]*/config\.json")re"},
    {"Secret Service library", R"re(openat\(.*"[^"]*/libsecret-1\.so[^"]*")re"},
    {"window built (gear.svg)", R"re(openat\(.*"[^"]*/assets/gear\.svg")re"},
    {"deferred start (mic_red.svg)", R"re(openat\(.*"[^"]*/assets/mic_red\.svg")re"},
};

// Milliseconds from the start of the process to each landmark the trace holds.
std::map<QString, double> landmarks_in(const QString &trace_path, double spawn_epoch_ms) {
    std::map<QString, double> out;
    QFile file(trace_path);
    if (!file.open(QIODevice::ReadOnly)) return out;
    static const QRegularExpression stamp(QStringLiteral(R"re(^\d+\s+(\d+\.\d+)\s)re"));
    std::vector<QRegularExpression> patterns;
    for (const Landmark &l : LANDMARKS) patterns.emplace_back(QString::fromLatin1(l.pattern));
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.contains(QLatin1String("ENOENT"))) continue;
        const QRegularExpressionMatch m = stamp.match(line);
        if (!m.hasMatch()) continue;
        for (size_t i = 0; i < patterns.size(); ++i) {
            const QString name = QString::fromLatin1(LANDMARKS[i].name);
            if (out.count(name) || !patterns[i].match(line).hasMatch()) continue;
            out[name] = m.captured(1).toDouble() * 1000.0 - spawn_epoch_ms;
        }
    }
    return out;
}

// Where the time goes: each landmark's median time, and the map's.
bool breakdown(Display *display, const QString &program, int runs, const QTemporaryDir &dir) {
    std::map<QString, std::vector<double>> at;
    std::vector<double> map_ms;
    for (int i = 0; i < runs; ++i) {
        const QString trace = dir.filePath(QStringLiteral("trace-%1.txt").arg(i));
        const auto s = time_to_map(display,
                                   {QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-ttt"),
                                    QStringLiteral("-e"), QStringLiteral("trace=openat"), QStringLiteral("-o"), trace,
                                    program},
                                   30000);
        if (!s) return false;
        map_ms.push_back(s->map_ms);
        for (const auto &[name, ms] : landmarks_in(trace, s->spawn_epoch_ms)) at[name].push_back(ms);
    }
    std::printf("  %s under strace (%d starts), median ms from the start of the process:\n",
                qPrintable(QFileInfo(program).fileName()), runs);
    for (const Landmark &l : LANDMARKS) {
        const auto it = at.find(QString::fromLatin1(l.name));
        if (it != at.end()) std::printf("    %-34s %8.1f\n", l.name, stats_of(it->second).median);
    }
    std::printf("    %-34s %8.1f\n", "window mapped", stats_of(map_ms).median);
    return true;
}

// Where the program's own time goes: the median of each of its start-up marks
// (SONAVEL_STARTUP_TIMES), in the order it reaches them, and the map's. Not
// slowed by a tracer, so these are the real times.
bool phases(Display *display, const QString &program, int runs, const QTemporaryDir &dir) {
    std::vector<QString> order;
    std::map<QString, std::vector<double>> at;
    std::vector<double> map_ms;
    for (int i = 0; i < runs; ++i) {
        const auto s = time_to_map(display, {program}, 20000, dir.filePath(QStringLiteral("marks-%1.txt").arg(i)));
        if (!s) return false;
        map_ms.push_back(s->map_ms);
        for (const auto &[name, ms] : s->marks) {
            if (!at.count(name)) order.push_back(name);
            at[name].push_back(ms);
        }
    }
    std::printf("  %s, its own marks (%d starts), median ms from the start of the process:\n",
                qPrintable(QFileInfo(program).fileName()), runs);
    double previous = 0;
    for (const QString &name : order) {
        const double median = stats_of(at[name]).median;
        std::printf("    %-34s %8.1f  (+%.1f)\n", qPrintable(name), median, median - previous);
        previous = median;
    }
    const double map_median = stats_of(map_ms).median;
    std::printf("    %-34s %8.1f  (+%.1f)\n", "window mapped (X server)", map_median, map_median - previous);
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QString bench_dir = QCoreApplication::applicationDirPath();
    const QCommandLineOption runs_option("runs", "Starts of each, after one warm-up start of each.", "N", "15");
    const QCommandLineOption breakdown_option("breakdown", "Starts of each under strace, for the breakdown.", "N", "0");
    const QCommandLineOption phases_option("phases", "Starts of each program with its own start-up marks.", "N", "0");
    const QCommandLineOption floor_option("floor", "The floor.", "PATH", bench_dir + "/startup_floor");
    parser.addOptions({runs_option, breakdown_option, phases_option, floor_option});
    parser.addPositionalArgument("PROGRAM", "The programs to measure (default: the build's sonavel).");
    parser.process(app);
    const int runs = std::max(1, parser.value(runs_option).toInt());
    const int breakdown_runs = std::max(0, parser.value(breakdown_option).toInt());
    const int phase_runs = std::max(0, parser.value(phases_option).toInt());
    const QString floor = parser.value(floor_option);
    QStringList programs = parser.positionalArguments();
    if (programs.isEmpty()) programs << bench_dir + "/../sonavel";

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_startup: no X display (run it in the headless session)\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);

    // The floor, a bare Qt window, then each program, then again: alternating,
    // so a change in the machine's load falls on all alike.
    const QStringList floor_command{floor};
    const QStringList bare_command{floor, QStringLiteral("--bare")};
    std::vector<double> floor_ms, floor_rss, bare_ms;
    std::map<QString, std::vector<double>> ms, ratio, bare_ratio, rss, rss_ratio;
    for (int i = -1; i < runs; ++i) {
        const auto f = time_to_map(display, floor_command, 20000);
        const auto b = time_to_map(display, bare_command, 20000);
        if (!f || !b) {
            std::fprintf(stderr, "bench_startup: %s showed no window\n", qPrintable(floor));
            return 1;
        }
        for (const QString &program : programs) {
            const auto p = time_to_map(display, {program}, 20000);
            if (!p) {
                std::fprintf(stderr, "bench_startup: %s showed no window\n", qPrintable(program));
                return 1;
            }
            if (i < 0) continue;  // the warm-up: caches filled, first-run files written
            ms[program].push_back(p->map_ms);
            ratio[program].push_back(p->map_ms / f->map_ms);
            bare_ratio[program].push_back(p->map_ms / b->map_ms);
            rss[program].push_back(double(p->rss_kb));
            rss_ratio[program].push_back(double(p->rss_kb) / double(f->rss_kb));
        }
        if (i < 0) continue;
        floor_ms.push_back(f->map_ms);
        floor_rss.push_back(double(f->rss_kb));
        bare_ms.push_back(b->map_ms);
    }
    std::printf("bench_startup: process start -> window mapped, %d starts of each, alternating\n", runs);
    print_stats(QStringLiteral("floor (PortAudio thread, shown at 100 ms)"), stats_of(floor_ms), "ms");
    print_stats(QStringLiteral("floor RSS at the map"), stats_of(floor_rss), "kB");
    print_stats(QStringLiteral("bare Qt window"), stats_of(bare_ms), "ms");
    for (const QString &program : programs) {
        std::printf(" %s\n", qPrintable(program));
        print_stats(QStringLiteral("start to map"), stats_of(ms[program]), "ms");
        print_ratio(QStringLiteral("ratio to the floor"), stats_of(ratio[program]));
        print_ratio(QStringLiteral("ratio to the bare window"), stats_of(bare_ratio[program]));
        print_stats(QStringLiteral("RSS at the map"), stats_of(rss[program]), "kB");
        print_ratio(QStringLiteral("RSS ratio to the floor"), stats_of(rss_ratio[program]));
    }

    QTemporaryDir dir;
    if (phase_runs > 0) {
        std::printf("\nPhases:\n");
        for (const QString &program : programs) {
            if (!phases(display, program, phase_runs, dir)) {
                std::fprintf(stderr, "bench_startup: %s showed no window\n", qPrintable(program));
                return 1;
            }
        }
    }
    if (breakdown_runs > 0) {
        std::printf("\nBreakdown (strace slows each start; the order and the gaps are what count):\n");
        for (const QString &program : QStringList{floor} + programs) {
            if (!breakdown(display, program, breakdown_runs, dir)) {
                std::fprintf(stderr, "bench_startup: %s showed no window under strace\n", qPrintable(program));
                return 1;
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
