#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Follows the window manager's active window (_NET_ACTIVE_WINDOW on the root
// window of the test session's X server) on a thread with its own X
// connection, which reads the property at each change as it happens: a window
// that was active only for a moment is seen too, whatever the test is busy
// with meanwhile. Window ids are as xdotool prints them (decimal).
class ActiveWindowWatch {
public:
    ActiveWindowWatch();
    ~ActiveWindowWatch();
    ActiveWindowWatch(const ActiveWindowWatch &) = delete;
    ActiveWindowWatch &operator=(const ActiveWindowWatch &) = delete;

    // Whether the X display could be opened and a window manager publishes the
    // active window.
    bool ok() const { return _ok; }
    // The active window now (empty when none).
    QString active();
    // A point in the watch's history; since(mark) lists the windows that were
    // active from then on, the one active at the mark first, each change once.
    size_t mark();
    std::vector<QString> since(size_t mark);
    // Waits until `window` is the active one.
    bool wait_for(const QString &window, int timeout_ms);

private:
    struct X;
    void _run();
    // Makes sure every change the server has sent so far is in the history.
    void _catch_up();

    std::unique_ptr<X> _x;
    bool _ok = false;
    std::atomic<bool> _stop{false};
    std::atomic<unsigned> _rounds{0};  // loop turns of the thread, for _catch_up
    std::mutex _mutex;
    std::vector<QString> _history;  // guarded by _mutex
    std::thread _thread;
};
