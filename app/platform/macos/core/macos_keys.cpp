#include "app/platform/macos/core/macos_keys.h"

#include <Carbon/Carbon.h>

#include <map>

std::optional<unsigned short> mac_key_code_for_keysym(Keysym keysym) {
    using namespace keysyms;
    static const std::map<Keysym, unsigned short> table = {
        {'a', kVK_ANSI_A}, {'b', kVK_ANSI_B}, {'c', kVK_ANSI_C}, {'d', kVK_ANSI_D}, {'e', kVK_ANSI_E},
        {'f', kVK_ANSI_F}, {'g', kVK_ANSI_G}, {'h', kVK_ANSI_H}, {'i', kVK_ANSI_I}, {'j', kVK_ANSI_J},
        {'k', kVK_ANSI_K}, {'l', kVK_ANSI_L}, {'m', kVK_ANSI_M}, {'n', kVK_ANSI_N}, {'o', kVK_ANSI_O},
        {'p', kVK_ANSI_P}, {'q', kVK_ANSI_Q}, {'r', kVK_ANSI_R}, {'s', kVK_ANSI_S}, {'t', kVK_ANSI_T},
        {'u', kVK_ANSI_U}, {'v', kVK_ANSI_V}, {'w', kVK_ANSI_W}, {'x', kVK_ANSI_X}, {'y', kVK_ANSI_Y},
        {'z', kVK_ANSI_Z},
        {'0', kVK_ANSI_0}, {'1', kVK_ANSI_1}, {'2', kVK_ANSI_2}, {'3', kVK_ANSI_3}, {'4', kVK_ANSI_4},
        {'5', kVK_ANSI_5}, {'6', kVK_ANSI_6}, {'7', kVK_ANSI_7}, {'8', kVK_ANSI_8}, {'9', kVK_ANSI_9},
        {'-', kVK_ANSI_Minus}, {'=', kVK_ANSI_Equal}, {'[', kVK_ANSI_LeftBracket},
        {']', kVK_ANSI_RightBracket}, {';', kVK_ANSI_Semicolon}, {'\'', kVK_ANSI_Quote},
        {'\\', kVK_ANSI_Backslash}, {',', kVK_ANSI_Comma}, {'.', kVK_ANSI_Period}, {'/', kVK_ANSI_Slash},
        {'`', kVK_ANSI_Grave},
        {SPACE, kVK_Space}, {TAB, kVK_Tab}, {RETURN, kVK_Return}, {KP_ENTER, kVK_ANSI_KeypadEnter},
        {ESCAPE, kVK_Escape}, {BACKSPACE, kVK_Delete}, {DEL, kVK_ForwardDelete}, {HOME, kVK_Home},
        {END, kVK_End}, {PAGE_UP, kVK_PageUp}, {PAGE_DOWN, kVK_PageDown}, {LEFT, kVK_LeftArrow},
        {RIGHT, kVK_RightArrow}, {UP, kVK_UpArrow}, {DOWN, kVK_DownArrow}, {CAPS_LOCK, kVK_CapsLock},
        {F1, kVK_F1}, {F1 + 1, kVK_F2}, {F1 + 2, kVK_F3}, {F1 + 3, kVK_F4}, {F1 + 4, kVK_F5},
        {F1 + 5, kVK_F6}, {F1 + 6, kVK_F7}, {F1 + 7, kVK_F8}, {F1 + 8, kVK_F9}, {F1 + 9, kVK_F10},
        {F1 + 10, kVK_F11}, {F1 + 11, kVK_F12}, {F1 + 12, kVK_F13}, {F1 + 13, kVK_F14},
        {F1 + 14, kVK_F15}, {F1 + 15, kVK_F16}, {F1 + 16, kVK_F17}, {F1 + 17, kVK_F18},
        {F1 + 18, kVK_F19}, {F1 + 19, kVK_F20},
        {KP_0, kVK_ANSI_Keypad0}, {KP_0 + 1, kVK_ANSI_Keypad1}, {KP_0 + 2, kVK_ANSI_Keypad2},
        {KP_0 + 3, kVK_ANSI_Keypad3}, {KP_0 + 4, kVK_ANSI_Keypad4}, {KP_0 + 5, kVK_ANSI_Keypad5},
        {KP_0 + 6, kVK_ANSI_Keypad6}, {KP_0 + 7, kVK_ANSI_Keypad7}, {KP_0 + 8, kVK_ANSI_Keypad8},
        {KP_0 + 9, kVK_ANSI_Keypad9}, {KP_ADD, kVK_ANSI_KeypadPlus}, {KP_SUBTRACT, kVK_ANSI_KeypadMinus},
        {KP_MULTIPLY, kVK_ANSI_KeypadMultiply}, {KP_DIVIDE, kVK_ANSI_KeypadDivide},
        {KP_DECIMAL, kVK_ANSI_KeypadDecimal},
        {SHIFT_L, kVK_Shift}, {CONTROL_L, kVK_Control}, {ALT_L, kVK_Option}, {SUPER_L, kVK_Command},
    };
    const auto it = table.find(keysym);
    if (it == table.end()) return std::nullopt;
    return it->second;
}
