// Synthetic keystrokes on macOS: key names read with Qt, sent by the Quartz
// event core.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/macos/core/keystroke_core.h"
#include "app/platform/macos/core/macos_keys.h"

#include <ApplicationServices/ApplicationServices.h>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

MacKey modifier_key(Keysym keysym, CGEventFlags flag) { return {std::uint16_t(*mac_key_code_for_keysym(keysym)), flag}; }

MacKey key_for_name(const QString &name) {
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
    return {std::uint16_t(*code), 0};
}

class MacKeystrokeSender final : public ResolvingKeystrokeSender<MacKey> {
public:
    void type_text(const QString &text, bool shift_return) override {
        if (!::type_text(characters_to_type(text), shift_return)) note_modifiers_still_held();
    }

protected:
    MacKey resolve(const QString &name) const override { return key_for_name(name); }
    bool send_keys(const std::vector<MacKey> &keys) override { return ::send_chord(keys); }
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<MacKeystrokeSender>(); }
