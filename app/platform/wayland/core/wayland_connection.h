#pragma once

// The program's own connection to the Wayland compositor, beside the toolkit's
// (which goes through XWayland): the globals we use, the seat, and the events,
// dispatched when the caller's event loop sees the connection readable.
// Standard types only; the Wayland headers stay inside.

#include <cstdint>
#include <stdexcept>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_proxy;

// A failure of the compositor or of one of its protocols, with a message.
class WaylandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WaylandConnection {
public:
    // Connects to `display_name`, or to WAYLAND_DISPLAY's when it is empty,
    // and learns the compositor's globals. Throws WaylandError.
    explicit WaylandConnection(const std::string &display_name = {});
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection &) = delete;
    WaylandConnection &operator=(const WaylandConnection &) = delete;

    wl_display *display() const { return _display; }
    wl_seat *seat() const { return _seat; }
    // The versions the compositor offers of the globals we know, 0 when absent.
    uint32_t virtual_keyboard_version() const { return _virtual_keyboard.version; }
    uint32_t data_control_version() const { return _data_control.version; }
    // Whether the seat has a keyboard of its own (a physical one, or another
    // program's virtual one).
    bool seat_has_keyboard() const { return _seat_capabilities & 2u; }

    // Binds a global learnt at the start; null when the compositor lacks it.
    wl_proxy *bind_virtual_keyboard_manager();
    wl_proxy *bind_data_control_manager();

    // Sends what is queued and waits until the compositor has handled it and
    // every event it sent back is dispatched. Throws WaylandError when the
    // connection has broken.
    void roundtrip();
    // Sends what is queued, without waiting.
    void flush();
    // The descriptor to watch for reading, and what to do when it is readable.
    int fd() const;
    void dispatch_incoming();
    // Throws WaylandError when the compositor has closed the connection or
    // refused a request.
    void check() const;

    // For the listeners.
    struct Global {
        uint32_t name = 0;
        uint32_t version = 0;
    };
    void _announce(uint32_t name, const char *interface, uint32_t version);
    void _set_capabilities(uint32_t capabilities) { _seat_capabilities = capabilities; }

private:
    wl_proxy *_bind(const Global &global, const void *interface, uint32_t version);

    wl_display *_display = nullptr;
    wl_registry *_registry = nullptr;
    wl_seat *_seat = nullptr;
    Global _seat_global;
    Global _virtual_keyboard;
    Global _data_control;
    uint32_t _seat_capabilities = 0;
};
