#pragma once

// Global shortcuts on Windows: RegisterHotKey on a thread of the core's own,
// with a message loop and a message-only window that owns the registrations.
// WM_HOTKEY arrives on the thread that registered the key, so every
// registration is made there; other threads post their requests and wait for
// the answer.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

// A key combination as RegisterHotKey takes it.
struct WindowsHotkeyKeys {
    UINT modifiers = 0;  // MOD_ALT, MOD_CONTROL, MOD_SHIFT, MOD_WIN
    UINT vk = 0;         // virtual-key code
};

// A registration the system refused, or a core that has stopped.
class HotkeyCoreError : public std::runtime_error {
public:
    enum class Reason { Taken, Refused, TooMany, Stopped };
    HotkeyCoreError(Reason reason, DWORD code, const std::string &message)
        : std::runtime_error(message), _reason(reason), _code(code) {}
    Reason reason() const { return _reason; }
    DWORD code() const { return _code; }  // the Win32 error, 0 when there is none

private:
    Reason _reason;
    DWORD _code;
};

// A virtual-key code that no key and no layout uses. When a shortcut with Alt
// or the Windows key fires, it is pressed and released at once: the hot key
// swallows its own key, so the focused application would otherwise see Alt (or
// Win) go down and up alone, and a lone Alt puts its menu bar in menu mode (a
// lone Win opens the Start menu). The next paste would then go to the menu.
inline constexpr UINT NEUTRAL_VIRTUAL_KEY = 0xE8;

class WindowsHotkeyCore {
public:
    using Callback = std::function<void()>;
    using Handle = std::uint64_t;

    // How often a held shortcut key is checked for its release.
    static constexpr UINT RELEASE_POLL_MS = 10;

    // Starts the hook thread. Throws WindowsError when its window cannot be made.
    WindowsHotkeyCore();
    // Releases every registration and stops the thread; must not be called from
    // one of the core's own callbacks.
    ~WindowsHotkeyCore();
    WindowsHotkeyCore(const WindowsHotkeyCore &) = delete;
    WindowsHotkeyCore &operator=(const WindowsHotkeyCore &) = delete;

    // Registers the combination. `on_press` runs on the hook thread when it is
    // pressed; a key held down is one press, whatever auto-repeat sends (Wine
    // ignores MOD_NOREPEAT). `on_release` runs there when the combination's key
    // goes up after a press. A callback must not throw; it may add and remove
    // registrations. Throws HotkeyCoreError when the system refuses.
    Handle add(WindowsHotkeyKeys keys, Callback on_press, Callback on_release = {});

    // Releases the registration; an unknown handle is ignored. A registration
    // removed while its key is held reports no release.
    void remove(Handle handle);

private:
    struct Loop;
    struct Request;

    bool on_hook_thread() const;
    void call(const std::shared_ptr<Request> &request);
    bool post(const std::shared_ptr<Request> &request);

    std::unique_ptr<Loop> _loop;
    std::thread _thread;
    DWORD _thread_id = 0;
};
