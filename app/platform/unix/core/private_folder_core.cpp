#include "app/platform/unix/core/private_folder_core.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::string system_error(const std::string &what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

unsigned this_user_id() { return unsigned(geteuid()); }

std::string ensure_private_folder(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return system_error("cannot create " + path, errno);
    struct stat info {};
    // lstat: a symbolic link planted there would lead somewhere else.
    if (lstat(path.c_str(), &info) != 0) return system_error("cannot examine " + path, errno);
    if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
    if (info.st_uid != geteuid()) return path + " belongs to user id " + std::to_string(info.st_uid);
    if ((info.st_mode & 077) != 0) return path + " is open to other users";
    return {};
}

std::string foreign_socket_problem(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? std::string() : system_error("cannot examine " + path, errno);
    }
    if (!S_ISSOCK(info.st_mode)) return path + " is not a socket";
    if (info.st_uid != geteuid()) return path + " belongs to user id " + std::to_string(info.st_uid);
    return {};
}

std::optional<unsigned> socket_peer_uid(int descriptor) {
#if defined(SO_PEERCRED)
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return unsigned(credentials.uid);
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (getpeereid(descriptor, &uid, &gid) != 0) return std::nullopt;
    return unsigned(uid);
#endif
}
