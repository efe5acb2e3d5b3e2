// The command line that drives the running program: the real sonavel binary as
// the client, against the program's own channel (CommandServer) listening in
// this process, in a runtime folder of the test's own. What a client may send,
// what it is told, and who may reach the channel at all.

#include "app/core/command_channel.h"
#include "app/main.h"
#include "app/core/audio_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/platform/command_socket.h"
#include "support/captured_stdout.h"
#include "support/environment.h"
#include "support/fake_audio_backend.h"
#include "support/fake_credential_store.h"
#include "test_paths.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "test_paths.h"

Q_DECLARE_METATYPE(RemoteCommand)

namespace {

const QString PROGRAM = QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel");
// An unprivileged user that every Debian system has.
constexpr unsigned NOBODY = 65534;

struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

// Runs the program while this process's event loop keeps serving the channel.
Run run_program(const QStringList &arguments, const QString &runtime_dir, const QStringList &prefix = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir);
    process.setProcessEnvironment(env);
    if (prefix.isEmpty()) {
        process.start(PROGRAM, arguments);
    } else {
        process.start(prefix.first(), prefix.mid(1) + QStringList{PROGRAM} + arguments);
    }
    Run run;
    if (!process.waitForStarted(10000)) return run;
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A socket file that nobody listens on, as a program that crashed leaves it.
bool leave_stale_socket(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (size_t(name.size()) >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Sends raw bytes as a client would and returns what came back.
QByteArray send_raw(const QString &server_name, const QByteArray &bytes) {
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(5000)) return "(no connection)";
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    (void)QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        5000);
    return reply + socket.readAll();
}

// A same-user flood: a child process connects up to `count` times, as fast as
// the channel lets it, keeps every connection for `hold_ms`, then ends. A
// connection that fails ends the attempts (the channel has gone). Only system
// calls run in the child.
pid_t start_flood(const QString &server_name, int count, int hold_ms) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(server_name);
    if (size_t(name.size()) >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) break;
        // A channel that listens but takes nobody keeps the flood waiting no longer.
        const timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) break;
    }
    const timespec hold{hold_ms / 1000, (hold_ms % 1000) * 1000000L};
    ::nanosleep(&hold, nullptr);
    ::_exit(0);
}

// Runs an event loop, as the program's own runs, until `done` or the time is up.
bool run_loop_until(const std::function<bool()> &done, int timeout_ms) {
    QEventLoop loop;
    QTimer poll;
    bool finished = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        finished = done();
        if (finished) loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return finished;
}

int open_files() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }

// Lowers this process's limit of open files for its lifetime, and puts it back.
class FileLimit {
public:
    explicit FileLimit(rlim_t soft) {
        _ok = ::getrlimit(RLIMIT_NOFILE, &_saved) == 0;
        rlimit lowered = _saved;
        lowered.rlim_cur = soft;
        _ok = _ok && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }
    bool ok() const { return _ok; }

private:
    rlimit _saved{};
    bool _ok = false;
};

}  // namespace

class TestCommandChannel : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> runtime;
    std::unique_ptr<EnvOverride> runtime_env;
    std::unique_ptr<CommandServer> server;

    QString place_name() { return command_socket_place(runtime->path()).server_name; }

    bool start_server() {
        server = std::make_unique<CommandServer>();
        server->client_timeout_ms = 1000;
        server->watch_interval_ms = 100;
        const bool listening = server->claim() == CommandServer::Claim::Primary && server->is_listening();
        server->start_delivering();
        return listening;
    }

private Q_SLOTS:
    void initTestCase() {
        qRegisterMetaType<RemoteCommand>();
        QVERIFY2(QFile::exists(PROGRAM), "build the sonavel target first");
    }

    // Each case has a runtime folder of its own, as a fresh login has.
    void init() {
        runtime = std::make_unique<QTemporaryDir>();
        QVERIFY(runtime->isValid());
        QVERIFY(QFile::setPermissions(runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        runtime_env = std::make_unique<EnvOverride>("XDG_RUNTIME_DIR", runtime->path().toUtf8());
    }

    void cleanup() {
        server.reset();
        runtime_env.reset();
        runtime.reset();
    }

    void command_line_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("said");  // on standard output (exit 0) or standard error
        QTest::addColumn<QString>("received");  // the command the program got, or empty

        QTest::newRow("--toggle") << QStringList{"--toggle"} << true << 0 << "" << "toggle";
        QTest::newRow("--start") << QStringList{"--start"} << true << 0 << "" << "start";
        QTest::newRow("--stop") << QStringList{"--stop"} << true << 0 << "" << "stop";
        QTest::newRow("--show-hide") << QStringList{"--show-hide"} << true << 0 << "" << "show-hide";
        QTest::newRow("--quit") << QStringList{"--quit"} << true << 0 << "" << "quit";
        QTest::newRow("a toolkit option beside the command")
            << QStringList{"-platform", "xcb", "--toggle"} << true << 0 << "" << "toggle";
        QTest::newRow("--toggle, nothing running") << QStringList{"--toggle"} << false << 1 << "Sonavel is not running"
                                                   << "";
        QTest::newRow("--quit, nothing running") << QStringList{"--quit"} << false << 1 << "Sonavel is not running"
                                                 << "";
        QTest::newRow("--help") << QStringList{"--help"} << true << 0 << "Usage: sonavel [COMMAND]" << "";
        QTest::newRow("--version") << QStringList{"--version"} << false << 0 << "Sonavel 1.0.0" << "";
        QTest::newRow("unknown option") << QStringList{"--record"} << true << 2 << "unknown option --record" << "";
        QTest::newRow("show is no option") << QStringList{"--show"} << true << 2 << "unknown option --show" << "";
        QTest::newRow("two commands") << QStringList{"--start", "--stop"} << true << 2 << "one command at a time" << "";
        QTest::newRow("a stray word") << QStringList{"toggle"} << true << 2 << "unexpected argument 'toggle'" << "";
        QTest::newRow("a toolkit option without its value") << QStringList{"--toggle", "-platform"} << true << 2
                                                            << "-platform needs a value" << "";
        // Help and the version win over anything else on the line, wrong or not.
        QTest::newRow("--help beside an unknown option") << QStringList{"--help", "--bogus"} << true << 0
                                                         << "Usage: sonavel [COMMAND]" << "";
        QTest::newRow("an unknown option, then --help") << QStringList{"--bogus", "--help"} << true << 0
                                                        << "Usage: sonavel [COMMAND]" << "";
        QTest::newRow("--help beside a command") << QStringList{"--quit", "-h"} << true << 0
                                                 << "Usage: sonavel [COMMAND]" << "";
        QTest::newRow("--version beside two commands") << QStringList{"--start", "--stop", "--version"} << true << 0
                                                       << "Sonavel 1.0.0" << "";
        QTest::newRow("--help, then a toolkit option without its value") << QStringList{"--help", "-platform"} << true
                                                                          << 0 << "Usage: sonavel [COMMAND]" << "";
    }

    void command_line() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, listening);
        QFETCH(int, exit_code);
        QFETCH(QString, said);
        QFETCH(QString, received);
        server = std::make_unique<CommandServer>();
        if (listening) QVERIFY(server->claim() == CommandServer::Claim::Primary && server->is_listening());
        server->start_delivering();
        QSignalSpy commands(server.get(), &CommandServer::command_received);

        const Run run = run_program(arguments, runtime->path());
        QCOMPARE(run.exit_code, exit_code);
        QVERIFY2((exit_code == 0 ? run.out : run.err).contains(said), qPrintable(run.out + run.err));
        if (exit_code == 2) QVERIFY2(run.err.contains(QStringLiteral("Usage: sonavel")), qPrintable(run.err));
        if (!received.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(commands.size(), 1, 5000);
            QCOMPARE(command_word(commands.first().first().value<RemoteCommand>()), received.toUtf8());
        } else {
            QTest::qWait(100);
            QCOMPARE(commands.size(), 0);
        }
    }

    // Only the known words are read; anything else is dropped with a line that
    // does not repeat it, and the channel goes on serving.
    void other_input_is_ignored_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("diagnostic");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("an unknown word") << QByteArray("record\n") << "ignored unknown input (6 bytes)"
                                         << QByteArray("unknown\n");
        QTest::newRow("case matters") << QByteArray("TOGGLE\n") << "ignored unknown input" << QByteArray("unknown\n");
        QTest::newRow("a word and more") << QByteArray("toggle now\n") << "ignored unknown input"
                                         << QByteArray("unknown\n");
        QTest::newRow("a command of a second start is not the options'") << QByteArray("--toggle\n")
                                                                       << "ignored unknown input"
                                                                       << QByteArray("unknown\n");
        QTest::newRow("control characters") << QByteArray("\x1b[2J\x07\n", 6) << "ignored unknown input (5 bytes)"
                                            << QByteArray("unknown\n");
        QTest::newRow("oversized, no line end") << QByteArray(100000, 'a') << "ignored input longer than 64 bytes"
                                                << QByteArray();
        QTest::newRow("oversized line") << QByteArray(MAX_COMMAND_BYTES, 't') + "\n"
                                        << "ignored input longer than 64 bytes" << QByteArray();
        QTest::newRow("nothing at all") << QByteArray() << "a client sent nothing in time" << QByteArray();
        QTest::newRow("a stamp that is no number") << QByteArray("start 12a\n") << "ignored unknown input (9 bytes)"
                                                   << QByteArray("unknown\n");
        QTest::newRow("a signed stamp") << QByteArray("stop -5\n") << "ignored unknown input" << QByteArray("unknown\n");
        QTest::newRow("a stamp and nothing") << QByteArray("start \n") << "ignored unknown input"
                                             << QByteArray("unknown\n");
        QTest::newRow("a stamp too long for a number") << QByteArray("stop 12345678901234567890\n")
                                                       << "ignored unknown input" << QByteArray("unknown\n");
    }

    void other_input_is_ignored() {
        QFETCH(QByteArray, input);
        QFETCH(QString, diagnostic);
        QFETCH(QByteArray, reply);
        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);

        CapturedStdout out;
        const QByteArray answer = send_raw(server->server_name(), input);
        QTest::qWait(100);
        const QString printed = out.text();
        QCOMPARE(answer, reply);
        QVERIFY2(printed.contains(QStringLiteral("DEBUG: Command channel: ") + diagnostic), qPrintable(printed));
        if (input.size() > 1 && input.size() < 100) QVERIFY(!printed.contains(QString::fromLatin1(input.trimmed())));
        QCOMPARE(commands.size(), 0);

        // Still serving.
        QCOMPARE(send_raw(server->server_name(), "toggle\n"), QByteArray("ok\n"));
        QTRY_COMPARE(commands.size(), 1);
        QCOMPARE(commands.first().first().value<RemoteCommand>(), RemoteCommand::Toggle);
    }

    // A crash leaves the socket file behind: nobody listens there, so a command
    // finds the program not running, and the next start takes the place over.
    void stale_socket_does_not_stop_the_next_start() {
        const QString name = place_name();
        QVERIFY(!name.isEmpty());
        QVERIFY(leave_stale_socket(name));
        QVERIFY(QFileInfo(name).exists());

        const Run run = run_program({QStringLiteral("--toggle")}, runtime->path());
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Sonavel is not running"));

        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        QCOMPARE(run_program({QStringLiteral("--show-hide")}, runtime->path()).exit_code, 0);
        QTRY_COMPARE(commands.size(), 1);
    }

    // The program's end takes its socket with it.
    void a_closed_channel_leaves_no_socket() {
        QVERIFY(start_server());
        const QString name = server->server_name();
        QVERIFY(QFileInfo::exists(name));
        server.reset();
        QVERIFY(!QFileInfo::exists(name));
        QCOMPARE(run_program({QStringLiteral("--toggle")}, runtime->path()).exit_code, 1);
    }

    // The socket and its folder are the user's alone: nobody else can send a
    // command, and a socket or folder of somebody else's is never talked to,
    // nor listened in.
    void another_users_socket_is_refused_data() {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("told");
        QTest::newRow("a socket of another user") << "socket" << "belongs to user id 65534";
        QTest::newRow("a folder of another user") << "folder" << "belongs to user id 65534";
        QTest::newRow("a folder open to everybody") << "open folder" << "is open to other users";
    }

    void another_users_socket_is_refused() {
        QFETCH(QString, planted);
        QFETCH(QString, told);
        const QString name = place_name();
        const QString folder = QFileInfo(name).path();
        QLocalServer other;
        QSignalSpy connections(&other, &QLocalServer::newConnection);
        if (planted == QLatin1String("socket")) {
            other.setSocketOptions(QLocalServer::WorldAccessOption);
            QVERIFY(other.listen(name));
            QCOMPARE(::chown(QFile::encodeName(name).constData(), NOBODY, NOBODY), 0);
        } else if (planted == QLatin1String("folder")) {
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), NOBODY, NOBODY), 0);
        } else {
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        }

        const Run run = run_program({QStringLiteral("--toggle")}, runtime->path());
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.err.contains(QStringLiteral("Sonavel is not running")) && run.err.contains(told),
                 qPrintable(run.err));
        QTest::qWait(200);
        QCOMPARE(connections.size(), 0);

        // The program runs all the same, without a channel, and leaves
        // somebody else's socket where it is.
        CapturedStdout out;
        server = std::make_unique<CommandServer>();
        QCOMPARE(server->claim(), CommandServer::Claim::Primary);
        const QString printed = out.text();
        QVERIFY(!server->is_listening());
        QVERIFY2(printed.contains(QStringLiteral("DEBUG: Command channel not started: ")) && printed.contains(told),
                 qPrintable(printed));
        if (planted == QLatin1String("socket")) QVERIFY(QFileInfo::exists(name));
    }

    // Another user on the same machine, even told where our runtime folder
    // is, reaches nothing.
    void another_user_cannot_send_a_command() {
        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        const QStringList as_nobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                    QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        // The program must be reachable for that user at all.
        QVERIFY2(run_program({QStringLiteral("--version")}, runtime->path(), as_nobody).exit_code == 0,
                 "the build folder is not readable by an unprivileged user");
        const Run run = run_program({QStringLiteral("--quit")}, runtime->path(), as_nobody);
        QCOMPARE(run.exit_code, 1);
        // Qt itself already turns away a runtime folder that is not the user's own.
        QVERIFY2(run.err.contains(QStringLiteral("Sonavel is not running")), qPrintable(run.err));
        QTest::qWait(200);
        QCOMPARE(commands.size(), 0);
    }

    // The second start of the program finds the first and has it show its pill.
    void a_second_start_shows_the_running_program() {
        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        const Run run = run_program({}, runtime->path());
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.out.contains(QStringLiteral("Sonavel is already running: its pill is shown")), qPrintable(run.out));
        QTRY_COMPARE(commands.size(), 1);
        QCOMPARE(commands.first().first().value<RemoteCommand>(), RemoteCommand::Show);
    }

    // A key bound to --start on its press and --stop on its release, tapped:
    // the two clients race, and whatever order their lines arrive in, a stop
    // run after a start ends it. Each line carries its client's start stamp.
    void a_stop_run_after_a_start_ends_it_data() {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QByteArray>("delivered");  // the words emitted, in order
        QTest::addColumn<int>("dropped");           // starts dropped as already stopped

        QTest::newRow("the start, then its stop") << QList<QByteArray>{"start 1000", "stop 1010"}
                                                  << QByteArray("start stop") << 0;
        QTest::newRow("the stop first, run after the start") << QList<QByteArray>{"stop 1010", "start 1000"}
                                                             << QByteArray("stop") << 1;
        QTest::newRow("the stop first, run in the same tick") << QList<QByteArray>{"stop 1000", "start 1000"}
                                                              << QByteArray("stop") << 1;
        QTest::newRow("an earlier stop, then a new start") << QList<QByteArray>{"stop 1000", "start 1010"}
                                                           << QByteArray("stop start") << 0;
        QTest::newRow("a dropped start does not stop the next tap")
            << QList<QByteArray>{"stop 1010", "start 1000", "start 2000", "stop 2010"} << QByteArray("stop start stop")
            << 1;
        QTest::newRow("an older stop arriving late leaves the latest in force")
            << QList<QByteArray>{"stop 3000", "stop 1000", "start 2000"} << QByteArray("stop stop") << 1;
        QTest::newRow("a start without a stamp is taken as it comes") << QList<QByteArray>{"stop 1010", "start"}
                                                                      << QByteArray("stop start") << 0;
        QTest::newRow("a toggle is never dropped") << QList<QByteArray>{"stop 1010", "toggle 1000"}
                                                   << QByteArray("stop toggle") << 0;
    }

    void a_stop_run_after_a_start_ends_it() {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, delivered);
        QFETCH(int, dropped);
        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        CapturedStdout out;
        for (const QByteArray &line : lines) QCOMPARE(send_raw(server->server_name(), line + '\n'), QByteArray("ok\n"));
        QTest::qWait(100);
        const QString printed = out.text();
        QByteArrayList words;
        for (const QList<QVariant> &emitted : commands) words << command_word(emitted.first().value<RemoteCommand>());
        QCOMPARE(words.join(' '), delivered);
        QCOMPARE(printed.count(QStringLiteral("DEBUG: Start command dropped: the stop run after it came first")),
                 dropped);
    }

    // The program listens before its window has started; a command answered
    // then (a login script, a key pressed while the keyring is slow to answer
    // the window's first read) is carried out once the window has started.
    void a_command_during_the_window_construction_is_carried_out_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("--show-hide") << "--show-hide" << "hidden";
        QTest::newRow("--toggle") << "--toggle" << "recording";
    }

    void a_command_during_the_window_construction_is_carried_out() {
        QFETCH(QString, option);
        QFETCH(QString, outcome);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        EnvOverride home_env("HOME", home.path().toUtf8());
        server = std::make_unique<CommandServer>();
        QCOMPARE(server->claim(), CommandServer::Claim::Primary);

        auto keys = std::make_shared<FakeCredentialStore>();
        keys->entries.insert(QStringLiteral("Sonavel/api_key"), QStringLiteral("test-key"));
        // The store keeps the window waiting, its event loop running, until the
        // command has been answered.
        Run client;
        bool asked = false;
        int reads = 0;
        keys->while_reading = [&] {
            ++reads;
            if (std::exchange(asked, true)) return;
            client = run_program({option}, runtime->path());
        };
        auto audio = std::make_shared<FakeAudioState>();
        audio->devices = {{QStringLiteral("default"), 2}};
        audio->default_input = 0;
        DictationWindow window(std::make_unique<Recorder>(make_fake_audio_backend(audio)), keys);
        // As the program connects them, right after the window is made.
        drive_by_commands(*server, window);
        QSignalSpy started(&window, &DictationWindow::started_up);
        QVERIFY(started.wait(5000));
        QVERIFY(asked);
        QCOMPARE(client.exit_code, 0);
        if (outcome == QLatin1String("hidden")) {
            QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window.is_recording, 5000);
            window.recording_workflow->handle_record_click();
        }
        // Carried out once the key was known, not from inside the wait for it,
        // where a dictation would have asked the store a second time.
        QCOMPARE(reads, 1);
    }

    // A flood of connections from the user's own programs: a bounded number is
    // served at once and the rest closed, so the process never runs out of
    // files; and should the channel stop listening all the same (the toolkit
    // closes a server that cannot accept), it notices and listens again.
    void a_flood_does_not_end_the_channel_data() {
        QTest::addColumn<int>("spare_files");  // open files the process may add during the flood
        QTest::addColumn<bool>("lost");
        QTest::newRow("more files than the clients served at once") << 40 << false;
        QTest::newRow("fewer files than the clients served at once") << 6 << true;
    }

    void a_flood_does_not_end_the_channel() {
        QFETCH(int, spare_files);
        QFETCH(bool, lost);
        QVERIFY(start_server());
        server->max_open_clients = 16;
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        const QString name = server->server_name();
        const pid_t flood = start_flood(name, 400, 1500);
        QVERIFY(flood > 0);
        int status = 0;
        bool limited = false;
        bool flood_over = false;
        CapturedStdout out;
        {
            FileLimit limit(rlim_t(open_files() + spare_files));
            limited = limit.ok();
            // The program's own event loop, which takes a connection at each turn.
            flood_over = run_loop_until([&] { return ::waitpid(flood, &status, WNOHANG) == flood; }, 20000);
        }
        // The channel serves again: at once, or after its next check.
        const bool serving =
            QTest::qWaitFor([&] { return server->is_listening() && QFileInfo::exists(name); }, 3000);
        const QString printed = out.text();
        QVERIFY(limited);
        QVERIFY(flood_over && WIFEXITED(status));
        QVERIFY2(serving, qPrintable(printed.right(2000)));
        const Run run = run_program({QStringLiteral("--show-hide")}, runtime->path());
        QCOMPARE(run.exit_code, 0);
        QTRY_COMPARE(commands.size(), 1);
        // Where files run short first, the bound is never reached.
        if (!lost) {
            QVERIFY2(printed.contains(QStringLiteral("clients connected at once; closing the others")),
                     qPrintable(printed.right(2000)));
        }
        QVERIFY2(printed.contains(QStringLiteral("DEBUG: Command channel lost: it stopped listening")) == lost,
                 qPrintable(printed.right(2000)));
        if (lost) QVERIFY(printed.contains(QStringLiteral("; listening again")));
    }

    // A socket file removed from outside (a cleaner of the runtime folder) is
    // noticed too, and made again.
    void a_removed_socket_is_made_again() {
        QVERIFY(start_server());
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        const QString name = server->server_name();
        CapturedStdout out;
        QVERIFY(QFile::remove(name));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(name), 3000);
        QCOMPARE(run_program({QStringLiteral("--toggle")}, runtime->path()).exit_code, 0);
        QTRY_COMPARE(commands.size(), 1);
        QVERIFY(out.text().contains(QStringLiteral("DEBUG: Command channel lost: its socket file was removed; listening again")));
    }

    // Commands answered before anyone takes them are kept, in order.
    void commands_wait_for_delivery_in_order() {
        server = std::make_unique<CommandServer>();
        QCOMPARE(server->claim(), CommandServer::Claim::Primary);
        QSignalSpy commands(server.get(), &CommandServer::command_received);
        QCOMPARE(run_program({QStringLiteral("--toggle")}, runtime->path()).exit_code, 0);
        QCOMPARE(run_program({QStringLiteral("--show-hide")}, runtime->path()).exit_code, 0);
        QTest::qWait(100);
        QCOMPARE(commands.size(), 0);
        server->start_delivering();
        QTRY_COMPARE(commands.size(), 2);
        QCOMPARE(commands.at(0).first().value<RemoteCommand>(), RemoteCommand::Toggle);
        QCOMPARE(commands.at(1).first().value<RemoteCommand>(), RemoteCommand::ShowHide);
    }
};

QTEST_MAIN(TestCommandChannel)
#include "test_command_channel.moc"
