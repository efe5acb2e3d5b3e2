// The X11 keystroke sender (core/keystroke_core) behind the program's sender
// interface: key names in, keysyms to the core.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/linux/core/keystroke_core.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

std::optional<Keysym> keysym_for_sender_name(const QString &name) {
    if (const auto modifier = sender_modifier_for_name(name)) {
        switch (*modifier) {
            case SenderModifier::Control:
                return keysyms::CONTROL_L;
            case SenderModifier::Alt:
                return keysyms::ALT_L;
            case SenderModifier::Shift:
                return keysyms::SHIFT_L;
            case SenderModifier::Command:
                return keysyms::SUPER_L;
        }
    }
    return keysym_for_key_name(name.trimmed().toLower());
}

class X11KeystrokeSender final : public KeystrokeSender {
public:
    void send_chord(const QStringList &keys) override { send(keys); }
    void press_key(const QString &key) override { send({key}); }

private:
    void send(const QStringList &keys) {
        if (keys.isEmpty()) fail(QStringLiteral("no keys to send"));
        // Every name is resolved before anything is pressed, so a bad name never
        // leaves a modifier stuck down.
        std::vector<unsigned char> codes;
        for (const QString &key : keys) {
            const auto keysym = keysym_for_sender_name(key);
            if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(key));
            codes.push_back(_core.key_code(key.toStdString(), *keysym));
        }
        const std::vector<unsigned char> modifiers = _core.modifier_key_codes();
        wait_for_modifier_release([&] { return _core.any_held(modifiers); });
        _core.send(codes, keys.join(u'+').toStdString());
    }

    X11Keystrokes _core;
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<X11KeystrokeSender>(); }
