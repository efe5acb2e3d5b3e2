#pragma once

#include "app/platform/hotkey_sequence.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

// A system-wide keyboard hook: key combinations registered here reach the
// program whichever application has the keyboard focus. One implementation per
// operating system (X11 key grabs, Windows RegisterHotKey, Carbon hot keys).

using HotkeyHandle = std::uint64_t;

// A registration the system refused, or a hook that cannot work here; the
// message says why in words a log reader understands.
class HotkeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit HotkeyError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

class GlobalHotkeyHook {
public:
    virtual ~GlobalHotkeyHook() = default;

    // Registers `sequence` (the text form read by parse_hotkey_sequence, e.g.
    // "alt+x") and returns its handle. `on_press` runs on the hook's own thread
    // (on macOS: the main thread) at every press of the combination; whatever it
    // throws is caught there. A key held down is one press, never a stream of
    // auto-repeated presses. When `on_release` is given, it runs on the same
    // thread when the key of the combination goes up after a press. Throws HotkeyError when the text cannot be read, when the
    // combination is taken by another application, or when the hook cannot
    // observe such a sequence (multi-step sequences are refused: watching plain
    // keys globally would take them away from every other application).
    virtual HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                                    std::function<void()> on_release = {}) = 0;

    // Releases the registration. An unknown handle is ignored.
    virtual void remove_hotkey(HotkeyHandle handle) = 0;

    // Where the desktop answers later (a portal that may ask the user first),
    // add_hotkey returns at once and a registration may still fail, or be
    // ended by the desktop afterwards. Such a loss is reported here, on the GUI
    // thread, once per registration, which is gone by then; `ended` tells an
    // ending from a failure. Hooks that answer at once never call it.
    using LossListener = std::function<void(HotkeyHandle handle, const QString &reason, bool ended)>;
    virtual void set_loss_listener(LossListener listener) { (void)listener; }
};

// Whether a hook can work in this session (on Linux: an X display can be
// opened; a Wayland session without X has none).
bool global_hotkey_hook_available();

// False where key combinations registered here do not reach every
// application and the desktop binds keys in its own settings instead: a
// Wayland desktop without the GlobalShortcuts portal, where our X11 grabs see
// only the programs that run through XWayland.
bool global_shortcuts_reach_everywhere();

// A new hook with its own connection to the system. Destroying it releases every
// registration it still holds and stops its thread; it must not be destroyed by
// one of its own callbacks. Throws HotkeyError when no hook can work here.
std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook();

// For the hook implementations.

// The one step of `sequence`. Throws HotkeyError when the text cannot be read
// or names a multi-step sequence, which `hook_name` (e.g. "RegisterHotKey")
// cannot watch.
HotkeyStep single_hotkey_step(const QString &sequence, const QString &hook_name);

// Runs a registration's callback on the hook's thread. What it throws is
// logged and swallowed, so one failing callback never stops the hook.
void run_hotkey_callback(const std::function<void()> &callback);

// The callback wrapped in run_hotkey_callback, for hooks whose Qt-free core
// calls it; an empty callback stays empty.
std::function<void()> guarded_hotkey_callback(std::function<void()> callback);
