#pragma once

// The command line that drives the running program: one instance per user
// session, and `sonavel --toggle` and its kin handed to it over a local socket
// that only the user can reach. The program's side is CommandServer; the
// client's side is send_command, run by the entry for a command-line option.

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QList>

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QTimer;

// What the running program is asked to do. Show comes from a second start of
// the program, the others from their command-line options.
enum class RemoteCommand { Show, Toggle, Start, Stop, ShowHide, Quit };

// The word that carries a command over the channel ("toggle", "show-hide"...),
// and back; no value for anything else.
QByteArray command_word(RemoteCommand command);
std::optional<RemoteCommand> command_from_word(const QByteArray &word);

// What one line of the channel carries: the command, and when the client's
// process was started (see process_start_stamp_ms), when it says so.
struct CommandMessage {
    RemoteCommand command = RemoteCommand::Show;
    std::optional<qint64> stamp;
};
// "word" or "word <stamp>", the stamp in decimal digits; no value for anything else.
QByteArray command_line_text(const CommandMessage &message);
std::optional<CommandMessage> command_from_line(const QByteArray &line);

// The most a client may send on one connection: the longest word, its stamp and its line end.
inline constexpr int MAX_COMMAND_BYTES = 64;

// What the command line asks for. Options the GUI toolkit reads ("-platform
// xcb", "--style=Fusion") are left to it.
struct CommandLine {
    enum class Action { Run, Send, Help, Version, Wrong };
    Action action = Action::Run;
    RemoteCommand command = RemoteCommand::Show;  // with Send
    QString error;                                // with Wrong: what was wrong, for the user
};
// `arguments` without the program's name.
CommandLine parse_command_line(const QStringList &arguments);
QString command_line_usage();

// The folder the channel lives in for this user: the user's runtime folder
// (XDG_RUNTIME_DIR where it is set).
QString command_runtime_dir();

// Hands `command` to the running program. Taken when it answered that it took
// it; otherwise `problem` says why not (the program is not running, or the
// socket found is not the user's).
struct SendOutcome {
    bool taken = false;
    bool not_running = false;  // nobody listens: no program, or one that crashed
    QString problem;
};
// The command carries the start time of this process, so the program can put
// a --start and a --stop run in quick succession back in the order they were run.
SendOutcome send_command(RemoteCommand command, int timeout_ms = 5000);

// The command-line client: sends the command, prints what the user needs to
// know and gives the exit status (0 taken, 1 not running or not reachable).
int run_command_client(RemoteCommand command);

// The running program's side. `claim` decides at start-up whether this process
// is the one instance; from then on it listens and answers each client of this
// user. The commands are held, in order, until start_delivering(): the program
// listens before its window exists, and a command it answered must still be
// carried out. From then on each is emitted as it comes.
class CommandServer : public QObject {
    Q_OBJECT
public:
    explicit CommandServer(QObject *parent = nullptr);
    ~CommandServer() override;

    enum class Claim {
        Primary,         // this process runs the program (listening, if the channel could be had)
        AlreadyRunning,  // another one runs; it was asked to show its pill
        NoAnswer,        // another one holds the instance lock but does not answer
    };
    Claim claim();
    bool is_listening() const;
    QString server_name() const;
    // Emits the commands held so far, and every later one as it comes.
    void start_delivering();
    // Stops listening, removes the socket and lets the instance lock go; for an
    // end of the program that may skip the destructors.
    void close();

    // How long a client may take to send its command.
    int client_timeout_ms = 2000;
    // How many clients may be connected at once; more are closed at once, so
    // that a flood of connections cannot use up the process's files.
    int max_open_clients = 32;
    // How often the server checks that it still listens (the toolkit closes it
    // when it cannot accept a connection, and its socket file may be removed
    // from outside); it listens again when it does not.
    int watch_interval_ms = 1000;

signals:
    void command_received(RemoteCommand command);

private:
    void _accept();
    void _read(QLocalSocket *socket);
    bool _listen(const QString &name);
    void _watch();
    void _deliver(RemoteCommand command);

    QLocalServer *_server = nullptr;
    QString _name;
    std::unique_ptr<QLockFile> _lock;
    QTimer *_watch_timer = nullptr;
    int _open_clients = 0;
    bool _told_full = false;
    bool _delivering = false;
    QList<RemoteCommand> _held;
    // The stamp of the latest stop received: a start stamped no later than it
    // was run before that stop and arrived after it; that stop has ended it.
    std::optional<qint64> _last_stop_stamp;
};
