// Synthetic keystrokes on macOS through Quartz events. The modifier flags are
// set on every event of the chord, so Command+V reaches the application as
// Command+V even if it reads the flags rather than tracking the Command key.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/macos/macos_keys.h"
#include "app/utils/diagnostics.h"

#include <ApplicationServices/ApplicationServices.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A modifier the user still holds would change the chord; wait this long at
// most for it to be let go.
constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{1000};
constexpr std::chrono::milliseconds MODIFIER_POLL_INTERVAL{10};
constexpr CGEventFlags MODIFIER_FLAGS =
    kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskShift;

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

struct Key {
    CGKeyCode code;
    CGEventFlags flag;  // the modifier flag the key sets, or 0
};

Key key_for_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("command") || n == QLatin1String("cmd") || n == QLatin1String("meta") ||
        n == QLatin1String("super") || n == QLatin1String("win"))
        return {CGKeyCode(*mac_key_code_for_keysym(keysyms::SUPER_L)), kCGEventFlagMaskCommand};
    if (n == QLatin1String("ctrl") || n == QLatin1String("control"))
        return {CGKeyCode(*mac_key_code_for_keysym(keysyms::CONTROL_L)), kCGEventFlagMaskControl};
    if (n == QLatin1String("alt") || n == QLatin1String("option"))
        return {CGKeyCode(*mac_key_code_for_keysym(keysyms::ALT_L)), kCGEventFlagMaskAlternate};
    if (n == QLatin1String("shift"))
        return {CGKeyCode(*mac_key_code_for_keysym(keysyms::SHIFT_L)), kCGEventFlagMaskShift};
    const auto keysym = keysym_for_key_name(n);
    if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(name));
    const auto code = mac_key_code_for_keysym(*keysym);
    if (!code) fail(QStringLiteral("the key '%1' has no macOS key code").arg(name));
    return {CGKeyCode(*code), 0};
}

void wait_for_released_modifiers() {
    const auto deadline = std::chrono::steady_clock::now() + MODIFIER_RELEASE_WAIT;
    while (CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState) & MODIFIER_FLAGS) {
        if (std::chrono::steady_clock::now() >= deadline) {
            print_line(QStringLiteral("DEBUG: Modifier keys still held after %1 ms; sending keys anyway")
                           .arg(MODIFIER_RELEASE_WAIT.count()));
            return;
        }
        std::this_thread::sleep_for(MODIFIER_POLL_INTERVAL);
    }
}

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

        wait_for_released_modifiers();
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
