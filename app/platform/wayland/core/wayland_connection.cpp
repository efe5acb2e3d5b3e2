#include "app/platform/wayland/core/wayland_connection.h"

#include "app/platform/wayland/core/wayland_protocols.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

void on_global(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version) {
    static_cast<WaylandConnection *>(data)->_announce(name, interface, version);
}

void on_global_remove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

void on_capabilities(void *data, wl_seat *, uint32_t capabilities) {
    static_cast<WaylandConnection *>(data)->_set_capabilities(capabilities);
}

void on_seat_name(void *, wl_seat *, const char *) {}

const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

}  // namespace

WaylandConnection::WaylandConnection(const std::string &display_name) {
    _display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
    if (!_display) {
        throw WaylandError("cannot connect to the Wayland compositor" +
                           (display_name.empty() ? std::string() : " at " + display_name) + ": " +
                           std::strerror(errno));
    }
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &REGISTRY_LISTENER, this);
    roundtrip();
    if (_seat_global.name) {
        _seat = reinterpret_cast<wl_seat *>(_bind(_seat_global, &wl_seat_interface, std::min(_seat_global.version, 5u)));
        wl_seat_add_listener(_seat, &SEAT_LISTENER, this);
        roundtrip();
    }
}

WaylandConnection::~WaylandConnection() {
    if (_seat) wl_seat_destroy(_seat);
    if (_registry) wl_registry_destroy(_registry);
    if (_display) wl_display_disconnect(_display);
}

void WaylandConnection::_announce(uint32_t name, const char *interface, uint32_t version) {
    const std::string what(interface);
    // The first seat is the user's.
    if (what == wl_seat_interface.name && !_seat_global.name) _seat_global = {name, version};
    if (what == zwp_virtual_keyboard_manager_v1_interface.name) _virtual_keyboard = {name, version};
    if (what == zwlr_data_control_manager_v1_interface.name) _data_control = {name, version};
}

wl_proxy *WaylandConnection::_bind(const Global &global, const void *interface, uint32_t version) {
    return static_cast<wl_proxy *>(
        wl_registry_bind(_registry, global.name, static_cast<const wl_interface *>(interface), version));
}

wl_proxy *WaylandConnection::bind_virtual_keyboard_manager() {
    if (!_virtual_keyboard.version || !_seat) return nullptr;
    return _bind(_virtual_keyboard, &zwp_virtual_keyboard_manager_v1_interface, 1);
}

wl_proxy *WaylandConnection::bind_data_control_manager() {
    if (!_data_control.version || !_seat) return nullptr;
    // Version 1 is all we use: the clipboard, not the primary selection.
    return _bind(_data_control, &zwlr_data_control_manager_v1_interface, 1);
}

void WaylandConnection::roundtrip() {
    if (wl_display_roundtrip(_display) < 0) check();
    check();
}

void WaylandConnection::flush() {
    wl_display_flush(_display);
    check();
}

int WaylandConnection::fd() const { return wl_display_get_fd(_display); }

void WaylandConnection::dispatch_incoming() {
    // The pattern libwayland asks of a program that watches the descriptor
    // itself: events already read are dispatched before reading more.
    while (wl_display_prepare_read(_display) != 0) wl_display_dispatch_pending(_display);
    wl_display_flush(_display);
    if (wl_display_read_events(_display) == 0) wl_display_dispatch_pending(_display);
    check();
}

void WaylandConnection::check() const {
    const int error = wl_display_get_error(_display);
    if (error == 0) return;
    if (error == EPROTO) {
        const wl_interface *interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(_display, &interface, &id);
        throw WaylandError(std::string("the compositor refused a request of ") +
                           (interface ? interface->name : "an unknown object") + " (error " + std::to_string(code) + ")");
    }
    throw WaylandError(std::string("the Wayland connection broke: ") + std::strerror(error));
}
