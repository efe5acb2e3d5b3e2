// Synthetic keystrokes on X11 through the XTEST extension, on a Display
// connection of the sender's own, so they reach the focused window exactly as
// typed keys would.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/linux/x11_display.h"
#include "app/platform/linux/x11_error_trap.h"
#include "app/utils/diagnostics.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The user may still hold the modifiers of the shortcut that started the
// dictation; a held Alt would turn Ctrl+V into Ctrl+Alt+V. Wait that long at
// most for them to be let go.
constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{1000};
constexpr std::chrono::milliseconds MODIFIER_POLL_INTERVAL{10};

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

std::optional<Keysym> keysym_for_sender_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("ctrl") || n == QLatin1String("control")) return keysyms::CONTROL_L;
    if (n == QLatin1String("alt")) return keysyms::ALT_L;
    if (n == QLatin1String("shift")) return keysyms::SHIFT_L;
    // Command is macOS's; elsewhere its place on the keyboard holds Super.
    if (n == QLatin1String("command") || n == QLatin1String("cmd") || n == QLatin1String("meta") ||
        n == QLatin1String("super") || n == QLatin1String("win"))
        return keysyms::SUPER_L;
    return keysym_for_key_name(n);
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

    std::vector<KeyCode> held_modifiers() {
        std::vector<KeyCode> modifier_codes;
        if (XModifierKeymap *map = XGetModifierMapping(_display)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i) {
                if (map->modifiermap[i] != 0) modifier_codes.push_back(map->modifiermap[i]);
            }
            XFreeModifiermap(map);
        }
        char keys[32] = {};
        XQueryKeymap(_display, keys);
        std::vector<KeyCode> held;
        for (KeyCode code : modifier_codes) {
            if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
        }
        return held;
    }

    void wait_for_released_modifiers() {
        const auto deadline = std::chrono::steady_clock::now() + MODIFIER_RELEASE_WAIT;
        while (!held_modifiers().empty()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                print_line(QStringLiteral("DEBUG: Modifier keys still held after %1 ms; sending keys anyway")
                               .arg(MODIFIER_RELEASE_WAIT.count()));
                return;
            }
            std::this_thread::sleep_for(MODIFIER_POLL_INTERVAL);
        }
    }

    void send(const QStringList &keys) {
        if (keys.isEmpty()) fail(QStringLiteral("no keys to send"));
        // Every name is resolved before anything is pressed, so a bad name never
        // leaves a modifier stuck down.
        std::vector<KeyCode> codes;
        for (const QString &key : keys) codes.push_back(keycode_for(key));

        wait_for_released_modifiers();
        X11ErrorTrap trap(_display);
        for (KeyCode code : codes) XTestFakeKeyEvent(_display, code, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(_display, *it, False, CurrentTime);
        // sync() waits for the server, so the keys are out when we return.
        const auto errors = trap.sync();
        if (!errors.empty()) {
            fail(QStringLiteral("the X server refused the keystrokes %1: %2").arg(keys.join(u'+'), errors.front().text));
        }
    }

    Display *_display = nullptr;
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<X11KeystrokeSender>(); }
