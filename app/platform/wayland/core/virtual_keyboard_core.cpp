#include "app/platform/wayland/core/virtual_keyboard_core.h"

#include "app/platform/wayland/core/wayland_connection.h"
#include "app/platform/wayland/core/wayland_protocols.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t KEYMAP_FORMAT_XKB_V1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr uint32_t KEY_RELEASED = 0;
constexpr uint32_t KEY_PRESSED = 1;
// xkbcommon numbers keys as X11 does: the evdev code plus 8.
constexpr uint32_t EVDEV_OFFSET = 8;

uint32_t now_ms() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The keymap the seat's keyboard has now: the compositor sends it to every
// wl_keyboard as soon as it is made.
struct SeatKeymap {
    std::string text;
};

void on_keymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    auto *keymap = static_cast<SeatKeymap *>(data);
    if (format == KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            keymap->text.assign(static_cast<const char *>(mapped), strnlen(static_cast<const char *>(mapped), size));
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
    SeatKeymap keymap;
    wl_keyboard *keyboard = wl_seat_get_keyboard(connection.seat());
    wl_keyboard_add_listener(keyboard, &KEYBOARD_LISTENER, &keymap);
    connection.roundtrip();
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy *>(keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(keyboard);
    } else {
        wl_keyboard_destroy(keyboard);
    }
    return keymap.text;
}

}  // namespace

WaylandVirtualKeyboard::WaylandVirtualKeyboard(WaylandConnection &connection) : _connection(connection) {
    _manager = connection.bind_virtual_keyboard_manager();
    if (!_manager) throw WaylandError("the compositor offers no virtual keyboard");
    _context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!_context) throw WaylandError("cannot start xkbcommon");

    std::string text = seat_keymap(connection);
    if (!text.empty()) {
        _keymap = xkb_keymap_new_from_string(_context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
        _keymap_origin = "the seat's keyboard";
    }
    if (!_keymap) {
        // No keyboard on the seat yet: the layout the XKB_DEFAULT_* variables
        // name, as the compositor itself would take for a new keyboard.
        _keymap = xkb_keymap_new_from_names(_context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        _keymap_origin = "the XKB defaults";
    }
    if (!_keymap) throw WaylandError("cannot build a keymap");
    _state = xkb_state_new(_keymap);
    char *keymap_text = xkb_keymap_get_as_string(_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!_state || !keymap_text) throw WaylandError("cannot build a keymap");
    const size_t size = strlen(keymap_text) + 1;
    const int fd = memfd_create("sonavel-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, keymap_text, size) == ssize_t(size);
    free(keymap_text);
    if (!written) {
        if (fd >= 0) close(fd);
        throw WaylandError("cannot hand the keymap over");
    }

    _keyboard = wl_proxy_marshal_flags(_manager, wayland_opcodes::CREATE_VIRTUAL_KEYBOARD,
                                       &zwp_virtual_keyboard_v1_interface, 1, 0, connection.seat(), nullptr);
    // libwayland sends a copy of the descriptor.
    wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_KEYMAP, nullptr, 1, 0, KEYMAP_FORMAT_XKB_V1, fd,
                           uint32_t(size));
    close(fd);
    // The device is made once and kept: keys sent to a device whose keymap has
    // not yet taken hold are lost.
    connection.roundtrip();
}

WaylandVirtualKeyboard::~WaylandVirtualKeyboard() {
    if (_keyboard) {
        wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    }
    if (_manager) wl_proxy_destroy(_manager);
    try {
        _connection.flush();
    } catch (const WaylandError &) {
        // The compositor is gone; nothing left to release there.
    }
    if (_state) xkb_state_unref(_state);
    if (_keymap) xkb_keymap_unref(_keymap);
    if (_context) xkb_context_unref(_context);
}

uint32_t WaylandVirtualKeyboard::key_code(uint32_t keysym) const {
    const xkb_keycode_t last = xkb_keymap_max_keycode(_keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(_keymap); code <= last; ++code) {
        const xkb_keysym_t *symbols = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(_keymap, code, 0, 0, &symbols);
        for (int i = 0; i < count; ++i) {
            if (symbols[i] == keysym && code >= EVDEV_OFFSET) return code - EVDEV_OFFSET;
        }
    }
    char name[64] = "";
    xkb_keysym_get_name(keysym, name, sizeof name);
    throw WaylandError(std::string("no key gives ") + name + " in the keyboard layout");
}

bool WaylandVirtualKeyboard::is_modifier(uint32_t code) const {
    xkb_state *probe = xkb_state_new(_keymap);
    if (!probe) return false;
    const xkb_state_component changed = xkb_state_update_key(probe, code + EVDEV_OFFSET, XKB_KEY_DOWN);
    xkb_state_unref(probe);
    return changed & XKB_STATE_MODS_DEPRESSED;
}

void WaylandVirtualKeyboard::_key(uint32_t code, bool pressed) {
    wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_KEY, nullptr, 1, 0, now_ms(), code,
                           pressed ? KEY_PRESSED : KEY_RELEASED);
    const xkb_state_component changed =
        xkb_state_update_key(_state, code + EVDEV_OFFSET, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE)) {
        wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_MODIFIERS, nullptr, 1, 0,
                               xkb_state_serialize_mods(_state, XKB_STATE_MODS_DEPRESSED),
                               xkb_state_serialize_mods(_state, XKB_STATE_MODS_LATCHED),
                               xkb_state_serialize_mods(_state, XKB_STATE_MODS_LOCKED),
                               xkb_state_serialize_layout(_state, XKB_STATE_LAYOUT_EFFECTIVE));
    }
}

void WaylandVirtualKeyboard::send(const std::vector<uint32_t> &codes) {
    for (uint32_t code : codes) _key(code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) _key(*it, false);
    _connection.roundtrip();
}
