#include "app/platform/linux/core/startup_core.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string home_folder() {
    if (const char *home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd *user = getpwuid(getuid()); user && user->pw_dir && user->pw_dir[0] == '/') return user->pw_dir;
    throw std::runtime_error("the home folder is not known (HOME is not set)");
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        unsigned code = 0, least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            extra = 1, least = 0x80, code = lead & 0x1fu;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, least = 0x800, code = lead & 0x0fu;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, least = 0x10000, code = lead & 0x07u;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

// Creates each missing folder of `folder` with the owner's rights only, as
// the base directory rules ask of folders made on the user's behalf.
void make_folders(const std::string &folder) {
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + part);
        struct stat info {};
        if (::stat(part.c_str(), &info) != 0) fail("cannot create " + part);
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            fail("cannot create " + folder);
        }
        if (end == std::string::npos) break;
    }
}

}  // namespace

std::string autostart_entry_path() {
    const char *config_home = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config_home && config_home[0] == '/' ? config_home : home_folder() + "/.config";
    return base + "/autostart/sonavel.desktop";
}

std::string autostart_launcher_path() {
    const char *data_home = std::getenv("XDG_DATA_HOME");
    const std::string base = data_home && data_home[0] == '/' ? data_home : home_folder() + "/.local/share";
    return base + "/sonavel/sonavel";
}

bool autostart_can_start(const std::string &program) {
    // GLib looks the program up before it turns %% back into %; systemd's
    // generator reads a doubled backslash as one and refuses an executable
    // whose name holds a quote, $ or a backquote. A blank and every other
    // character, non-ASCII ones included, went through both.
    return program.find_first_of("%\\\"'$`") == std::string::npos;
}

std::string desktop_exec_argument(const std::string &argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (is_control(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("a control character cannot stand in a desktop entry");
        }
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string autostart_entry_text(const std::string &name, const std::string &program) {
    if (program.empty() || program.front() != '/') {
        throw std::invalid_argument("the program path '" + program + "' is not absolute");
    }
    if (!is_utf8(program)) throw std::invalid_argument("the program path is not UTF-8, which a desktop entry needs");
    for (const char c : name) {
        if (is_control(static_cast<unsigned char>(c))) throw std::invalid_argument("a control character in the name");
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Exec=" + desktop_exec_argument(program) + "\n"
           "Terminal=false\n";
}

void write_autostart_entry(const std::string &path, const std::string &text) {
    const std::string folder = path.substr(0, path.rfind('/'));
    make_folders(folder);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail("cannot write in " + folder);
    size_t written = 0;
    bool ok = ::fchmod(fd, 0644) == 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = ok ? errno : saved;
        ::unlink(temporary.c_str());
        errno = error;
        fail("cannot write " + path);
    }
}

void remove_autostart_entry(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + path);
}

namespace {

// Points the link at `path` to `target` in one step: a new link beside it,
// renamed over whatever stood there.
void replace_link(const std::string &path, const std::string &target) {
    make_folders(path.substr(0, path.rfind('/')));
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = path + ".new" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            fail("cannot create " + temporary);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            errno = error;
            fail("cannot create " + path);
        }
        return;
    }
}

// Only a link is ours to remove: a file someone put there stays.
void remove_link(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + path);
}

}  // namespace

void enable_autostart(const std::string &entry, const std::string &name, const std::string &program,
                      const std::string &launcher) {
    // Checked first, whichever way the entry goes: a path no entry can hold.
    const std::string direct = autostart_entry_text(name, program);
    if (autostart_can_start(program)) {
        write_autostart_entry(entry, direct);
        remove_link(launcher);
        return;
    }
    if (!autostart_can_start(launcher)) {
        throw std::invalid_argument("desktops cannot start a program whose path holds %, a backslash, a quote, $ "
                                    "or `, and the link that would stand in for it (" + launcher +
                                    ") holds one too");
    }
    const std::string through_link = autostart_entry_text(name, launcher);
    replace_link(launcher, program);
    write_autostart_entry(entry, through_link);
}

void disable_autostart(const std::string &entry, const std::string &launcher) {
    remove_autostart_entry(entry);
    remove_link(launcher);
}
