#pragma once

// Starting the desktop's launcher (xdg-open) and learning what became of it,
// with POSIX calls only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A started program whose end is awaited by a thread of its own. That thread
// also reaps it, so a program that outlives everyone who asked about it never
// lingers as a zombie, and nothing here ever kills it.
class WatchedProcess {
public:
    struct End {
        bool exited = false;  // ended by itself, with `code`; otherwise by a signal
        int code = 0;         // the exit code, or the signal's number
    };
    struct State;

    explicit WatchedProcess(std::shared_ptr<State> state);

    // How it ended; no value while it still runs.
    std::optional<End> end() const;
    // Waits at most `timeout` for the end; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<State> _state;
};

// Starts `program`, looked up on PATH, with `arguments` as they are (no shell),
// in a session of its own and with default signal handling; its output goes to
// ours. Throws std::system_error when it cannot be started.
std::shared_ptr<WatchedProcess> start_watched(const std::string &program, const std::vector<std::string> &arguments);

// xdg-open's answer: an exit code of 0 means the address was handed to a
// program for it; any other end means it was not. A launcher still running
// has started the program and stays with it (some run the browser in the
// foreground), so that counts as opened too.
bool launcher_opened(const WatchedProcess &launcher);
