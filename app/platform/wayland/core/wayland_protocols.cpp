#include "app/platform/wayland/core/wayland_protocols.h"

#include <wayland-client-protocol.h>

// Each message: name, signature (argument types: u uint, h file descriptor,
// s string, o object, n new object, "?" may be null, a leading digit the
// version it came with) and the interfaces of its object arguments.

namespace {

const struct wl_interface *NO_TYPES[] = {nullptr, nullptr, nullptr, nullptr};

const struct wl_interface *CREATE_KEYBOARD_TYPES[] = {&wl_seat_interface, &zwp_virtual_keyboard_v1_interface};
const struct wl_message VIRTUAL_KEYBOARD_MANAGER_REQUESTS[] = {
    {"create_virtual_keyboard", "on", CREATE_KEYBOARD_TYPES},
};

const struct wl_message VIRTUAL_KEYBOARD_REQUESTS[] = {
    {"keymap", "uhu", NO_TYPES},
    {"key", "uuu", NO_TYPES},
    {"modifiers", "uuuu", NO_TYPES},
    {"destroy", "", NO_TYPES},
};

const struct wl_interface *CREATE_SOURCE_TYPES[] = {&zwlr_data_control_source_v1_interface};
const struct wl_interface *GET_DEVICE_TYPES[] = {&zwlr_data_control_device_v1_interface, &wl_seat_interface};
const struct wl_message DATA_CONTROL_MANAGER_REQUESTS[] = {
    {"create_data_source", "n", CREATE_SOURCE_TYPES},
    {"get_data_device", "no", GET_DEVICE_TYPES},
    {"destroy", "", NO_TYPES},
};

const struct wl_interface *SOURCE_TYPES[] = {&zwlr_data_control_source_v1_interface};
const struct wl_interface *OFFER_TYPES[] = {&zwlr_data_control_offer_v1_interface};
const struct wl_message DATA_CONTROL_DEVICE_REQUESTS[] = {
    {"set_selection", "?o", SOURCE_TYPES},
    {"destroy", "", NO_TYPES},
    {"set_primary_selection", "2?o", SOURCE_TYPES},
};
const struct wl_message DATA_CONTROL_DEVICE_EVENTS[] = {
    {"data_offer", "n", OFFER_TYPES},
    {"selection", "?o", OFFER_TYPES},
    {"finished", "", NO_TYPES},
    {"primary_selection", "2?o", OFFER_TYPES},
};

const struct wl_message DATA_CONTROL_SOURCE_REQUESTS[] = {
    {"offer", "s", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const struct wl_message DATA_CONTROL_SOURCE_EVENTS[] = {
    {"send", "sh", NO_TYPES},
    {"cancelled", "", NO_TYPES},
};

const struct wl_message DATA_CONTROL_OFFER_REQUESTS[] = {
    {"receive", "sh", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const struct wl_message DATA_CONTROL_OFFER_EVENTS[] = {
    {"offer", "s", NO_TYPES},
};

template <typename T, int N>
constexpr int count(const T (&)[N]) {
    return N;
}

}  // namespace

extern "C" {
const struct wl_interface zwp_virtual_keyboard_manager_v1_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, count(VIRTUAL_KEYBOARD_MANAGER_REQUESTS), VIRTUAL_KEYBOARD_MANAGER_REQUESTS,
    0, nullptr};
const struct wl_interface zwp_virtual_keyboard_v1_interface = {
    "zwp_virtual_keyboard_v1", 1, count(VIRTUAL_KEYBOARD_REQUESTS), VIRTUAL_KEYBOARD_REQUESTS, 0, nullptr};
const struct wl_interface zwlr_data_control_manager_v1_interface = {
    "zwlr_data_control_manager_v1", 2, count(DATA_CONTROL_MANAGER_REQUESTS), DATA_CONTROL_MANAGER_REQUESTS, 0,
    nullptr};
const struct wl_interface zwlr_data_control_device_v1_interface = {
    "zwlr_data_control_device_v1", 2, count(DATA_CONTROL_DEVICE_REQUESTS), DATA_CONTROL_DEVICE_REQUESTS,
    count(DATA_CONTROL_DEVICE_EVENTS), DATA_CONTROL_DEVICE_EVENTS};
const struct wl_interface zwlr_data_control_source_v1_interface = {
    "zwlr_data_control_source_v1", 1, count(DATA_CONTROL_SOURCE_REQUESTS), DATA_CONTROL_SOURCE_REQUESTS,
    count(DATA_CONTROL_SOURCE_EVENTS), DATA_CONTROL_SOURCE_EVENTS};
const struct wl_interface zwlr_data_control_offer_v1_interface = {
    "zwlr_data_control_offer_v1", 1, count(DATA_CONTROL_OFFER_REQUESTS), DATA_CONTROL_OFFER_REQUESTS,
    count(DATA_CONTROL_OFFER_EVENTS), DATA_CONTROL_OFFER_EVENTS};
}
