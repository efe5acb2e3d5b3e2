#pragma once

// The interfaces of the two wlroots protocols we speak, written out by hand
// from their published descriptions (virtual-keyboard-unstable-v1 and
// wlr-data-control-unstable-v1): no Debian package ships their XML, and
// libwayland needs nothing more than these tables to marshal the requests and
// read the events. Opcodes follow the order of the descriptions.

#include <wayland-client-core.h>

extern "C" {
extern const struct wl_interface zwp_virtual_keyboard_manager_v1_interface;
extern const struct wl_interface zwp_virtual_keyboard_v1_interface;
extern const struct wl_interface zwlr_data_control_manager_v1_interface;
extern const struct wl_interface zwlr_data_control_device_v1_interface;
extern const struct wl_interface zwlr_data_control_source_v1_interface;
extern const struct wl_interface zwlr_data_control_offer_v1_interface;
}

namespace wayland_opcodes {
// zwp_virtual_keyboard_manager_v1
inline constexpr uint32_t CREATE_VIRTUAL_KEYBOARD = 0;
// zwp_virtual_keyboard_v1
inline constexpr uint32_t KEYBOARD_KEYMAP = 0;
inline constexpr uint32_t KEYBOARD_KEY = 1;
inline constexpr uint32_t KEYBOARD_MODIFIERS = 2;
inline constexpr uint32_t KEYBOARD_DESTROY = 3;
// zwlr_data_control_manager_v1
inline constexpr uint32_t CREATE_DATA_SOURCE = 0;
inline constexpr uint32_t GET_DATA_DEVICE = 1;
inline constexpr uint32_t MANAGER_DESTROY = 2;
// zwlr_data_control_device_v1
inline constexpr uint32_t DEVICE_SET_SELECTION = 0;
inline constexpr uint32_t DEVICE_DESTROY = 1;
// zwlr_data_control_source_v1
inline constexpr uint32_t SOURCE_OFFER = 0;
inline constexpr uint32_t SOURCE_DESTROY = 1;
// zwlr_data_control_offer_v1
inline constexpr uint32_t OFFER_DESTROY = 1;
}  // namespace wayland_opcodes
