#include "app/core/command_channel.h"

#include "app/platform/command_socket.h"
#include "app/platform/process_start.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <cstdio>
#include <utility>

namespace {

struct CommandName {
    RemoteCommand command;
    const char *word;
};
constexpr CommandName COMMANDS[] = {
    {RemoteCommand::Show, "show"},   {RemoteCommand::Toggle, "toggle"},      {RemoteCommand::Start, "start"},
    {RemoteCommand::Stop, "stop"},   {RemoteCommand::ShowHide, "show-hide"}, {RemoteCommand::Quit, "quit"},
};

// The toolkit's own options (QGuiApplication and its X11 platform), taking a
// value or not; they may be written with one dash or two.
const QStringList TOOLKIT_OPTIONS_WITH_VALUE = {
    QStringLiteral("platform"), QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
    QStringLiteral("plugin"),   QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
    QStringLiteral("qwindowtitle"), QStringLiteral("display"),        QStringLiteral("geometry"),
    QStringLiteral("style"),    QStringLiteral("stylesheet"),         QStringLiteral("session"),
    QStringLiteral("name"),     QStringLiteral("title"),              QStringLiteral("visual"),
    QStringLiteral("qmljsdebugger")};
const QStringList TOOLKIT_FLAGS = {QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                   QStringLiteral("nograb"),  QStringLiteral("dograb"),
                                   QStringLiteral("sync"),    QStringLiteral("testability")};

// How long a client waits for the program to accept it and to answer, and how
// long a second start keeps knocking at an instance that is still starting.
constexpr int CONNECT_WAIT_MS = 2000;
constexpr int STARTING_INSTANCE_WAIT_MS = 5000;

const QByteArray TAKEN_REPLY = "ok\n";
const QByteArray UNKNOWN_REPLY = "unknown\n";

}  // namespace

QByteArray command_word(RemoteCommand command) {
    for (const CommandName &entry : COMMANDS) {
        if (entry.command == command) return entry.word;
    }
    return {};
}

std::optional<RemoteCommand> command_from_word(const QByteArray &word) {
    for (const CommandName &entry : COMMANDS) {
        if (word == entry.word) return entry.command;
    }
    return std::nullopt;
}

QByteArray command_line_text(const CommandMessage &message) {
    QByteArray text = command_word(message.command);
    if (message.stamp) text += ' ' + QByteArray::number(*message.stamp);
    return text;
}

std::optional<CommandMessage> command_from_line(const QByteArray &line) {
    const qsizetype space = line.indexOf(' ');
    const auto command = command_from_word(space < 0 ? line : line.left(space));
    if (!command) return std::nullopt;
    CommandMessage message{*command, std::nullopt};
    if (space < 0) return message;
    // Digits only: no sign, no space, nothing a number parser would forgive.
    const QByteArray digits = line.mid(space + 1);
    if (digits.isEmpty() || digits.size() > 18) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    message.stamp = digits.toLongLong();
    return message;
}

CommandLine parse_command_line(const QStringList &arguments) {
    CommandLine line;
    // The first thing wrong, told unless help or the version was asked for:
    // those win over anything else on the line, wrong or not, as they do in
    // most programs, so `sonavel --help` always helps.
    std::optional<CommandLine> first_wrong;
    bool help_or_version = false;
    const auto wrong = [&first_wrong](const QString &error) {
        if (first_wrong) return;
        CommandLine result;
        result.action = CommandLine::Action::Wrong;
        result.error = error;
        first_wrong = result;
    };
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        CommandLine asked;
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            asked.action = CommandLine::Action::Help;
        } else if (argument == QLatin1String("--version")) {
            asked.action = CommandLine::Action::Version;
        } else if (argument.startsWith(QLatin1String("--")) &&
                   command_from_word(argument.mid(2).toUtf8()).value_or(RemoteCommand::Show) != RemoteCommand::Show) {
            // "show" is what a second start sends; it has no option of its own.
            asked.action = CommandLine::Action::Send;
            asked.command = *command_from_word(argument.mid(2).toUtf8());
        } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            const QString option = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
            const QString name = option.section(QLatin1Char('='), 0, 0);
            if (TOOLKIT_FLAGS.contains(name) && !option.contains(QLatin1Char('='))) continue;
            if (TOOLKIT_OPTIONS_WITH_VALUE.contains(name)) {
                if (option.contains(QLatin1Char('='))) continue;
                if (i + 1 >= arguments.size()) wrong(QStringLiteral("%1 needs a value").arg(argument));
                ++i;
                continue;
            }
            wrong(QStringLiteral("unknown option %1").arg(argument));
            continue;
        } else {
            wrong(QStringLiteral("unexpected argument '%1'").arg(argument));
            continue;
        }
        // The first of help and the version is the answer; two commands are one too many.
        if (help_or_version) continue;
        if (asked.action == CommandLine::Action::Help || asked.action == CommandLine::Action::Version) {
            help_or_version = true;
        } else if (asked.action == CommandLine::Action::Send && line.action == CommandLine::Action::Send) {
            wrong(QStringLiteral("one command at a time"));
            continue;
        }
        line = asked;
    }
    if (!help_or_version && first_wrong) return *first_wrong;
    return line;
}

QString command_line_usage() {
    return QStringLiteral(
        "Usage: sonavel [COMMAND]\n"
        "\n"
        "Without a command, starts Sonavel, or shows the pill of the one already running.\n"
        "\n"
        "Commands for the running program:\n"
        "  --toggle      start or stop a recording, as a press of the dictation shortcut does\n"
        "                (start, stop, retry)\n"
        "  --start       start a recording, when none is running\n"
        "  --stop        stop the running recording\n"
        "                (bind --start to a key's press and --stop to its release: hold to talk)\n"
        "  --show-hide   show or hide the pill, as the show/hide shortcut does\n"
        "  --quit        end Sonavel\n"
        "\n"
        "  --help        show this help, and do nothing else\n"
        "  --version     show the version, and do nothing else\n"
        "\n"
        "Exit status: 0 when the running Sonavel took the command (or for --help and\n"
        "--version, whatever else the line holds), 1 when none is running, 2 for a wrong\n"
        "argument.\n");
}

QString command_runtime_dir() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

SendOutcome send_command(RemoteCommand command, int timeout_ms) {
    SendOutcome outcome;
    const CommandSocketPlace place = command_socket_place(command_runtime_dir());
    if (!place.error.isEmpty()) {
        outcome.problem = QStringLiteral("no safe place for the command socket: ") + place.error;
        return outcome;
    }
    // A socket someone else put there could be anybody's program listening.
    if (const QString reason = foreign_socket_reason(place.server_name); !reason.isEmpty()) {
        outcome.problem = QStringLiteral("not used: ") + reason;
        return outcome;
    }
    QLocalSocket socket;
    socket.connectToServer(place.server_name);
    if (!socket.waitForConnected(qMin(timeout_ms, CONNECT_WAIT_MS))) {
        const auto error = socket.error();
        outcome.not_running =
            error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
        outcome.problem = socket.errorString();
        return outcome;
    }
    const QDeadlineTimer deadline(timeout_ms);
    socket.write(command_line_text({command, process_start_stamp_ms()}) + '\n');
    if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
        outcome.problem = socket.errorString();
        return outcome;
    }
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= MAX_COMMAND_BYTES) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) break;
        reply += socket.read(MAX_COMMAND_BYTES);
    }
    outcome.taken = reply == TAKEN_REPLY;
    if (!outcome.taken) {
        outcome.problem = reply.isEmpty() ? QStringLiteral("the running program did not answer")
                                          : QStringLiteral("the running program did not take the command");
    }
    return outcome;
}

int run_command_client(RemoteCommand command) {
    const SendOutcome outcome = send_command(command);
    if (outcome.taken) return 0;
    if (outcome.not_running) {
        std::fprintf(stderr, "Sonavel is not running\n");
    } else {
        std::fprintf(stderr, "Sonavel is not running (%s)\n", qPrintable(outcome.problem));
    }
    return 1;
}

CommandServer::CommandServer(QObject *parent) : QObject(parent) {}

CommandServer::~CommandServer() { close(); }

void CommandServer::close() {
    if (_watch_timer) _watch_timer->stop();
    // Closing removes the socket file.
    if (_server) _server->close();
    if (_lock) _lock->unlock();
}

bool CommandServer::is_listening() const { return _server && _server->isListening(); }

QString CommandServer::server_name() const { return _server ? _server->fullServerName() : QString(); }

void CommandServer::start_delivering() {
    if (_delivering) return;
    _delivering = true;
    const QList<RemoteCommand> held = std::exchange(_held, {});
    if (!held.isEmpty()) {
        print_line(QStringLiteral("DEBUG: Command channel: carrying out %1 command(s) received during start-up")
                       .arg(held.size()));
    }
    for (const RemoteCommand command : held) _deliver(command);
}

void CommandServer::_deliver(RemoteCommand command) {
    if (!_delivering) {
        _held.append(command);
        return;
    }
    QTimer::singleShot(0, this, [this, command] { emit command_received(command); });
}

CommandServer::Claim CommandServer::claim() {
    const CommandSocketPlace place = command_socket_place(command_runtime_dir());
    if (!place.error.isEmpty()) {
        // The program runs all the same; only its command line is missing.
        print_line(QStringLiteral("DEBUG: Command channel not started: %1").arg(place.error));
        return Claim::Primary;
    }
    _lock = std::make_unique<QLockFile>(place.lock_path);
    // Held for the whole run: its age says nothing. One left by a crash is
    // known by its process being gone.
    _lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(STARTING_INSTANCE_WAIT_MS);
    while (!_lock->tryLock(0)) {
        if (_lock->error() != QLockFile::LockFailedError) {
            print_line(QStringLiteral("DEBUG: Command channel not started: cannot write %1").arg(place.lock_path));
            _lock.reset();
            return Claim::Primary;
        }
        // Another instance runs, or is starting and not listening yet.
        if (send_command(RemoteCommand::Show, CONNECT_WAIT_MS).taken) {
            _lock.reset();
            return Claim::AlreadyRunning;
        }
        if (deadline.hasExpired()) {
            _lock.reset();
            return Claim::NoAnswer;
        }
        QThread::msleep(100);
    }
    if (const QString reason = foreign_socket_reason(place.server_name); !reason.isEmpty()) {
        print_line(QStringLiteral("DEBUG: Command channel not started: %1").arg(reason));
        return Claim::Primary;
    }
    _listen(place.server_name);
    return Claim::Primary;
}

bool CommandServer::_listen(const QString &name) {
    _name = name;
    if (!_server) {
        _server = new QLocalServer(this);
        _server->setSocketOptions(QLocalServer::UserAccessOption);
        _server->setMaxPendingConnections(8);
        connect(_server, &QLocalServer::newConnection, this, &CommandServer::_accept);
    }
    if (!_watch_timer) {
        _watch_timer = new QTimer(this);
        connect(_watch_timer, &QTimer::timeout, this, &CommandServer::_watch);
    }
    _watch_timer->start(watch_interval_ms);
    // We hold the instance lock: a socket still there was left by a program
    // that ended without closing it.
    QLocalServer::removeServer(name);
    if (!_server->listen(name)) {
        print_line(QStringLiteral("DEBUG: Command channel not started: %1").arg(_server->errorString()));
        return false;
    }
    print_line(QStringLiteral("DEBUG: Command channel listening on %1").arg(_server->fullServerName()));
    return true;
}

void CommandServer::_watch() {
    // The toolkit closes the server, and removes its socket, when accepting a
    // connection fails (the process out of files, say), and tells nobody; a
    // cleaner may remove the socket file too. Either way no command could reach
    // us any more for the rest of the run.
    const bool listening = _server->isListening();
    // A pipe's name (Windows) is no file to look for.
    const bool file_gone = QFileInfo(_name).isAbsolute() && !QFileInfo::exists(_name);
    if (listening && !file_gone) return;
    const QString why = listening ? QStringLiteral("its socket file was removed")
                                  : QStringLiteral("it stopped listening (%1)").arg(_server->errorString());
    if (listening) _server->close();
    if (const QString reason = foreign_socket_reason(_name); !reason.isEmpty()) {
        print_line(QStringLiteral("DEBUG: Command channel lost: %1; not listening again: %2").arg(why, reason));
        _watch_timer->stop();
        return;
    }
    print_line(QStringLiteral("DEBUG: Command channel lost: %1; listening again").arg(why));
    // Tried again at the next check when it fails.
    _listen(_name);
}

void CommandServer::_accept() {
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A command takes a moment: many clients at once are a flood, and each
        // one held open would keep a file of ours until its time runs out.
        if (_open_clients >= max_open_clients) {
            if (!std::exchange(_told_full, true)) {
                print_line(QStringLiteral("DEBUG: Command channel: %1 clients connected at once; closing the others")
                               .arg(_open_clients));
            }
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++_open_clients;
        connect(socket, &QObject::destroyed, this, [this] {
            --_open_clients;
            if (_open_clients == 0) _told_full = false;
        });
        if (!local_peer_is_this_user(socket->socketDescriptor())) {
            print_line(QStringLiteral("DEBUG: Command channel: refused a connection from another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The buffer stops growing at the cap: nobody can make us hold more.
        socket->setReadBufferSize(MAX_COMMAND_BYTES);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
        QPointer<QLocalSocket> guarded(socket);
        QTimer::singleShot(client_timeout_ms, this, [guarded] {
            if (guarded && guarded->state() == QLocalSocket::ConnectedState) {
                print_line(QStringLiteral("DEBUG: Command channel: a client sent nothing in time"));
                guarded->abort();
            }
        });
        if (socket->bytesAvailable()) _read(socket);
    }
}

void CommandServer::_read(QLocalSocket *socket) {
    if (socket->property("sonavel_done").toBool()) return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= MAX_COMMAND_BYTES) {
            socket->setProperty("sonavel_done", true);
            print_line(QStringLiteral("DEBUG: Command channel: ignored input longer than %1 bytes").arg(MAX_COMMAND_BYTES));
            socket->abort();
        }
        return;
    }
    socket->setProperty("sonavel_done", true);
    QByteArray line = socket->readLine(MAX_COMMAND_BYTES + 1);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    const auto message = command_from_line(line);
    if (!message) {
        // The input itself is not repeated: it is nobody's to write into our log.
        print_line(QStringLiteral("DEBUG: Command channel: ignored unknown input (%1 bytes)").arg(line.size()));
        socket->write(UNKNOWN_REPLY);
        socket->disconnectFromServer();
        return;
    }
    const QString word = QString::fromLatin1(command_word(message->command));
    print_line(QStringLiteral("DEBUG: Command received: %1").arg(word));
    // The client hears first, so a command that opens a dialog or ends the
    // program never keeps it waiting.
    socket->write(TAKEN_REPLY);
    socket->flush();
    socket->disconnectFromServer();
    // A key bound to --start on its press and --stop on its release, tapped,
    // runs two clients at nearly the same moment, and the stop may arrive
    // first. Its start then has already been ended by it: carried out now, it
    // would record until the next press.
    if (message->stamp && message->command == RemoteCommand::Stop) {
        _last_stop_stamp = qMax(*message->stamp, _last_stop_stamp.value_or(*message->stamp));
    }
    if (message->stamp && message->command == RemoteCommand::Start && _last_stop_stamp &&
        *message->stamp <= *_last_stop_stamp) {
        print_line(QStringLiteral("DEBUG: Start command dropped: the stop run after it came first"));
        return;
    }
    _deliver(message->command);
}
