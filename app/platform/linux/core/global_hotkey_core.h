#pragma once

// Global shortcuts on X11: passive key grabs on the root window, owned by a hook
// thread with a Display connection of its own. Requests from other threads go
// through a queue and a self-pipe that wakes the thread's poll(); the caller
// waits for the answer, so a refused grab is reported to it, never assumed.
//
// A grab that fires holds the whole keyboard for us until its key goes up, so
// the release reaches us too, even when the modifiers were let go first. With
// XKB's detectable auto-repeat a held key sends further presses but no
// releases in between; each registration remembers whether its key is down and
// takes only the first press.
//
// Standard types only; the X headers stay inside the implementation.

#include "app/platform/keysyms.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

// A combination the hook cannot grab, or a hook that cannot start; the message
// says why in words a log reader understands.
class X11HookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using X11HotkeyHandle = std::uint64_t;

struct X11HookState;

class X11HotkeyHook {
public:
    // Opens the hook's display and starts its thread. `log` receives the rare
    // diagnostic line, on any thread. Throws X11HookError when no X display
    // can be opened.
    explicit X11HotkeyHook(std::function<void(const std::string &line)> log);
    // Releases every grab and stops the thread. When run by one of the hook's
    // own callbacks, the thread finishes the shutdown once the callback returns.
    ~X11HotkeyHook();
    X11HotkeyHook(const X11HotkeyHook &) = delete;
    X11HotkeyHook &operator=(const X11HotkeyHook &) = delete;

    // Grabs `combination` and returns its handle; `text` names it in messages.
    // Its modifiers go to whichever modifier bit the keyboard maps each to
    // (HOTKEY_META: Super).
    // `on_press` runs on the hook's thread at each press (a held key is one
    // press), `on_release`, when given, when the key goes up after a press.
    // Neither may throw. Throws X11HookError when the key is not on the
    // keyboard or the server refuses the grab (another client holds it).
    X11HotkeyHandle add(const std::string &text, HotkeyStep combination, std::function<void()> on_press,
                        std::function<void()> on_release);

    // Releases a registration; an unknown handle is ignored.
    void remove(X11HotkeyHandle handle);

private:
    bool on_hook_thread() const;

    std::shared_ptr<X11HookState> _state;
    std::thread _thread;
};

// Whether an X display can be opened in this session.
bool x11_display_available();
