// Global shortcuts on macOS: the key text read with Qt, the registrations made
// by the Carbon core on the main thread (the manager lives there anyway).

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/macos/core/global_hotkey_core.h"
#include "app/platform/macos/core/macos_keys.h"

#include <Carbon/Carbon.h>

#include <memory>

namespace {

class MacGlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("Carbon's hot-key service"));
        const auto code = mac_key_code_for_keysym(step.keysym);
        if (!code) throw HotkeyError(QStringLiteral("the key of '%1' has no macOS key code").arg(sequence));
        MacHotkeyKeys keys;
        keys.key_code = *code;
        // Qt's key sequences call Command "Ctrl" and Control "Meta" on macOS.
        if (step.modifiers & HOTKEY_CTRL) keys.modifiers |= cmdKey;
        if (step.modifiers & HOTKEY_META) keys.modifiers |= controlKey;
        if (step.modifiers & HOTKEY_ALT) keys.modifiers |= optionKey;
        if (step.modifiers & HOTKEY_SHIFT) keys.modifiers |= shiftKey;
        try {
            return _core.add(keys, guarded_hotkey_callback(std::move(on_press)),
                             guarded_hotkey_callback(std::move(on_release)));
        } catch (const MacHotkeyError &e) {
            if (e.taken()) throw HotkeyError(QStringLiteral("'%1' is already taken by another application").arg(sequence));
            throw HotkeyError(QStringLiteral("cannot register '%1': %2").arg(sequence, QString::fromUtf8(e.what())));
        }
    }

    void remove_hotkey(HotkeyHandle handle) override { _core.remove(handle); }

private:
    MacHotkeyCore _core;
};

}  // namespace

bool global_hotkey_hook_available() { return true; }

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() {
    try {
        return std::make_unique<MacGlobalHotkeyHook>();
    } catch (const MacHotkeyError &e) {
        throw HotkeyError(QString::fromUtf8(e.what()));
    }
}

bool global_shortcuts_reach_everywhere() { return true; }
