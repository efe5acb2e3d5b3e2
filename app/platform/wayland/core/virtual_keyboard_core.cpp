#include "app/platform/wayland/core/virtual_keyboard_core.h"

#include "app/platform/linux/core/typing_keysym.h"
#include "app/platform/wayland/core/keymap_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "app/platform/wayland/core/wayland_protocols.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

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
    _keyboard = wl_proxy_marshal_flags(_manager, wayland_opcodes::CREATE_VIRTUAL_KEYBOARD,
                                       &zwp_virtual_keyboard_v1_interface, 1, 0, connection.seat(), nullptr);
    // The device is made once and kept: keys sent to a device whose keymap has
    // not yet taken hold are lost.
    _upload(_keymap->text());
}

void WaylandVirtualKeyboard::_upload(const std::string &keymap_text) {
    const size_t size = keymap_text.size() + 1;
    const int fd = memfd_create("sonavel-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, keymap_text.c_str(), size) != ssize_t(size)) {
        if (fd >= 0) close(fd);
        throw WaylandError("cannot hand the keymap over");
    }
    // libwayland sends a copy of the descriptor.
    wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_KEYMAP, nullptr, 1, 0, KEYMAP_FORMAT_XKB_V1, fd,
                           uint32_t(size));
    close(fd);
    _connection.roundtrip();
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

void WaylandVirtualKeyboard::_key(uint32_t code, bool pressed, xkb_state *state) {
    wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_KEY, nullptr, 1, 0, now_ms(), code,
                           pressed ? KEY_PRESSED : KEY_RELEASED);
    const xkb_state_component changed =
        xkb_state_update_key(state, code + XKB_EVDEV_OFFSET, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE)) {
        wl_proxy_marshal_flags(_keyboard, wayland_opcodes::KEYBOARD_MODIFIERS, nullptr, 1, 0,
                               xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                               xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                               xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                               xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    }
}

void WaylandVirtualKeyboard::send(const std::vector<uint32_t> &codes) {
    for (uint32_t code : codes) _key(code, true, _state);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) _key(*it, false, _state);
    _connection.roundtrip();
}

namespace {

// The state of a keymap of our own, for the modifiers its keys set.
class TypingState {
public:
    explicit TypingState(const std::string &text) {
        _context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        _keymap = _context ? xkb_keymap_new_from_string(_context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)
                           : nullptr;
        _state = _keymap ? xkb_state_new(_keymap) : nullptr;
        if (!_state) {
            xkb_keymap_unref(_keymap);
            xkb_context_unref(_context);
            throw WaylandError("cannot build a keymap for the text");
        }
    }
    ~TypingState() {
        xkb_state_unref(_state);
        xkb_keymap_unref(_keymap);
        xkb_context_unref(_context);
    }
    TypingState(const TypingState &) = delete;
    TypingState &operator=(const TypingState &) = delete;
    xkb_state *get() const { return _state; }

private:
    xkb_context *_context = nullptr;
    xkb_keymap *_keymap = nullptr;
    xkb_state *_state = nullptr;
};

}  // namespace

void WaylandVirtualKeyboard::type(const std::u32string &text, bool shift_return,
                                  std::chrono::microseconds per_character) {
    // The user's keymap comes back whatever ends the typing: the paste keys
    // and the user's own shortcuts are found in it.
    struct RestoreKeymap {
        WaylandVirtualKeyboard &keyboard;
        bool typed = false;
        ~RestoreKeymap() {
            if (!typed) return;
            try {
                keyboard._upload(keyboard._keymap->text());
            } catch (const WaylandError &) {
                // The compositor is gone, and the device with it.
            }
        }
    } restore{*this};

    size_t start = 0;
    while (start < text.size()) {
        // The next part: as many characters as a keymap has keys for.
        std::vector<uint32_t> keysyms;
        std::map<uint32_t, uint32_t> code_of;
        size_t end = start;
        for (; end < text.size(); ++end) {
            const uint32_t keysym = typing_keysym(text[end]);
            if (code_of.count(keysym)) continue;
            if (keysyms.size() == TYPING_KEYS_PER_KEYMAP) break;
            code_of.emplace(keysym, TYPING_FIRST_CODE + uint32_t(keysyms.size()));
            keysyms.push_back(keysym);
        }
        const std::string keymap_text = typing_keymap_text(keysyms);
        TypingState state(keymap_text);
        restore.typed = true;
        _upload(keymap_text);
        for (size_t i = start; i < end; ++i) {
            const bool shift = text[i] == U'\n' && shift_return;
            const uint32_t code = code_of.at(typing_keysym(text[i]));
            if (shift) _key(TYPING_SHIFT_CODE, true, state.get());
            _key(code, true, state.get());
            _key(code, false, state.get());
            if (shift) _key(TYPING_SHIFT_CODE, false, state.get());
            _connection.roundtrip();
            if (per_character.count() > 0) std::this_thread::sleep_for(per_character);
        }
        start = end;
    }
}
