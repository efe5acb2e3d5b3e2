#pragma once

// Small files of ours that hold something private (a desktop's consent
// token): read only when a regular file of ours stands under the name, never
// through a symbolic link and never waiting on a FIFO or a device; replaced in
// one step by a new file that only the owner may read.

#include <optional>
#include <string>

// The first `limit` bytes of the file at `path`. No value when there is no
// such file (`error` left empty) or when what stands there is not a regular
// file of this user's, or cannot be read (`error` says why).
std::optional<std::string> read_private_file(const std::string &path, std::size_t limit, std::string *error);

// Puts a new file holding `data`, created 0600, in place of whatever stands at
// `path` (a link is replaced, its target left alone) by renaming it there, so
// a reader sees the old file or the new one, never half of one. False, with
// `error` saying why, when it could not; the old file then stays.
bool replace_private_file(const std::string &path, const std::string &data, std::string *error);
