// The command line that drives the running program: the real sonavel binary as
// the client, against the program's own channel (CommandServer) listening in
// this process, in a runtime folder of the test's own. What a client may send,
// what it is told, and who may reach the channel at all.

#include "app/core/command_channel.h"
#include "app/platform/command_socket.h"
#include "support/captured_stdout.h"
#include "support/environment.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        return server->claim() == CommandServer::Claim::Primary && server->is_listening();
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
    }

    void command_line() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, listening);
        QFETCH(int, exit_code);
        QFETCH(QString, said);
        QFETCH(QString, received);
        server = std::make_unique<CommandServer>();
        if (listening) QVERIFY(server->claim() == CommandServer::Claim::Primary && server->is_listening());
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
};

QTEST_MAIN(TestCommandChannel)
#include "test_command_channel.moc"
