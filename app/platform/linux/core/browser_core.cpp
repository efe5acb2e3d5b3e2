#include "app/platform/linux/core/browser_core.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char **environ;

struct WatchedProcess::State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::optional<End> end;  // guarded by mutex
};

WatchedProcess::WatchedProcess(std::shared_ptr<State> state) : _state(std::move(state)) {}

std::optional<WatchedProcess::End> WatchedProcess::end() const {
    std::lock_guard lock(_state->mutex);
    return _state->end;
}

bool WatchedProcess::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_state->mutex);
    return _state->ended.wait_for(lock, timeout, [&] { return _state->end.has_value(); });
}

namespace {

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&_attributes);
        // The launcher must not inherit what we block or ignore (an ignored
        // SIGPIPE would change how a browser pipeline behaves), and it gets a
        // session of its own so that closing our terminal leaves it alone.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&_attributes, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&_attributes, &all);
        posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    const posix_spawnattr_t *get() const { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
};

}  // namespace

std::shared_ptr<WatchedProcess> start_watched(const std::string &program, const std::vector<std::string> &arguments) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t pid = 0;
    // glibc reports a failed exec (no such program) here, not as an exit code.
    if (const int error = posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ)) {
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
    }

    auto state = std::make_shared<WatchedProcess::State>();
    std::thread([state, pid] {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        WatchedProcess::End end;
        if (reaped == pid && WIFEXITED(status)) {
            end = {true, WEXITSTATUS(status)};
        } else if (reaped == pid && WIFSIGNALED(status)) {
            end = {false, WTERMSIG(status)};
        } else {
            end = {false, 0};  // reaped by someone else: its verdict is lost
        }
        std::lock_guard lock(state->mutex);
        state->end = end;
        state->ended.notify_all();
    }).detach();
    return std::make_shared<WatchedProcess>(std::move(state));
}

bool launcher_opened(const WatchedProcess &launcher) {
    const auto end = launcher.end();
    if (!end) return true;
    return end->exited && end->code == 0;
}
