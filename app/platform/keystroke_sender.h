#pragma once

#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Synthetic key presses into whichever application holds the keyboard focus
// (XTest on X11, SendInput on Windows, CGEvent on macOS).
//
// Key names, case-insensitive: "ctrl", "alt", "shift", "command" (Command on
// macOS, the Super/Windows key elsewhere), "return" and "enter" (both the main
// Enter key), letters, digits and the other names parse_hotkey_sequence knows
// ("tab", "space", "f5", ...). Failures (no display, a name without a key on
// the current keyboard) throw std::runtime_error with a message, before any key
// of the call has been pressed.
class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;
    // Presses the keys in the given order, then releases them in reverse order.
    virtual void send_chord(const QStringList &keys) = 0;
    // Presses and releases one key.
    virtual void press_key(const QString &key) = 0;
    // False where no keys can be sent into other programs (a Wayland desktop
    // that offers no way to): the text is left on the clipboard for the user.
    virtual bool pastes() const { return true; }
    // Types `text` as keystrokes into the focused window, character by
    // character, at a pace the receiving application keeps up with; a line
    // break is Return (Shift+Return when `shift_return`). Throws
    // std::runtime_error with a message when typing cannot go on (the window
    // went away, no way to type here); what was typed until then stays typed.
    virtual void type_text(const QString &text, bool shift_return);
};

// The system's sender. Creating it never fails; the connection to the window
// system is made at the first call, so a session without one reports it there.
std::unique_ptr<KeystrokeSender> system_keystroke_sender();

// For the platform senders.

// The modifier a key name stands for, whatever the platform calls it; no value
// for any other key.
enum class SenderModifier { Control, Alt, Shift, Command };
std::optional<SenderModifier> sender_modifier_for_name(const QString &name);

// The user may still hold the modifiers of the shortcut that started the
// dictation, and a held Alt would turn Ctrl+V into Ctrl+Alt+V: every sender
// waits for them, one second at most (see modifier_wait.h), and when the wait
// runs out notes here that the keys go out anyway.
void note_modifiers_still_held();

// The characters of `text` as a typing sender sends them: whole code points (a
// surrogate pair is one character), every line break ("\r\n", "\n", "\r") as
// one U'\n', tabs kept, and the other control characters left out: an Escape
// or a Backspace in a transcript would act on the receiving application
// instead of showing in it.
std::u32string characters_to_type(const QString &text);

// A sender over a Qt-free core: every key name is resolved to the system's key
// before anything is pressed (a bad name never leaves a modifier stuck down),
// then the core sends them all, answering false when it gave up waiting for
// held modifiers.
template <typename Key>
class ResolvingKeystrokeSender : public KeystrokeSender {
public:
    void send_chord(const QStringList &keys) final { send(keys); }
    void press_key(const QString &key) final { send({key}); }

protected:
    // Throws std::runtime_error for a name without a key here.
    virtual Key resolve(const QString &name) const = 0;
    virtual bool send_keys(const std::vector<Key> &keys) = 0;

private:
    void send(const QStringList &names) {
        if (names.isEmpty()) throw std::runtime_error("no keys to send");
        std::vector<Key> keys;
        for (const QString &name : names) keys.push_back(resolve(name));
        if (!send_keys(keys)) note_modifiers_still_held();
    }
};
