#pragma once

// The user's keyboard layout as xkbcommon reads it, for finding the key that
// gives a symbol: the keymap the compositor hands to every keyboard of the
// seat, or, when the seat has no keyboard yet, the one the XKB_DEFAULT_*
// variables name (as the compositor itself would take for a new keyboard).

#include <cstdint>
#include <string>
#include <vector>

class WaylandConnection;
struct xkb_context;
struct xkb_keymap;

class XkbKeymap {
public:
    // Throws WaylandError when no keymap can be had.
    explicit XkbKeymap(WaylandConnection &connection);
    ~XkbKeymap();
    XkbKeymap(const XkbKeymap &) = delete;
    XkbKeymap &operator=(const XkbKeymap &) = delete;

    // The evdev code of the key that gives `keysym` without any modifier in
    // the first layout. Throws WaylandError when no key does.
    uint32_t key_code(uint32_t keysym) const;
    // The whole keymap as text, as a keyboard device announces it.
    std::string text() const;
    // "the seat's keyboard" or "the XKB defaults".
    const std::string &origin() const { return _origin; }
    xkb_keymap *keymap() const { return _keymap; }

private:
    xkb_context *_context = nullptr;
    xkb_keymap *_keymap = nullptr;
    std::string _origin;
};

// xkbcommon numbers keys as X11 does: the evdev code plus 8.
inline constexpr uint32_t XKB_EVDEV_OFFSET = 8;

// A keymap for typing: Shift on the first key (evdev code 1), then one key per
// keysym of `keysyms`, in order, giving it on every level (evdev codes 2, 3,
// ...), so a held Shift changes none of them. Throws WaylandError when
// xkbcommon cannot build it.
std::string typing_keymap_text(const std::vector<uint32_t> &keysyms);
inline constexpr uint32_t TYPING_SHIFT_CODE = 1;
inline constexpr uint32_t TYPING_FIRST_CODE = 2;
// Programs through XWayland know key codes up to 255 only (247 evdev codes).
inline constexpr size_t TYPING_KEYS_PER_KEYMAP = 240;
