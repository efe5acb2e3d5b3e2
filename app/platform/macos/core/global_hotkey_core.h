#pragma once

// Global shortcuts on macOS through Carbon's RegisterEventHotKey. Carbon
// delivers hot-key events to the application's main event loop, so the core
// needs no thread of its own: its callbacks run on the main thread, and it must
// be used from there.
//
// macOS has no menu mode entered by a lone modifier, so unlike Windows nothing
// is sent after a shortcut with Option or Command.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// A key combination as RegisterEventHotKey takes it.
struct MacHotkeyKeys {
    std::uint32_t key_code = 0;   // kVK_*
    std::uint32_t modifiers = 0;  // cmdKey, controlKey, optionKey, shiftKey
};

// A refused registration, with Carbon's status.
class MacHotkeyError : public std::runtime_error {
public:
    MacHotkeyError(std::int32_t status, const std::string &message) : std::runtime_error(message), _status(status) {}
    // The combination is registered already, by us or another application.
    bool taken() const;

private:
    std::int32_t _status;
};

class MacHotkeyCore {
public:
    using Callback = std::function<void()>;
    using Handle = std::uint64_t;

    // Installs the hot-key event handler. Throws MacHotkeyError.
    MacHotkeyCore();
    ~MacHotkeyCore();
    MacHotkeyCore(const MacHotkeyCore &) = delete;
    MacHotkeyCore &operator=(const MacHotkeyCore &) = delete;

    // Registers the combination. `on_press` runs when it is pressed, once for a
    // held key; `on_release` when its key goes up (kEventHotKeyReleased). A
    // callback must not throw; it may add and remove registrations. Throws
    // MacHotkeyError.
    Handle add(MacHotkeyKeys keys, Callback on_press, Callback on_release = {});

    // Releases the registration; an unknown handle is ignored.
    void remove(Handle handle);

private:
    struct Entry;
    struct Events;
    std::unique_ptr<Events> _events;
    std::uint32_t _next_id = 1;
};
