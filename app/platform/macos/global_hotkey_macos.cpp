// Global shortcuts on macOS through Carbon's RegisterEventHotKey. Carbon
// delivers hot-key events to the application's main event loop, so this hook
// needs no thread of its own: its "hook thread" is the main thread, and it must
// be used from there (the manager lives on the GUI thread anyway).

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/macos/core/macos_keys.h"

#include <Carbon/Carbon.h>

#include <map>

namespace {

constexpr OSType HOTKEY_SIGNATURE = 'SNVL';

class MacGlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    MacGlobalHotkeyHook() {
        const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
        const OSStatus status =
            InstallApplicationEventHandler(NewEventHandlerUPP(&MacGlobalHotkeyHook::on_event), 1, &pressed, this, &_handler);
        if (status != noErr)
            throw HotkeyError(QStringLiteral("cannot install the hot-key event handler (status %1)").arg(status));
    }

    ~MacGlobalHotkeyHook() override {
        for (const auto &[id, entry] : _registrations) UnregisterEventHotKey(entry.ref);
        _registrations.clear();
        if (_handler) RemoveEventHandler(_handler);
    }

    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> callback,
                            std::function<void()> /*on_release*/) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("Carbon's hot-key service"));
        const auto code = mac_key_code_for_keysym(step.keysym);
        if (!code) throw HotkeyError(QStringLiteral("the key of '%1' has no macOS key code").arg(sequence));
        // Qt's key sequences call Command "Ctrl" and Control "Meta" on macOS.
        UInt32 modifiers = 0;
        if (step.modifiers & HOTKEY_CTRL) modifiers |= cmdKey;
        if (step.modifiers & HOTKEY_META) modifiers |= controlKey;
        if (step.modifiers & HOTKEY_ALT) modifiers |= optionKey;
        if (step.modifiers & HOTKEY_SHIFT) modifiers |= shiftKey;

        const UInt32 id = _next_id++;
        EventHotKeyRef ref = nullptr;
        const OSStatus status = RegisterEventHotKey(*code, modifiers, EventHotKeyID{HOTKEY_SIGNATURE, id},
                                                    GetApplicationEventTarget(), 0, &ref);
        if (status == eventHotKeyExistsErr)
            throw HotkeyError(QStringLiteral("'%1' is already taken by another application").arg(sequence));
        if (status != noErr)
            throw HotkeyError(
                QStringLiteral("RegisterEventHotKey failed for '%1' (status %2)").arg(sequence).arg(status));
        _registrations[id] = Entry{ref, std::move(callback)};
        return id;
    }

    void remove_hotkey(HotkeyHandle handle) override {
        const auto it = _registrations.find(UInt32(handle));
        if (it == _registrations.end()) return;
        UnregisterEventHotKey(it->second.ref);
        _registrations.erase(it);
    }

private:
    struct Entry {
        EventHotKeyRef ref = nullptr;
        std::function<void()> callback;
    };

    static OSStatus on_event(EventHandlerCallRef, EventRef event, void *user_data) {
        EventHotKeyID id{};
        if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id) != noErr ||
            id.signature != HOTKEY_SIGNATURE) {
            return eventNotHandledErr;
        }
        auto *self = static_cast<MacGlobalHotkeyHook *>(user_data);
        const auto it = self->_registrations.find(id.id);
        if (it == self->_registrations.end()) return noErr;
        const std::function<void()> callback = it->second.callback;  // a copy: the callback may remove itself
        run_hotkey_callback(callback);
        return noErr;
    }

    EventHandlerRef _handler = nullptr;
    std::map<UInt32, Entry> _registrations;
    UInt32 _next_id = 1;
};

}  // namespace

bool global_hotkey_hook_available() { return true; }

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() { return std::make_unique<MacGlobalHotkeyHook>(); }
