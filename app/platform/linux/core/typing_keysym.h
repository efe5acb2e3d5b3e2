#pragma once

// The keysym a typed character goes out as, shared by the X11 and the
// Wayland typing (X11 and xkbcommon number keysyms alike).

#include <cstdint>

#include <xkbcommon/xkbcommon.h>

// The named key for a line break and a tab; the legacy keysym where there is
// one (keymaps carry "eacute" and "EuroSign", not U+00E9 and U+20AC); else
// the Unicode keysym, 0x1000000 plus the code point.
inline uint32_t typing_keysym(char32_t c) {
    if (c == U'\n') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(uint32_t(c));
}

inline uint32_t unicode_keysym(char32_t c) { return 0x1000000 + uint32_t(c); }
