#pragma once

// Synthetic keys on wlroots compositors (sway, labwc, wayfire, Hyprland)
// through zwp_virtual_keyboard_v1. The device carries a keymap of its own,
// which the seat then uses for every program: it is the user's full keymap
// (the seat's own when it has a keyboard, else the one the XKB defaults name),
// so nothing else changes for the user. A key event does not move the
// modifier state by itself: the state that the keymap gives after each key is
// sent with it, or Ctrl+V would arrive as a plain "v".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WaylandConnection;
struct wl_proxy;
class XkbKeymap;
struct xkb_state;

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

    // Where the keymap came from: "the seat's keyboard" or "the XKB defaults".
    const std::string &keymap_origin() const;

private:
    void _key(uint32_t code, bool pressed);

    WaylandConnection &_connection;
    wl_proxy *_manager = nullptr;
    wl_proxy *_keyboard = nullptr;
    std::unique_ptr<XkbKeymap> _keymap;
    xkb_state *_state = nullptr;
};
