#include "app/platform/macos/core/global_hotkey_core.h"

#include <Carbon/Carbon.h>

#include <map>
#include <string>

namespace {

constexpr OSType HOTKEY_SIGNATURE = 'SNVL';

void run_callback(const MacHotkeyCore::Callback &callback) {
    // An exception must not unwind through Carbon's dispatcher; the adapter's
    // callbacks log their own failures.
    try {
        if (callback) callback();
    } catch (...) {
    }
}

}  // namespace

bool MacHotkeyError::taken() const { return _status == eventHotKeyExistsErr; }

struct MacHotkeyCore::Entry {
    EventHotKeyRef ref = nullptr;
    Callback on_press;
    Callback on_release;
    bool down = false;  // pressed, release not seen yet
};

struct MacHotkeyCore::Events {
    EventHandlerRef handler = nullptr;
    std::map<std::uint32_t, Entry> registrations;

    static OSStatus on_event(EventHandlerCallRef, EventRef event, void *user_data) {
        EventHotKeyID id{};
        if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id) !=
                noErr ||
            id.signature != HOTKEY_SIGNATURE) {
            return eventNotHandledErr;
        }
        auto *self = static_cast<Events *>(user_data);
        const auto it = self->registrations.find(id.id);
        if (it == self->registrations.end()) return noErr;
        Entry &entry = it->second;
        const bool pressed = GetEventKind(event) == kEventHotKeyPressed;
        // Once per press, whatever a held key repeats.
        if (pressed == entry.down) return noErr;
        entry.down = pressed;
        // A copy: the callback may remove its own registration.
        const Callback callback = pressed ? entry.on_press : entry.on_release;
        run_callback(callback);
        return noErr;
    }
};

MacHotkeyCore::MacHotkeyCore() : _events(std::make_unique<Events>()) {
    const EventTypeSpec kinds[] = {{kEventClassKeyboard, kEventHotKeyPressed},
                                   {kEventClassKeyboard, kEventHotKeyReleased}};
    const OSStatus status = InstallApplicationEventHandler(NewEventHandlerUPP(&Events::on_event), 2, kinds,
                                                           _events.get(), &_events->handler);
    if (status != noErr)
        throw MacHotkeyError(status, "cannot install the hot-key event handler (status " + std::to_string(status) + ")");
}

MacHotkeyCore::~MacHotkeyCore() {
    for (const auto &[id, entry] : _events->registrations) UnregisterEventHotKey(entry.ref);
    _events->registrations.clear();
    if (_events->handler) RemoveEventHandler(_events->handler);
}

MacHotkeyCore::Handle MacHotkeyCore::add(MacHotkeyKeys keys, Callback on_press, Callback on_release) {
    const std::uint32_t id = _next_id++;
    EventHotKeyRef ref = nullptr;
    const OSStatus status = RegisterEventHotKey(keys.key_code, keys.modifiers, EventHotKeyID{HOTKEY_SIGNATURE, id},
                                                GetApplicationEventTarget(), 0, &ref);
    if (status != noErr)
        throw MacHotkeyError(status, "RegisterEventHotKey failed (status " + std::to_string(status) + ")");
    _events->registrations[id] = Entry{ref, std::move(on_press), std::move(on_release), false};
    return id;
}

void MacHotkeyCore::remove(Handle handle) {
    const auto it = _events->registrations.find(std::uint32_t(handle));
    if (it == _events->registrations.end()) return;
    UnregisterEventHotKey(it->second.ref);
    _events->registrations.erase(it);
}
