#include "app/platform/wayland/core/keymap_core.h"

#include "app/platform/wayland/core/wayland_connection.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t KEYMAP_FORMAT_XKB_V1 = 1;  // wl_keyboard.keymap_format.xkb_v1

// The compositor sends the keymap to every wl_keyboard as soon as it is made.
void on_keymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    auto *text = static_cast<std::string *>(data);
    if (format == KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            text->assign(static_cast<const char *>(mapped), strnlen(static_cast<const char *>(mapped), size));
            munmap(mapped, size);
        }
    }
    close(fd);
}
void on_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat_info(void *, wl_keyboard *, int32_t, int32_t) {}
const wl_keyboard_listener KEYBOARD_LISTENER = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

std::string seat_keymap(WaylandConnection &connection) {
    if (!connection.seat_has_keyboard()) return {};
    std::string text;
    wl_keyboard *keyboard = wl_seat_get_keyboard(connection.seat());
    wl_keyboard_add_listener(keyboard, &KEYBOARD_LISTENER, &text);
    connection.roundtrip();
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy *>(keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(keyboard);
    } else {
        wl_keyboard_destroy(keyboard);
    }
    return text;
}

}  // namespace

XkbKeymap::XkbKeymap(WaylandConnection &connection) {
    _context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!_context) throw WaylandError("cannot start xkbcommon");
    const std::string text = seat_keymap(connection);
    if (!text.empty()) {
        _keymap = xkb_keymap_new_from_string(_context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
        _origin = "the seat's keyboard";
    }
    if (!_keymap) {
        _keymap = xkb_keymap_new_from_names(_context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        _origin = "the XKB defaults";
    }
    if (!_keymap) {
        xkb_context_unref(_context);
        throw WaylandError("cannot build a keymap");
    }
}

XkbKeymap::~XkbKeymap() {
    xkb_keymap_unref(_keymap);
    xkb_context_unref(_context);
}

uint32_t XkbKeymap::key_code(uint32_t keysym) const {
    const xkb_keycode_t last = xkb_keymap_max_keycode(_keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(_keymap); code <= last; ++code) {
        const xkb_keysym_t *symbols = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(_keymap, code, 0, 0, &symbols);
        for (int i = 0; i < count; ++i) {
            if (symbols[i] == keysym && code >= XKB_EVDEV_OFFSET) return code - XKB_EVDEV_OFFSET;
        }
    }
    char name[64] = "";
    xkb_keysym_get_name(keysym, name, sizeof name);
    throw WaylandError(std::string("no key gives ") + name + " in the keyboard layout");
}

std::string XkbKeymap::text() const {
    char *text = xkb_keymap_get_as_string(_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) throw WaylandError("cannot write the keymap out");
    std::string result(text);
    free(text);
    return result;
}

std::string typing_keymap_text(const std::vector<uint32_t> &keysyms) {
    if (keysyms.size() > TYPING_KEYS_PER_KEYMAP) throw WaylandError("too many keys for one keymap");
    std::string codes = "<SHFT> = " + std::to_string(TYPING_SHIFT_CODE + XKB_EVDEV_OFFSET) + ";\n";
    std::string symbols = "key <SHFT> { [ Shift_L ] };\nmodifier_map Shift { <SHFT> };\n";
    for (size_t i = 0; i < keysyms.size(); ++i) {
        char name[64] = "";
        if (xkb_keysym_get_name(keysyms[i], name, sizeof name) <= 0) throw WaylandError("a keysym without a name");
        const std::string key = "<T" + std::to_string(i) + ">";
        codes += key + " = " + std::to_string(TYPING_FIRST_CODE + i + XKB_EVDEV_OFFSET) + ";\n";
        symbols += "key " + key + " { [ " + name + " ] };\n";
    }
    const std::string source = "xkb_keymap {\n"
                               "xkb_keycodes \"sonavel-typing\" { minimum = 8; maximum = 255;\n" + codes + "};\n"
                               "xkb_types \"sonavel-typing\" { include \"complete\" };\n"
                               "xkb_compatibility \"sonavel-typing\" { include \"complete\" };\n"
                               "xkb_symbols \"sonavel-typing\" {\n" + symbols + "};\n"
                               "};\n";
    // Compiled here first: the compositor gets the keymap whole, as xkbcommon
    // writes it, and a keymap it could not read would leave the keyboard dead.
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) throw WaylandError("cannot start xkbcommon");
    xkb_keymap *keymap = xkb_keymap_new_from_string(context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::string result = text ? text : "";
    free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    if (result.empty()) throw WaylandError("cannot build a keymap for the text");
    return result;
}
