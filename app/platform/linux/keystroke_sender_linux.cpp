// The X11 keystroke sender (core/keystroke_core) behind the program's sender
// interface: key names in, keysyms to the core.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/linux/core/keystroke_core.h"
#include "app/platform/linux/sender_keysyms.h"
#include "app/platform/modifier_wait.h"
#include "app/platform/wayland/wayland_session.h"

#include <stdexcept>
#include <string>
#include <vector>

Keysym keysym_for_sender_name(const QString &name) {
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
    const auto keysym = keysym_for_key_name(name.trimmed().toLower());
    if (!keysym) throw std::runtime_error(QStringLiteral("unknown key name '%1'").arg(name).toStdString());
    return *keysym;
}

namespace {

// A key as named by the caller; its key code depends on the keyboard mapping
// of the display, which the core opens at its first call.
struct X11Key {
    std::string name;
    Keysym keysym;
};

class X11KeystrokeSender final : public ResolvingKeystrokeSender<X11Key> {
public:
    void type_text(const QString &text, bool shift_return) override {
        const std::u32string characters = characters_to_type(text);
        if (!_wait_for_released_modifiers()) note_modifiers_still_held();
        _core.type(characters, shift_return);
    }

protected:
    X11Key resolve(const QString &name) const override { return {name.toStdString(), keysym_for_sender_name(name)}; }

    bool send_keys(const std::vector<X11Key> &keys) override {
        // Every code is looked up before anything is pressed, too.
        std::vector<unsigned char> codes;
        std::string description;
        for (const X11Key &key : keys) {
            codes.push_back(_core.key_code(key.name, key.keysym));
            description += (description.empty() ? "" : "+") + key.name;
        }
        const bool released = _wait_for_released_modifiers();
        _core.send(codes, description);
        return released;
    }

private:
    bool _wait_for_released_modifiers() {
        const std::vector<unsigned char> modifiers = _core.modifier_key_codes();
        return wait_until_released([&] { return _core.any_held(modifiers); });
    }

    X11Keystrokes _core;
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() {
    // On a Wayland desktop XTest reaches only the programs that run through
    // XWayland: the keys go through the compositor instead.
    if (wayland_session()) return wayland_keystroke_sender();
    return std::make_unique<X11KeystrokeSender>();
}
