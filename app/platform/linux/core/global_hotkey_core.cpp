#include "app/platform/linux/core/global_hotkey_core.h"

#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::string hex(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

struct ModifierMasks {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = 0;
};

// The modifier bit a key is mapped to, or 0. Alt, Super and Num Lock sit on
// different bits on different keyboard setups, so they are looked up.
unsigned mask_of_keysym(Display *display, const XModifierKeymap *map, KeySym keysym) {
    for (int row = 0; row < 8; ++row) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + k];
            if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == keysym) return 1u << row;
        }
    }
    return 0;
}

ModifierMasks read_modifier_masks(Display *display) {
    ModifierMasks masks;
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map) return masks;
    auto first_of = [&](std::initializer_list<KeySym> candidates, unsigned fallback) {
        for (KeySym sym : candidates) {
            if (const unsigned mask = mask_of_keysym(display, map, sym)) return mask;
        }
        return fallback;
    };
    masks.alt = first_of({XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
    masks.super = first_of({XK_Super_L, XK_Super_R}, Mod4Mask);
    masks.num_lock = first_of({XK_Num_Lock}, 0);
    XFreeModifiermap(map);
    return masks;
}

using GrabKey = std::pair<KeyCode, unsigned>;  // key code, full modifier mask

struct Registration {
    KeyCode keycode = 0;
    unsigned mask = 0;  // without the lock modifiers
    std::vector<GrabKey> grabs;
    std::function<void()> on_press;
    std::function<void()> on_release;
    bool down = false;  // pressed, and not yet released
};

struct Request {
    enum class Kind { Add, Remove, Stop };
    Kind kind = Kind::Stop;
    std::string text;
    HotkeyStep combination;
    std::function<void()> on_press;
    std::function<void()> on_release;
    X11HotkeyHandle handle = 0;
    std::promise<X11HotkeyHandle> answer;
};

}  // namespace

// Everything the hook thread touches. Shared with the thread, so that a hook
// destroyed from its own callback can let the thread finish on its own.
struct X11HookState {
    Display *display = nullptr;
    std::function<void(const std::string &)> log;
    int wake_read = -1;
    int wake_write = -1;

    std::mutex mutex;
    std::deque<std::shared_ptr<Request>> requests;  // guarded by mutex

    // Hook thread only.
    std::map<X11HotkeyHandle, Registration> registrations;
    std::map<X11HotkeyHandle, Registration> retiring;  // being removed, see remove()
    std::map<GrabKey, int> grab_counts;
    X11HotkeyHandle next_handle = 1;
    ModifierMasks masks;
    bool stopping = false;

    ~X11HookState() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }

    void wake() const {
        const char byte = 1;
        // A full pipe already holds a wake-up, so EAGAIN is fine.
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    Window root() const { return DefaultRootWindow(display); }

    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> variants{0, LockMask};
        if (masks.num_lock) {
            variants.push_back(masks.num_lock);
            variants.push_back(masks.num_lock | LockMask);
        }
        return variants;
    }

    unsigned x_mask(unsigned modifiers) const {
        unsigned mask = 0;
        if (modifiers & HOTKEY_CTRL) mask |= ControlMask;
        if (modifiers & HOTKEY_SHIFT) mask |= ShiftMask;
        if (modifiers & HOTKEY_ALT) mask |= masks.alt;
        if (modifiers & HOTKEY_META) mask |= masks.super;
        return mask;
    }

    X11HotkeyHandle add(const std::string &text, const HotkeyStep &combination, std::function<void()> on_press,
                        std::function<void()> on_release) {
        masks = read_modifier_masks(display);
        const KeyCode keycode = XKeysymToKeycode(display, combination.keysym);
        if (keycode == 0) {
            throw X11HookError("the key of '" + text + "' (keysym 0x" + hex(combination.keysym) +
                               ") is not on the current keyboard layout");
        }
        unsigned mask = x_mask(combination.modifiers);
        // A character that sits on the shifted level of its key ("!" on "1")
        // arrives with Shift held.
        if (XkbKeycodeToKeysym(display, keycode, 0, 0) != combination.keysym &&
            XkbKeycodeToKeysym(display, keycode, 0, 1) == combination.keysym) {
            mask |= ShiftMask;
        }

        // Grabbed once per state of Caps Lock and Num Lock, or the shortcut would
        // stop working whenever one of them is on.
        Registration reg{keycode, mask, {}, std::move(on_press), std::move(on_release)};
        std::vector<GrabKey> new_grabs;
        for (unsigned lock : lock_variants()) {
            const GrabKey key{keycode, mask | lock};
            reg.grabs.push_back(key);
            if (grab_counts[key] == 0) new_grabs.push_back(key);
        }

        X11ErrorTrap trap(display);
        for (const GrabKey &key : new_grabs)
            XGrabKey(display, key.first, key.second, root(), False, GrabModeAsync, GrabModeAsync);
        const auto errors = trap.sync();
        if (!errors.empty()) {
            // Undo the grabs that did succeed; ungrabbing one we never got is
            // harmless, it only ever releases our own.
            for (const GrabKey &key : new_grabs) XUngrabKey(display, key.first, key.second, root());
            trap.sync();
            for (const GrabKey &key : reg.grabs) {
                if (grab_counts[key] == 0) grab_counts.erase(key);
            }
            if (errors.front().error_code == BadAccess) {
                throw X11HookError("'" + text + "' is already taken by another application");
            }
            throw X11HookError("the X server refused the grab of '" + text + "': " + errors.front().text);
        }
        for (const GrabKey &key : reg.grabs) ++grab_counts[key];
        const X11HotkeyHandle handle = next_handle++;
        registrations.emplace(handle, std::move(reg));
        return handle;
    }

    void remove(X11HotkeyHandle handle) {
        const auto it = registrations.find(handle);
        if (it == registrations.end()) return;
        // Kept aside until the ungrab is through: presses the server sent us
        // while the grab still stood may be waiting, unread or unhandled, and
        // they belong to this registration (a shortcut swapped while the user
        // presses it must not swallow the press).
        Registration &leaving = retiring.emplace(handle, std::move(it->second)).first->second;
        registrations.erase(it);
        {
            X11ErrorTrap trap(display);
            for (const GrabKey &key : leaving.grabs) {
                if (--grab_counts[key] <= 0) {
                    grab_counts.erase(key);
                    XUngrabKey(display, key.first, key.second, root());
                }
            }
            trap.sync();  // every event sent before the ungrab is queued now
        }
        dispatch_queued_events();
        retiring.erase(handle);
    }

    void dispatch_queued_events() {
        while (XEventsQueued(display, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle_event(event);
        }
    }

    void release_all() {
        X11ErrorTrap trap(display);
        for (const auto &[key, count] : grab_counts) XUngrabKey(display, key.first, key.second, root());
        grab_counts.clear();
        registrations.clear();
        trap.sync();
    }

    void handle_event(XEvent &event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            masks = read_modifier_masks(display);
            return;
        }
        if (event.type != KeyPress && event.type != KeyRelease) return;
        const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
        const unsigned state = event.xkey.state & relevant & ~(LockMask | masks.num_lock);
        // Copies, because a callback may add or remove registrations.
        std::vector<std::function<void()>> callbacks;
        for (auto *map : {&registrations, &retiring}) {
            for (auto &[handle, reg] : *map) {
                if (reg.keycode != event.xkey.keycode) continue;
                if (event.type == KeyPress) {
                    // A press while down is the key repeating.
                    if (reg.mask != state || reg.down) continue;
                    reg.down = true;
                    if (reg.on_press) callbacks.push_back(reg.on_press);
                } else if (reg.down) {
                    // The modifiers may be up already; the key decides.
                    reg.down = false;
                    if (reg.on_release) callbacks.push_back(reg.on_release);
                }
            }
        }
        for (const auto &callback : callbacks) callback();
    }

    void process(Request &request) {
        try {
            switch (request.kind) {
            case Request::Kind::Add:
                if (stopping) throw X11HookError("the keyboard hook is shutting down");
                request.answer.set_value(add(request.text, request.combination, std::move(request.on_press),
                                             std::move(request.on_release)));
                return;
            case Request::Kind::Remove:
                remove(request.handle);
                break;
            case Request::Kind::Stop:
                stopping = true;
                break;
            }
            request.answer.set_value(0);
        } catch (...) {
            request.answer.set_exception(std::current_exception());
        }
    }

    void process_requests() {
        std::deque<std::shared_ptr<Request>> pending;
        {
            std::lock_guard lock(mutex);
            pending.swap(requests);
        }
        for (const auto &request : pending) process(*request);
    }

    void drain_wake_pipe() const {
        char buffer[64];
        while (::read(wake_read, buffer, sizeof buffer) > 0) {
        }
    }

    void run() {
        while (true) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle_event(event);
            }
            if (stopping) break;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                log("DEBUG: Keyboard hook stopped: poll failed (errno " + std::to_string(errno) + ")");
                stopping = true;
            }
            if (fds[1].revents & POLLIN) drain_wake_pipe();
            process_requests();
        }
        release_all();
        XCloseDisplay(display);
        display = nullptr;
        // Anyone who still queued a request gets an answer instead of waiting forever.
        std::lock_guard lock(mutex);
        for (const auto &request : requests)
            request->answer.set_exception(std::make_exception_ptr(X11HookError("the keyboard hook has stopped")));
        requests.clear();
    }
};

namespace {

std::future<X11HotkeyHandle> post(X11HookState &state, const std::shared_ptr<Request> &request) {
    auto answer = request->answer.get_future();
    {
        std::lock_guard lock(state.mutex);
        state.requests.push_back(request);
    }
    state.wake();
    return answer;
}

}  // namespace

X11HotkeyHook::X11HotkeyHook(std::function<void(const std::string &line)> log)
    : _state(std::make_shared<X11HookState>()) {
    _state->log = std::move(log);
    _state->display = open_x_display();
    if (!_state->display) {
        throw X11HookError(std::string("cannot open the X display '") + XDisplayName(nullptr) + "'");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        XCloseDisplay(_state->display);
        throw X11HookError("cannot create the keyboard hook's wake-up pipe (errno " + std::to_string(error) + ")");
    }
    _state->wake_read = fds[0];
    _state->wake_write = fds[1];
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(_state->display, True, &detectable);
    if (!detectable) {
        _state->log("DEBUG: The X server cannot tell held keys from repeated presses; a held shortcut repeats");
    }
    _thread = std::thread([state = _state] { state->run(); });
}

X11HotkeyHook::~X11HotkeyHook() {
    if (on_hook_thread()) {
        _state->stopping = true;
        _thread.detach();
        return;
    }
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Stop;
    post(*_state, request);
    _thread.join();
}

X11HotkeyHandle X11HotkeyHook::add(const std::string &text, HotkeyStep combination,
                                   std::function<void()> on_press, std::function<void()> on_release) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Add;
    request->text = text;
    request->combination = combination;
    request->on_press = std::move(on_press);
    request->on_release = std::move(on_release);
    // Requests from the hook's own thread are handled in place; waiting for the
    // thread there would wait for ever.
    if (on_hook_thread()) {
        _state->process(*request);
        return request->answer.get_future().get();
    }
    return post(*_state, request).get();
}

void X11HotkeyHook::remove(X11HotkeyHandle handle) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Remove;
    request->handle = handle;
    if (on_hook_thread()) {
        _state->process(*request);
        return;
    }
    post(*_state, request).get();
}

bool X11HotkeyHook::on_hook_thread() const { return std::this_thread::get_id() == _thread.get_id(); }

bool x11_display_available() {
    Display *display = open_x_display();
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}
