#pragma once

// Synthetic keystrokes on X11 through the XTEST extension, on a Display
// connection of the sender's own, so they reach the focused window exactly as
// typed keys would. Standard types only; the X headers stay inside.

#include <string>
#include <vector>

struct _XDisplay;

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

private:
    _XDisplay *display();

    _XDisplay *_display = nullptr;
};
