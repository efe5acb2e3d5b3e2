#include "app/platform/unix/core/private_file_core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> read_private_file(const std::string &path, std::size_t limit, std::string *error) {
    error->clear();
    // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO from waiting for a writer.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno != ENOENT) *error = errno == ELOOP ? "it is a symbolic link" : system_error("cannot open it");
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        *error = system_error("cannot examine it");
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "it is not a regular file";
        return std::nullopt;
    }
    if (info.st_uid != ::geteuid()) {
        *error = "it belongs to another user";
        return std::nullopt;
    }
    std::string data(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(file.fd, data.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = system_error("cannot read it");
            return std::nullopt;
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    data.resize(got);
    return data;
}

bool replace_private_file(const std::string &path, const std::string &data, std::string *error) {
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates the file 0600, exclusively: nothing stands there before.
    Descriptor file{::mkstemp(temporary.data())};
    if (file.fd < 0) {
        *error = system_error("cannot create a file beside it");
        return false;
    }
    const auto fail = [&](const std::string &what) {
        *error = system_error(what);
        ::unlink(temporary.c_str());
        return false;
    };
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(file.fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write it");
        written += std::size_t(n);
    }
    if (::fsync(file.fd) != 0) return fail("cannot write it");
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return fail("cannot write it");
    // rename replaces the name itself: a link there is not followed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot put it in place");
    return true;
}
