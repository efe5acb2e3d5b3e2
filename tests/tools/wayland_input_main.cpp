// A person's keyboard and mouse on a Wayland compositor, for the Wayland tests:
// on wlroots compositors keys through the program's own virtual keyboard core,
// clicks through zwlr_virtual_pointer_v1; on KWin, which keeps virtual
// keyboards to its input methods, keys through its own fake-input protocol
// (org_kde_kwin_fake_input, which KWin offers only to programs its desktop
// files name: the KDE test names this one). Either way they go through the
// compositor as real input does (it decides who gets them, and runs its
// global shortcuts on them).
//
// Usage: wayland_input keys KEY...     KEY: an XKB keysym name, or names joined
//                                      by "+" (ctrl+a), pressed in order
//        wayland_input type TEXT       lower-case letters, digits and spaces
//        wayland_input hold KEY        KEY pressed ("pressed MS-SINCE-EPOCH" printed), held until a
//                                      line or the end comes on standard input,
//                                      then released (KWin)
//        wayland_input click X Y       a left click at X, Y of the output (wlroots)
//        wayland_input move X Y        the pointer to X, Y (wlroots)
// WAYLAND_DISPLAY names the compositor. Exit status 0 when the compositor took
// every event.
#include "app/platform/wayland/core/keymap_core.h"
#include "app/platform/wayland/core/virtual_keyboard_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "support/key_chords.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// zwlr_virtual_pointer_unstable_v1, from its published description.
const struct wl_interface *NO_TYPES[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
extern "C" const struct wl_interface zwlr_virtual_pointer_v1_interface;
const struct wl_interface *CREATE_POINTER_TYPES[] = {&wl_seat_interface, &zwlr_virtual_pointer_v1_interface};
const struct wl_interface *CREATE_POINTER_WITH_OUTPUT_TYPES[] = {&wl_seat_interface, &wl_output_interface,
                                                                 &zwlr_virtual_pointer_v1_interface};
const struct wl_message POINTER_MANAGER_REQUESTS[] = {
    {"create_virtual_pointer", "?on", CREATE_POINTER_TYPES},
    {"destroy", "", NO_TYPES},
    {"create_virtual_pointer_with_output", "2?o?on", CREATE_POINTER_WITH_OUTPUT_TYPES},
};
const struct wl_message POINTER_REQUESTS[] = {
    {"motion", "uff", NO_TYPES},          {"motion_absolute", "uuuuu", NO_TYPES}, {"button", "uuu", NO_TYPES},
    {"axis", "uuf", NO_TYPES},            {"frame", "", NO_TYPES},                {"axis_source", "u", NO_TYPES},
    {"axis_stop", "uu", NO_TYPES},        {"axis_discrete", "uufi", NO_TYPES},    {"destroy", "", NO_TYPES},
};
const struct wl_interface POINTER_MANAGER_INTERFACE = {"zwlr_virtual_pointer_manager_v1", 1, 3,
                                                      POINTER_MANAGER_REQUESTS, 0, nullptr};
constexpr uint32_t MOTION_ABSOLUTE = 1, BUTTON = 2, FRAME = 4, POINTER_DESTROY = 8, POINTER_MANAGER_DESTROY = 1;

// org_kde_kwin_fake_input, from its published description (KDE's
// plasma-wayland-protocols), up to version 4, which brought keyboard_key
// (evdev codes; KWin applies its own keymap and modifier state).
const struct wl_message FAKE_INPUT_REQUESTS[] = {
    {"authenticate", "ss", NO_TYPES},       {"pointer_motion", "ff", NO_TYPES},
    {"button", "uu", NO_TYPES},             {"axis", "uf", NO_TYPES},
    {"touch_down", "2uff", NO_TYPES},       {"touch_motion", "2uff", NO_TYPES},
    {"touch_up", "2u", NO_TYPES},           {"touch_cancel", "2", NO_TYPES},
    {"touch_frame", "2", NO_TYPES},         {"pointer_motion_absolute", "3ff", NO_TYPES},
    {"keyboard_key", "4uu", NO_TYPES},
};
const struct wl_interface FAKE_INPUT_INTERFACE = {"org_kde_kwin_fake_input", 4, 11, FAKE_INPUT_REQUESTS, 0, nullptr};
constexpr uint32_t FAKE_AUTHENTICATE = 0, FAKE_KEYBOARD_KEY = 10;
constexpr uint32_t FAKE_KEYBOARD_VERSION = 4;
constexpr uint32_t BTN_LEFT = 0x110;
// The test session's one output.
constexpr uint32_t OUTPUT_WIDTH = 1280, OUTPUT_HEIGHT = 800;

uint32_t now_ms() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

struct Globals {
    uint32_t pointer_manager = 0;
    uint32_t fake_input = 0;
    uint32_t fake_input_version = 0;
};

void on_global(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version) {
    auto *globals = static_cast<Globals *>(data);
    if (std::strcmp(interface, POINTER_MANAGER_INTERFACE.name) == 0) globals->pointer_manager = name;
    if (std::strcmp(interface, FAKE_INPUT_INTERFACE.name) == 0) {
        globals->fake_input = name;
        globals->fake_input_version = version;
    }
}
void on_global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

// The compositor's globals that this tool uses, learnt through a registry
// of its own, which goes with it.
struct Registry {
    explicit Registry(WaylandConnection &connection) : registry(wl_display_get_registry(connection.display())) {
        wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
        connection.roundtrip();
    }
    ~Registry() { wl_registry_destroy(registry); }
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    wl_registry *registry;
    Globals globals;
};

int pointer(WaylandConnection &connection, const std::string &verb, uint32_t x, uint32_t y) {
    const Registry found(connection);
    const Globals &globals = found.globals;
    wl_registry *registry = found.registry;
    if (!globals.pointer_manager) {
        std::fprintf(stderr, "wayland_input: the compositor offers no virtual pointer\n");
        return 1;
    }
    auto *manager = static_cast<wl_proxy *>(wl_registry_bind(registry, globals.pointer_manager, &POINTER_MANAGER_INTERFACE, 1));
    wl_proxy *device = wl_proxy_marshal_flags(manager, 0, &zwlr_virtual_pointer_v1_interface, 1, 0, connection.seat(),
                                              nullptr);
    wl_proxy_marshal_flags(device, MOTION_ABSOLUTE, nullptr, 1, 0, now_ms(), x, y, OUTPUT_WIDTH, OUTPUT_HEIGHT);
    wl_proxy_marshal_flags(device, FRAME, nullptr, 1, 0);
    connection.roundtrip();
    if (verb == "click") {
        // A person's click takes a moment between press and release.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wl_proxy_marshal_flags(device, BUTTON, nullptr, 1, 0, now_ms(), BTN_LEFT, uint32_t(WL_POINTER_BUTTON_STATE_PRESSED));
        wl_proxy_marshal_flags(device, FRAME, nullptr, 1, 0);
        connection.roundtrip();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        wl_proxy_marshal_flags(device, BUTTON, nullptr, 1, 0, now_ms(), BTN_LEFT,
                               uint32_t(WL_POINTER_BUTTON_STATE_RELEASED));
        wl_proxy_marshal_flags(device, FRAME, nullptr, 1, 0);
    }
    connection.roundtrip();
    // The pointer stays where it was moved: destroying the device would not
    // move it, but keeps the seat from collecting pointers.
    wl_proxy_marshal_flags(device, POINTER_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    wl_proxy_marshal_flags(manager, POINTER_MANAGER_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    connection.roundtrip();
    return 0;
}

// Chords of keys: each pressed in order and released in reverse, after a
// moment as a person's key takes, or, `held`, when standard input says so.
using Chords = std::vector<std::vector<uint32_t>>;

int kwin_keys(WaylandConnection &connection, wl_registry *registry, const Globals &globals, const Chords &chords,
              bool held) {
    if (globals.fake_input_version < FAKE_KEYBOARD_VERSION) {
        std::fprintf(stderr, "wayland_input: KWin's fake input is older than version 4 (no keys)\n");
        return 1;
    }
    auto *device = static_cast<wl_proxy *>(
        wl_registry_bind(registry, globals.fake_input, &FAKE_INPUT_INTERFACE, FAKE_KEYBOARD_VERSION));
    // KWin ignores a device's events until it has said who it is.
    wl_proxy_marshal_flags(device, FAKE_AUTHENTICATE, nullptr, FAKE_KEYBOARD_VERSION, 0, "wayland_input",
                           "the tests' keyboard");
    const XkbKeymap keymap(connection);
    for (const auto &chord : chords) {
        std::vector<uint32_t> codes;
        for (uint32_t keysym : chord) codes.push_back(keymap.key_code(keysym));
        for (uint32_t code : codes) {
            wl_proxy_marshal_flags(device, FAKE_KEYBOARD_KEY, nullptr, FAKE_KEYBOARD_VERSION, 0, code,
                                   uint32_t(WL_KEYBOARD_KEY_STATE_PRESSED));
        }
        connection.roundtrip();
        if (held) {
            // When, for the tests that measure what follows a press.
            std::printf("pressed %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count()));
            std::fflush(stdout);
            for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
            wl_proxy_marshal_flags(device, FAKE_KEYBOARD_KEY, nullptr, FAKE_KEYBOARD_VERSION, 0, *code,
                                   uint32_t(WL_KEYBOARD_KEY_STATE_RELEASED));
        }
        connection.roundtrip();
    }
    wl_proxy_destroy(device);
    return 0;
}

int keys(WaylandConnection &connection, const Chords &chords, bool held) {
    const Registry found(connection);
    if (found.globals.fake_input && !connection.virtual_keyboard_version()) {
        return kwin_keys(connection, found.registry, found.globals, chords, held);
    }
    if (held) {
        // The program's virtual keyboard core only sends whole chords.
        std::fprintf(stderr, "wayland_input: holding a key needs KWin's fake input\n");
        return 2;
    }
    WaylandVirtualKeyboard keyboard(connection);
    // The seat takes the new keyboard's keymap before its first key counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const auto &chord : chords) {
        std::vector<uint32_t> codes;
        for (uint32_t keysym : chord) codes.push_back(keyboard.key_code(keysym));
        keyboard.send(codes);
    }
    return 0;
}

// "ctrl+alt+d" as keysyms; an empty chord when a name is unknown.
std::vector<uint32_t> chord_of(const std::string &text) {
    const auto chord = keysym_chord(text);
    if (!chord) std::fprintf(stderr, "wayland_input: no key named in %s\n", text.c_str());
    return chord.value_or(std::vector<uint32_t>());
}

}  // namespace

extern "C" const struct wl_interface zwlr_virtual_pointer_v1_interface = {"zwlr_virtual_pointer_v1", 1, 9,
                                                                          POINTER_REQUESTS, 0, nullptr};

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wayland_input keys KEY... | type TEXT | click X Y | move X Y\n");
        return 2;
    }
    const std::string verb = argv[1];
    try {
        WaylandConnection connection;
        if (verb == "click" || verb == "move") {
            if (argc < 4) return 2;
            return pointer(connection, verb, uint32_t(std::stoul(argv[2])), uint32_t(std::stoul(argv[3])));
        }
        Chords chords;
        if (verb == "type") {
            chords = typed_chords(argv[2]);
        } else if (verb == "keys" || verb == "hold") {
            if (verb == "hold" && argc != 3) return 2;
            for (int i = 2; i < argc; ++i) {
                chords.push_back(chord_of(argv[i]));
                if (chords.back().empty()) return 2;
            }
        } else {
            return 2;
        }
        return keys(connection, chords, verb == "hold");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wayland_input: %s\n", e.what());
        return 1;
    }
}
