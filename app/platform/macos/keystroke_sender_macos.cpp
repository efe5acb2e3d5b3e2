// Synthetic keystrokes on macOS through Quartz events. The modifier flags are
// set on every event of the chord, so Command+V reaches the application as
// Command+V even if it reads the flags rather than tracking the Command key.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/macos/core/macos_keys.h"

#include <ApplicationServices/ApplicationServices.h>

#include <memory>
#include <type_traits>
#include <stdexcept>
#include <vector>

namespace {

constexpr CGEventFlags MODIFIER_FLAGS =
    kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskShift;

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

struct Key {
    CGKeyCode code;
    CGEventFlags flag;  // the modifier flag the key sets, or 0
};

Key modifier_key(Keysym keysym, CGEventFlags flag) { return {CGKeyCode(*mac_key_code_for_keysym(keysym)), flag}; }

Key key_for_name(const QString &name) {
    if (const auto modifier = sender_modifier_for_name(name)) {
        switch (*modifier) {
            case SenderModifier::Command:
                return modifier_key(keysyms::SUPER_L, kCGEventFlagMaskCommand);
            case SenderModifier::Control:
                return modifier_key(keysyms::CONTROL_L, kCGEventFlagMaskControl);
            case SenderModifier::Alt:
                return modifier_key(keysyms::ALT_L, kCGEventFlagMaskAlternate);
            case SenderModifier::Shift:
                return modifier_key(keysyms::SHIFT_L, kCGEventFlagMaskShift);
        }
    }
    const auto keysym = keysym_for_key_name(name.trimmed().toLower());
    if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(name));
    const auto code = mac_key_code_for_keysym(*keysym);
    if (!code) fail(QStringLiteral("the key '%1' has no macOS key code").arg(name));
    return {CGKeyCode(*code), 0};
}

bool modifiers_held() { return CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState) & MODIFIER_FLAGS; }

void post_key(CGEventSourceRef source, const Key &key, bool down, CGEventFlags flags) {
    CGEventRef event = CGEventCreateKeyboardEvent(source, key.code, down);
    if (!event) fail(QStringLiteral("cannot create a keyboard event"));
    CGEventSetFlags(event, flags);
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

class MacKeystrokeSender final : public KeystrokeSender {
public:
    void send_chord(const QStringList &keys) override { send(keys); }
    void press_key(const QString &key) override { send({key}); }

private:
    static void send(const QStringList &keys) {
        if (keys.isEmpty()) fail(QStringLiteral("no keys to send"));
        std::vector<Key> resolved;
        for (const QString &name : keys) resolved.push_back(key_for_name(name));

        wait_for_modifier_release(modifiers_held);
        const std::unique_ptr<std::remove_pointer_t<CGEventSourceRef>, decltype(&CFRelease)> source(
            CGEventSourceCreate(kCGEventSourceStateHIDSystemState), &CFRelease);
        if (!source) fail(QStringLiteral("cannot create a Quartz event source; is accessibility access granted?"));
        CGEventFlags flags = 0;
        for (const Key &key : resolved) {
            flags |= key.flag;
            post_key(source.get(), key, true, flags);
        }
        // A modifier's own release already reports it as up.
        for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) {
            flags &= ~it->flag;
            post_key(source.get(), *it, false, flags);
        }
    }
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<MacKeystrokeSender>(); }
