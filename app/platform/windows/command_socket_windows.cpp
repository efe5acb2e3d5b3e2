// The command channel's place on Windows: a named pipe whose name carries the
// user's name, so each user of the machine has one of their own. Qt gives a
// pipe listened on with QLocalServer::UserAccessOption an access list that
// admits this user alone, so the checks of the other systems have nothing
// left to do here.

#include "app/platform/command_socket.h"

#include <QDir>
#include <QStandardPaths>

CommandSocketPlace command_socket_place(const QString &) {
    const QString user = qEnvironmentVariable("USERNAME", QStringLiteral("user"));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (data.isEmpty() || !QDir().mkpath(data)) return {{}, {}, QStringLiteral("no folder for the instance lock")};
    return {QStringLiteral("sonavel-command-") + user, QDir(data).filePath(QStringLiteral("instance.lock")), {}};
}

QString foreign_socket_reason(const QString &) { return {}; }

bool local_peer_is_this_user(qintptr) { return true; }
