#include "app/platform/wayland/core/data_control_core.h"

#include "app/platform/wayland/core/wayland_connection.h"
#include "app/platform/wayland/core/wayland_protocols.h"

#include <wayland-client.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// What we offer the text as: the types Wayland programs ask for, and the X11
// ones XWayland passes on to X programs.
const char *const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// A program that pastes reads the pipe at its own pace; one that stops
// reading altogether is given up on after this long.
constexpr int WRITE_WAIT_MS = 30000;

void write_all(int fd, const std::string &text) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            pollfd waiting{fd, POLLOUT, 0};
            if (poll(&waiting, 1, WRITE_WAIT_MS) > 0) continue;
        }
        break;  // the reader went away, or stopped reading
    }
}

}  // namespace

// A large text goes in pieces as the reader takes them, and the event loop
// that serves the compositor never waits for a reader.
void serve_clipboard_text(int fd, std::string text) {
    std::thread([fd, text = std::move(text)] {
        write_all(fd, text);
        close(fd);
    }).detach();
}

struct WaylandClipboard::Source {
    WaylandClipboard *owner = nullptr;
    wl_proxy *proxy = nullptr;
    std::string text;
};

namespace {

void on_send(void *data, wl_proxy *, const char *, int32_t fd) {
    serve_clipboard_text(fd, static_cast<WaylandClipboard::Source *>(data)->text);
}

void on_cancelled(void *data, wl_proxy *) {
    auto *source = static_cast<WaylandClipboard::Source *>(data);
    source->owner->_source_cancelled(source);
}

struct SourceListener {
    void (*send)(void *, wl_proxy *, const char *, int32_t);
    void (*cancelled)(void *, wl_proxy *);
};
const SourceListener SOURCE_LISTENER = {on_send, on_cancelled};

// The device reports every selection as an offer; we never read one, so each
// is released as soon as it is announced.
void on_data_offer(void *, wl_proxy *, wl_proxy *offer) {
    if (offer) wl_proxy_marshal_flags(offer, wayland_opcodes::OFFER_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
}
void on_selection(void *, wl_proxy *, wl_proxy *) {}
void on_finished(void *, wl_proxy *) {}
void on_primary_selection(void *, wl_proxy *, wl_proxy *) {}

struct DeviceListener {
    void (*data_offer)(void *, wl_proxy *, wl_proxy *);
    void (*selection)(void *, wl_proxy *, wl_proxy *);
    void (*finished)(void *, wl_proxy *);
    void (*primary_selection)(void *, wl_proxy *, wl_proxy *);
};
const DeviceListener DEVICE_LISTENER = {on_data_offer, on_selection, on_finished, on_primary_selection};

void destroy_source(wl_proxy *proxy) {
    wl_proxy_marshal_flags(proxy, wayland_opcodes::SOURCE_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace

WaylandClipboard::WaylandClipboard(WaylandConnection &connection) : _connection(connection) {
    // A reader that closes its end early must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    _manager = connection.bind_data_control_manager();
    if (!_manager) throw WaylandError("the compositor offers no data-control protocol");
    _device = wl_proxy_marshal_flags(_manager, wayland_opcodes::GET_DATA_DEVICE, &zwlr_data_control_device_v1_interface,
                                     1, 0, nullptr, connection.seat());
    wl_proxy_add_listener(_device, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener *>(&DEVICE_LISTENER)),
                          nullptr);
    connection.roundtrip();
}

WaylandClipboard::~WaylandClipboard() {
    // The clipboard keeps the text only while we serve it: it ends with us.
    if (_current) destroy_source(_current->proxy);
    if (_device) wl_proxy_marshal_flags(_device, wayland_opcodes::DEVICE_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    if (_manager) {
        wl_proxy_marshal_flags(_manager, wayland_opcodes::MANAGER_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    }
    try {
        _connection.flush();
    } catch (const WaylandError &) {
        // The compositor is gone.
    }
}

void WaylandClipboard::set_text(const std::string &text) {
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->text = text;
    source->proxy = wl_proxy_marshal_flags(_manager, wayland_opcodes::CREATE_DATA_SOURCE,
                                           &zwlr_data_control_source_v1_interface, 1, 0, nullptr);
    wl_proxy_add_listener(source->proxy,
                          reinterpret_cast<void (**)(void)>(const_cast<SourceListener *>(&SOURCE_LISTENER)),
                          source.get());
    for (const char *type : TEXT_TYPES) {
        wl_proxy_marshal_flags(source->proxy, wayland_opcodes::SOURCE_OFFER, nullptr, 1, 0, type);
    }
    wl_proxy_marshal_flags(_device, wayland_opcodes::DEVICE_SET_SELECTION, nullptr, 1, 0, source->proxy);
    // The one it replaces gets "cancelled" from the compositor; it is released
    // here at once, which the protocol allows.
    if (_current) destroy_source(_current->proxy);
    _current = std::move(source);
    _connection.roundtrip();
}

void WaylandClipboard::_source_cancelled(Source *source) {
    if (_current.get() != source) return;
    destroy_source(source->proxy);
    _current.reset();
}
