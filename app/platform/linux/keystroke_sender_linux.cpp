// Synthetic keystrokes on X11 through the XTEST extension, on a Display
// connection of the sender's own, so they reach the focused window exactly as
// typed keys would.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
    ~X11KeystrokeSender() override {
        if (_display) XCloseDisplay(_display);
    }

    void send_chord(const QStringList &keys) override { send(keys); }
    void press_key(const QString &key) override { send({key}); }

private:
    Display *display() {
        if (_display) return _display;
        Display *display = open_x_display();
        if (!display) {
            fail(QStringLiteral("cannot open the X display '%1' to send keystrokes")
                     .arg(QString::fromLocal8Bit(XDisplayName(nullptr))));
        }
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(display);
            fail(QStringLiteral("the X server has no XTEST extension; keystrokes cannot be sent"));
        }
        _display = display;
        return _display;
    }

    KeyCode keycode_for(const QString &name) {
        const auto keysym = keysym_for_sender_name(name);
        if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(name));
        const KeyCode code = XKeysymToKeycode(display(), *keysym);
        if (code == 0) {
            fail(QStringLiteral("the key '%1' (keysym 0x%2) has no key code in the current keyboard mapping")
                     .arg(name)
                     .arg(*keysym, 0, 16));
        }
        return code;
    }

    // The key codes that carry a modifier in the current mapping.
    std::vector<KeyCode> modifier_keycodes() {
        std::vector<KeyCode> codes;
        if (XModifierKeymap *map = XGetModifierMapping(_display)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i) {
                if (map->modifiermap[i] != 0) codes.push_back(map->modifiermap[i]);
            }
            XFreeModifiermap(map);
        }
        return codes;
    }

    bool any_held(const std::vector<KeyCode> &codes) {
        char keys[32] = {};
        XQueryKeymap(_display, keys);
        for (KeyCode code : codes) {
            if (keys[code / 8] & (1 << (code % 8))) return true;
        }
        return false;
    }

    void send(const QStringList &keys) {
        if (keys.isEmpty()) fail(QStringLiteral("no keys to send"));
        // Every name is resolved before anything is pressed, so a bad name never
        // leaves a modifier stuck down.
        std::vector<KeyCode> codes;
        for (const QString &key : keys) codes.push_back(keycode_for(key));

        const std::vector<KeyCode> modifiers = modifier_keycodes();
        wait_for_modifier_release([&] { return any_held(modifiers); });
        X11ErrorTrap trap(_display);
        for (KeyCode code : codes) XTestFakeKeyEvent(_display, code, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(_display, *it, False, CurrentTime);
        // sync() waits for the server, so the keys are out when we return.
        const auto errors = trap.sync();
        if (!errors.empty()) {
            fail(QStringLiteral("the X server refused the keystrokes %1: %2").arg(keys.join(u'+'), QString::fromLocal8Bit(errors.front().text.c_str())));
        }
    }

    Display *_display = nullptr;
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<X11KeystrokeSender>(); }
