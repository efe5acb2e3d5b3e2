// Global shortcuts on Windows: the key text read with Qt, the registrations
// made by the RegisterHotKey core.

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/windows/core/global_hotkey_core.h"
#include "app/platform/windows/core/windows_keys.h"

#include <memory>

namespace {

class WindowsGlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("RegisterHotKey"));
        WindowsHotkeyKeys keys;
        keys.vk = virtual_key_for_keysym(step.keysym);
        if (keys.vk == 0)
            throw HotkeyError(QStringLiteral("the key of '%1' has no virtual-key code here").arg(sequence));
        if (step.modifiers & HOTKEY_CTRL) keys.modifiers |= MOD_CONTROL;
        if (step.modifiers & HOTKEY_ALT) keys.modifiers |= MOD_ALT;
        if (step.modifiers & HOTKEY_SHIFT) keys.modifiers |= MOD_SHIFT;
        if (step.modifiers & HOTKEY_META) keys.modifiers |= MOD_WIN;
        try {
            return _core.add(keys, guarded_hotkey_callback(std::move(on_press)),
                             guarded_hotkey_callback(std::move(on_release)));
        } catch (const HotkeyCoreError &e) {
            if (e.reason() == HotkeyCoreError::Reason::Taken)
                throw HotkeyError(QStringLiteral("'%1' is already taken by another application").arg(sequence));
            throw HotkeyError(QStringLiteral("cannot register '%1': %2").arg(sequence, QString::fromUtf8(e.what())));
        }
    }

    void remove_hotkey(HotkeyHandle handle) override {
        try {
            _core.remove(handle);
        } catch (const HotkeyCoreError &e) {
            throw HotkeyError(QString::fromUtf8(e.what()));
        }
    }

private:
    WindowsHotkeyCore _core;
};

}  // namespace

bool global_hotkey_hook_available() { return true; }

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() {
    try {
        return std::make_unique<WindowsGlobalHotkeyHook>();
    } catch (const std::exception &e) {
        throw HotkeyError(QStringLiteral("cannot start the keyboard hook: %1").arg(QString::fromUtf8(e.what())));
    }
}

bool global_shortcuts_reach_everywhere() { return true; }
