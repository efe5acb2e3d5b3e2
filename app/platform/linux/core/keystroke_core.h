#pragma once

// Synthetic keystrokes on X11 through the XTEST extension, on a Display
// connection of the sender's own, so they reach the focused window exactly as
// typed keys would. Standard types only; the X headers stay inside.

#include <chrono>
#include <string>
#include <vector>

struct _XDisplay;

// How fast text is typed. An X client translates a key code with the keyboard
// mapping it holds when it reads the key, so a spare key code bound to a new
// character must not change again before the client has read the mapping of
// the previous one; and some clients drop keys that come in too fast.
struct X11TypingPace {
    // After each character, once the server has it.
    std::chrono::microseconds per_character;
    // After binding spare key codes, before their keys go out.
    std::chrono::microseconds after_remap;
    // Before a binding is changed again or taken back: a client reads the
    // mapping when it comes to the notice of a change, which may be well
    // after the keys went out, and would then find the code empty.
    std::chrono::microseconds before_rebind;
};

// Measured on Xvfb with a Qt text field and xterm as receivers (see the
// typing test's output, about 800 to 2500 characters per second on a busy
// machine): with the server synchronised after every key, both took 2,000
// characters whole with no pause per character. Binding a spare code for each
// character with a 20 ms pause lost the last characters in the Qt field,
// which had not yet read the mapping when it changed again; the codes are
// now bound a part of the text at a time and changed again only after the
// longer pause below, a margin chosen, not measured to its edge.
inline constexpr X11TypingPace X11_TYPING_PACE{std::chrono::microseconds(0), std::chrono::milliseconds(10),
                                                std::chrono::milliseconds(200)};

class X11Keystrokes {
public:
    X11Keystrokes() = default;
    ~X11Keystrokes();
    X11Keystrokes(const X11Keystrokes &) = delete;
    X11Keystrokes &operator=(const X11Keystrokes &) = delete;

    // The key code of `keysym` in the current keyboard mapping; `name` names
    // the key in messages. The display is opened at the first call. Throws
    // std::runtime_error without a display, without XTEST, or for a keysym
    // that no key carries.
    unsigned char key_code(const std::string &name, unsigned long keysym);

    // The key codes that carry a modifier in the current mapping, and whether
    // any of them is held down right now.
    std::vector<unsigned char> modifier_key_codes();
    bool any_held(const std::vector<unsigned char> &codes);

    // Presses `codes` in order and releases them in reverse order, and returns
    // once the server has them. `description` names the keys in messages.
    // Throws std::runtime_error when the server refuses them.
    void send(const std::vector<unsigned char> &codes, const std::string &description);

    // Types `text` (code points; U'\n' is Return, Shift+Return with
    // `shift_return`) into the window that has the keyboard now. A character
    // of the keymap goes out as its key, with Shift where its level needs it;
    // any other is bound for the call to a spare key code (one without
    // keysyms), which gets its empty mapping back before this returns, also
    // on failure. Throws std::runtime_error when the window closes or the
    // keyboard moves to another window on the way (what was typed stays), and
    // when no key can be found or bound for a character.
    void type(const std::u32string &text, bool shift_return, const X11TypingPace &pace = X11_TYPING_PACE);

private:
    _XDisplay *display();

    _XDisplay *_display = nullptr;
};
