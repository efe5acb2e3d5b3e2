#pragma once

// Keys and modifiers as plain data, without Qt or any system header, so the
// platform cores (built for Windows under Wine too) can share them.
//
// Keys are identified by X keysym numbers on every system: they are a stable,
// public numbering that covers every key the program names, Linux needs no
// translation at all, and the Windows and macOS layers map the few they support
// onto their own codes.

#include <cstdint>

using Keysym = std::uint32_t;

// Keysyms of the named keys that are not printable characters (X numbering).
namespace keysyms {
inline constexpr Keysym BACKSPACE = 0xff08;
inline constexpr Keysym TAB = 0xff09;
inline constexpr Keysym RETURN = 0xff0d;
inline constexpr Keysym PAUSE = 0xff13;
inline constexpr Keysym SCROLL_LOCK = 0xff14;
inline constexpr Keysym ESCAPE = 0xff1b;
inline constexpr Keysym HOME = 0xff50;
inline constexpr Keysym LEFT = 0xff51;
inline constexpr Keysym UP = 0xff52;
inline constexpr Keysym RIGHT = 0xff53;
inline constexpr Keysym DOWN = 0xff54;
inline constexpr Keysym PAGE_UP = 0xff55;
inline constexpr Keysym PAGE_DOWN = 0xff56;
inline constexpr Keysym END = 0xff57;
inline constexpr Keysym PRINT = 0xff61;
inline constexpr Keysym INSERT = 0xff63;
inline constexpr Keysym MENU = 0xff67;
inline constexpr Keysym NUM_LOCK = 0xff7f;
inline constexpr Keysym KP_ENTER = 0xff8d;
inline constexpr Keysym KP_MULTIPLY = 0xffaa;
inline constexpr Keysym KP_ADD = 0xffab;
inline constexpr Keysym KP_SUBTRACT = 0xffad;
inline constexpr Keysym KP_DECIMAL = 0xffae;
inline constexpr Keysym KP_DIVIDE = 0xffaf;
inline constexpr Keysym KP_0 = 0xffb0;  // KP_1 .. KP_9 follow
inline constexpr Keysym F1 = 0xffbe;    // F2 .. F35 follow
inline constexpr int F_KEY_COUNT = 35;
inline constexpr Keysym SHIFT_L = 0xffe1;
inline constexpr Keysym CONTROL_L = 0xffe3;
inline constexpr Keysym CAPS_LOCK = 0xffe5;
inline constexpr Keysym ALT_L = 0xffe9;
inline constexpr Keysym SUPER_L = 0xffeb;
inline constexpr Keysym DEL = 0xffff;
inline constexpr Keysym SPACE = 0x0020;
}  // namespace keysyms

// Modifier flags of one step, independent of any system's masks. "meta" is the
// Super/Windows key, as in Qt's key sequences on X11 and Windows (on macOS Qt
// calls Command "Ctrl" and Control "Meta"; the macOS layer maps accordingly).
enum HotkeyModifier : unsigned {
    HOTKEY_CTRL = 1u << 0,
    HOTKEY_ALT = 1u << 1,
    HOTKEY_SHIFT = 1u << 2,
    HOTKEY_META = 1u << 3,
};

struct HotkeyStep {
    Keysym keysym = 0;
    unsigned modifiers = 0;  // HotkeyModifier flags
    bool operator==(const HotkeyStep &other) const = default;
};
