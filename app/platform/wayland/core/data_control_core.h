#pragma once

// The Wayland clipboard set from a program without the keyboard focus, through
// wlr-data-control (wlroots compositors and KWin offer it). An ordinary
// client may only set the clipboard with the serial of an input event of its
// own, which the pill never has, since it never takes the focus.

#include <memory>
#include <string>

class WaylandConnection;
struct wl_proxy;

class WaylandClipboard {
public:
    // Throws WaylandError when the compositor does not offer the protocol.
    explicit WaylandClipboard(WaylandConnection &connection);
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard &) = delete;
    WaylandClipboard &operator=(const WaylandClipboard &) = delete;

    // Makes `text` the clipboard's content, as UTF-8 plain text. The text is
    // handed to each program that pastes it while the connection's events are
    // dispatched, until another program sets the clipboard.
    void set_text(const std::string &text);

    // For the listeners.
    struct Source;
    void _source_cancelled(Source *source);

private:
    WaylandConnection &_connection;
    wl_proxy *_manager = nullptr;
    wl_proxy *_device = nullptr;
    std::unique_ptr<Source> _current;
};

// Writes the whole of `text` to `fd` and closes it, on a thread of its own that
// owns its copy of the text: how each program that pastes is served. A reader
// that closes its end early only ends its own writer (SIGPIPE is ignored
// once a clipboard is made).
void serve_clipboard_text(int fd, std::string text);
