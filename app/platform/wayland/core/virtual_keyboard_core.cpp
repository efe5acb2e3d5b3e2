#include "app/platform/wayland/core/virtual_keyboard_core.h"

#include "app/platform/wayland/core/keymap_core.h"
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

uint32_t now_ms() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

WaylandVirtualKeyboard::WaylandVirtualKeyboard(WaylandConnection &connection) : _connection(connection) {
    _manager = connection.bind_virtual_keyboard_manager();
    if (!_manager) throw WaylandError("the compositor offers no virtual keyboard");
    _keymap = std::make_unique<XkbKeymap>(connection);
    _state = xkb_state_new(_keymap->keymap());
    if (!_state) throw WaylandError("cannot build a keymap");
    const std::string keymap_text = _keymap->text();
    const size_t size = keymap_text.size() + 1;
    const int fd = memfd_create("sonavel-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, keymap_text.c_str(), size) != ssize_t(size)) {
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
}

uint32_t WaylandVirtualKeyboard::key_code(uint32_t keysym) const { return _keymap->key_code(keysym); }

const std::string &WaylandVirtualKeyboard::keymap_origin() const { return _keymap->origin(); }

void WaylandVirtualKeyboard::_key(uint32_t code, bool pressed) {
    wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_KEY, nullptr, 1, 0, now_ms(), code,
                           pressed ? KEY_PRESSED : KEY_RELEASED);
    const xkb_state_component changed =
        xkb_state_update_key(_state, code + XKB_EVDEV_OFFSET, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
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
