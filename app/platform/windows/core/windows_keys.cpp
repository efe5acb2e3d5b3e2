#include "app/platform/windows/core/windows_keys.h"

UINT virtual_key_for_keysym(Keysym keysym) {
    using namespace keysyms;
    if (keysym >= 'a' && keysym <= 'z') return UINT('A' + (keysym - 'a'));
    if (keysym >= '0' && keysym <= '9') return UINT(keysym);
    if (keysym >= F1 && keysym < F1 + 24) return UINT(VK_F1 + (keysym - F1));
    if (keysym >= KP_0 && keysym <= KP_0 + 9) return UINT(VK_NUMPAD0 + (keysym - KP_0));
    switch (keysym) {
    case SPACE: return VK_SPACE;
    case TAB: return VK_TAB;
    case RETURN: return VK_RETURN;
    case KP_ENTER: return VK_RETURN;
    case ESCAPE: return VK_ESCAPE;
    case BACKSPACE: return VK_BACK;
    case DEL: return VK_DELETE;
    case INSERT: return VK_INSERT;
    case HOME: return VK_HOME;
    case END: return VK_END;
    case PAGE_UP: return VK_PRIOR;
    case PAGE_DOWN: return VK_NEXT;
    case LEFT: return VK_LEFT;
    case RIGHT: return VK_RIGHT;
    case UP: return VK_UP;
    case DOWN: return VK_DOWN;
    case PRINT: return VK_SNAPSHOT;
    case PAUSE: return VK_PAUSE;
    case MENU: return VK_APPS;
    case SCROLL_LOCK: return VK_SCROLL;
    case NUM_LOCK: return VK_NUMLOCK;
    case CAPS_LOCK: return VK_CAPITAL;
    case KP_ADD: return VK_ADD;
    case KP_SUBTRACT: return VK_SUBTRACT;
    case KP_MULTIPLY: return VK_MULTIPLY;
    case KP_DIVIDE: return VK_DIVIDE;
    case KP_DECIMAL: return VK_DECIMAL;
    case SHIFT_L: return VK_SHIFT;
    case CONTROL_L: return VK_CONTROL;
    case ALT_L: return VK_MENU;
    case SUPER_L: return VK_LWIN;
    default: break;
    }
    // Punctuation and other characters: wherever the current layout puts them.
    wchar_t ch = 0;
    if ((keysym > 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym <= 0xff)) ch = wchar_t(keysym);
    else if ((keysym & 0xff000000u) == 0x01000000u && (keysym & 0x00ffffffu) <= 0xffff) ch = wchar_t(keysym & 0xffff);
    if (ch == 0) return 0;
    const SHORT scan = VkKeyScanW(ch);
    if (scan == -1) return 0;
    return UINT(scan & 0xff);
}

bool is_extended_virtual_key(UINT vk) {
    switch (vk) {
    case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_DIVIDE: case VK_NUMLOCK:
    case VK_SNAPSHOT: case VK_APPS: case VK_LWIN: case VK_RWIN:
        return true;
    default:
        return false;
    }
}
