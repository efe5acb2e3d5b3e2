// Synthetic keystrokes on Windows: key names read with Qt, sent by the
// SendInput core.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/windows/core/keystroke_core.h"
#include "app/platform/windows/core/windows_keys.h"

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

UINT virtual_key_for_name(const QString &name) {
    if (const auto modifier = sender_modifier_for_name(name)) {
        switch (*modifier) {
            case SenderModifier::Control:
                return VK_CONTROL;
            case SenderModifier::Alt:
                return VK_MENU;
            case SenderModifier::Shift:
                return VK_SHIFT;
            case SenderModifier::Command:
                return VK_LWIN;
        }
    }
    const auto keysym = keysym_for_key_name(name.trimmed().toLower());
    if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(name));
    const UINT vk = virtual_key_for_keysym(*keysym);
    if (vk == 0) fail(QStringLiteral("the key '%1' has no virtual-key code in the current keyboard layout").arg(name));
    return vk;
}

class WindowsKeystrokeSender final : public ResolvingKeystrokeSender<UINT> {
public:
    void type_text(const QString &text, bool shift_return) override {
        if (!::type_text(characters_to_type(text), shift_return)) note_modifiers_still_held();
    }

protected:
    UINT resolve(const QString &name) const override { return virtual_key_for_name(name); }
    bool send_keys(const std::vector<UINT> &keys) override { return ::send_chord(keys); }
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<WindowsKeystrokeSender>(); }
