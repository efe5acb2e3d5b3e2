#pragma once

// Ownership checks of files and sockets that only this user may reach, with
// POSIX calls and standard types, shared by Linux and macOS.

#include <optional>
#include <string>

// Creates `path` as a folder only this user may enter, when it is missing, and
// checks an existing one: a real folder (no symbolic link), owned by this user,
// closed to group and others. The reason it cannot be used, or empty.
std::string ensure_private_folder(const std::string &path);

// Why the file at `path` is not a socket of this user's, or empty when it is,
// or when there is nothing there.
std::string foreign_socket_problem(const std::string &path);

// The user id of the peer of a connected Unix-domain socket, or no value when
// the system cannot tell.
std::optional<unsigned> socket_peer_uid(int descriptor);

// The effective user id of this process.
unsigned this_user_id();
