#pragma once

// Synthetic keys on wlroots compositors (sway, labwc, wayfire, Hyprland)
// through zwp_virtual_keyboard_v1. The device carries a keymap of its own,
// which the seat then uses for every program: it is the user's full keymap
// (the seat's own when it has a keyboard, else the one the XKB defaults name),
// so nothing else changes for the user. A key event does not move the
// modifier state by itself: the state that the keymap gives after each key is
// sent with it, or Ctrl+V would arrive as a plain "v".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WaylandConnection;
struct wl_proxy;
class XkbKeymap;
struct xkb_keymap;
struct xkb_state;

// Between two typed characters, after the compositor has the keys: it hands
// them on to the focused program at once, and a program that reads slower
// than they come would see its connection's buffer overflow (the compositor
// then drops the program). With a roundtrip and this pause after each
// character, a Qt text window on headless sway took 2,000 characters whole at
// about 700 per second (the Wayland test prints the rate); shorter pauses were
// not tried.
inline constexpr std::chrono::microseconds WAYLAND_TYPING_PACE{1000};

class WaylandVirtualKeyboard {
public:
    // Creates the device and gives it the keymap. Throws WaylandError when the
    // compositor offers no virtual keyboard or refuses it.
    explicit WaylandVirtualKeyboard(WaylandConnection &connection);
    ~WaylandVirtualKeyboard();
    WaylandVirtualKeyboard(const WaylandVirtualKeyboard &) = delete;
    WaylandVirtualKeyboard &operator=(const WaylandVirtualKeyboard &) = delete;

    // The evdev code of the key that gives `keysym` without any modifier in the
    // first layout of the keymap. Throws WaylandError when no key does.
    uint32_t key_code(uint32_t keysym) const;
    // Presses `codes` in order and releases them in reverse order, each with
    // the modifier state it leaves, and returns once the compositor has them.
    void send(const std::vector<uint32_t> &codes);

    // Types `text` (code points; U'\n' is Return, Shift+Return with
    // `shift_return`) into the focused program. The device gets a keymap of
    // the text's own characters, one key each (in parts of a couple of
    // hundred different characters, as programs through XWayland know no
    // more keys than that), and the user's keymap back at the end, also on
    // failure. Throws WaylandError when the compositor goes away.
    void type(const std::u32string &text, bool shift_return,
              std::chrono::microseconds per_character = WAYLAND_TYPING_PACE);

    // Where the keymap came from: "the seat's keyboard" or "the XKB defaults".
    const std::string &keymap_origin() const;

private:
    void _key(uint32_t code, bool pressed, xkb_state *state);
    void _upload(const std::string &keymap_text);

    WaylandConnection &_connection;
    wl_proxy *_manager = nullptr;
    wl_proxy *_keyboard = nullptr;
    std::unique_ptr<XkbKeymap> _keymap;
    xkb_state *_state = nullptr;
};
