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

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

// What the running program is asked to do. Show comes from a second start of
// the program, the others from their command-line options.
enum class RemoteCommand { Show, Toggle, Start, Stop, ShowHide, Quit };

// The word that carries a command over the channel ("toggle", "show-hide"...),
// and back; no value for anything else.
QByteArray command_word(RemoteCommand command);
std::optional<RemoteCommand> command_from_word(const QByteArray &word);

// The most a client may send on one connection: the longest word and its line end.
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
SendOutcome send_command(RemoteCommand command, int timeout_ms = 5000);

// The command-line client: sends the command, prints what the user needs to
// know and gives the exit status (0 taken, 1 not running or not reachable).
int run_command_client(RemoteCommand command);

// The running program's side. `claim` decides at start-up whether this process
// is the one instance; from then on it listens and emits each command a client
// of this user sends, after answering the client.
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

    // How long a client may take to send its command.
    int client_timeout_ms = 2000;

signals:
    void command_received(RemoteCommand command);

private:
    void _accept();
    void _read(QLocalSocket *socket);
    bool _listen(const QString &name);

    QLocalServer *_server = nullptr;
    std::unique_ptr<QLockFile> _lock;
};
