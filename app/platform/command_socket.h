#pragma once

#include <QString>
#include <QtGlobal>

// Where the command channel of the running program listens, and the checks
// that keep every other user away from it. On Linux and macOS the socket lives
// in a folder of the user's runtime folder that only the user may enter; both
// ends check that this folder and the socket are the user's own, and the
// program checks the user behind every connection. On Windows the pipe's name
// carries the user's name and Qt gives it an access list of the user alone.

struct CommandSocketPlace {
    QString server_name;  // what QLocalServer listens on and QLocalSocket connects to
    QString lock_path;    // the lock file that the one running instance holds
    QString error;        // why no safe place could be had; the other two are empty then
};

// Creates the private folder inside `runtime_dir` when it is missing.
CommandSocketPlace command_socket_place(const QString &runtime_dir);

// Why the socket at `server_name` must not be used (another user made it, or it
// is no socket), or an empty text when it is ours or not there at all.
QString foreign_socket_reason(const QString &server_name);

// Whether the program at the other end of a connected local socket runs as
// this user.
bool local_peer_is_this_user(qintptr descriptor);
