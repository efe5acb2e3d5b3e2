// The command channel's place on Linux and macOS (core/private_folder_core):
// a socket in a folder of the runtime folder that only the user may enter.

#include "app/platform/command_socket.h"
#include "app/platform/unix/core/private_folder_core.h"

#include <QDir>

CommandSocketPlace command_socket_place(const QString &runtime_dir) {
    if (runtime_dir.isEmpty()) return {{}, {}, QStringLiteral("the user has no runtime folder")};
    const QString folder = QDir(runtime_dir).filePath(QStringLiteral("sonavel"));
    const std::string problem = ensure_private_folder(QFile::encodeName(folder).toStdString());
    if (!problem.empty()) return {{}, {}, QString::fromStdString(problem)};
    const QDir dir(folder);
    return {dir.filePath(QStringLiteral("command")), dir.filePath(QStringLiteral("instance.lock")), {}};
}

QString foreign_socket_reason(const QString &server_name) {
    return QString::fromStdString(foreign_socket_problem(QFile::encodeName(server_name).toStdString()));
}

bool local_peer_is_this_user(qintptr descriptor) {
    const auto uid = socket_peer_uid(int(descriptor));
    return uid && *uid == this_user_id();
}
