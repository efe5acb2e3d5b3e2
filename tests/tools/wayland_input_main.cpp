// A person's keyboard and mouse on a wlroots compositor, for the Wayland tests:
// keys through the program's own virtual keyboard core, clicks through
// zwlr_virtual_pointer_v1, both going through the compositor as real input
// does (it decides who gets them, and who gets the focus).
//
// Usage: wayland_input keys KEY...     KEY: an XKB keysym name, or names joined
//                                      by "+" (ctrl+a), pressed in order
//        wayland_input type TEXT       lower-case letters, digits and spaces
//        wayland_input click X Y       a left click at X, Y of the output
//        wayland_input move X Y        the pointer to X, Y
// WAYLAND_DISPLAY names the compositor. Exit status 0 when the compositor took
// every event.
#include "app/platform/wayland/core/virtual_keyboard_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "support/key_chords.h"

#include <wayland-client.h>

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
constexpr uint32_t MOTION_ABSOLUTE = 1, BUTTON = 2, FRAME = 4, POINTER_DESTROY = 8;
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
};

void on_global(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t) {
    if (std::strcmp(interface, POINTER_MANAGER_INTERFACE.name) == 0) static_cast<Globals *>(data)->pointer_manager = name;
}
void on_global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

int pointer(WaylandConnection &connection, const std::string &verb, uint32_t x, uint32_t y) {
    Globals globals;
    wl_registry *registry = wl_display_get_registry(connection.display());
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
    connection.roundtrip();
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
    connection.roundtrip();
    return 0;
}

int keys(WaylandConnection &connection, const std::vector<std::vector<uint32_t>> &chords) {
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
        std::vector<std::vector<uint32_t>> chords;
        if (verb == "type") {
            chords = typed_chords(argv[2]);
        } else if (verb == "keys") {
            for (int i = 2; i < argc; ++i) {
                const auto chord = keysym_chord(argv[i]);
                if (!chord) {
                    std::fprintf(stderr, "wayland_input: no key named in %s\n", argv[i]);
                    return 2;
                }
                chords.push_back(*chord);
            }
        } else {
            return 2;
        }
        return keys(connection, chords);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wayland_input: %s\n", e.what());
        return 1;
    }
}
