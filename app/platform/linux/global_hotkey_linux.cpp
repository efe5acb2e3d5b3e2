// Global shortcuts on X11: passive key grabs on the root window, owned by a hook
// thread with a Display connection of its own. Requests from other threads go
// through a queue and a self-pipe that wakes the thread's poll(); the caller
// waits for the answer, so a refused grab is reported to it, never assumed.
//
// A grab that fires holds the whole keyboard for us until its key goes up, so
// the release reaches us too, even when the modifiers were let go first. With
// XKB's detectable auto-repeat a held key sends further presses but no
// releases in between; each registration remembers whether its key is down and
// takes only the first press.

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"
#include "app/utils/diagnostics.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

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
    QString text;
    HotkeyStep step;
    std::function<void()> on_press;
    std::function<void()> on_release;
    HotkeyHandle handle = 0;
    std::promise<HotkeyHandle> answer;
};

// Everything the hook thread touches. Shared with the thread, so that a hook
// destroyed from its own callback can let the thread finish on its own.
struct HookState {
    Display *display = nullptr;
    int wake_read = -1;
    int wake_write = -1;

    std::mutex mutex;
    std::deque<std::shared_ptr<Request>> requests;  // guarded by mutex

    // Hook thread only.
    std::map<HotkeyHandle, Registration> registrations;
    std::map<HotkeyHandle, Registration> retiring;  // being removed, see remove()
    std::map<GrabKey, int> grab_counts;
    HotkeyHandle next_handle = 1;
    ModifierMasks masks;
    bool stopping = false;

    ~HookState() {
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

    HotkeyHandle add(const QString &text, const HotkeyStep &step, std::function<void()> on_press,
                     std::function<void()> on_release) {
        masks = read_modifier_masks(display);
        const KeyCode keycode = XKeysymToKeycode(display, step.keysym);
        if (keycode == 0) {
            throw HotkeyError(QStringLiteral("the key of '%1' (keysym 0x%2) is not on the current keyboard layout")
                                  .arg(text)
                                  .arg(step.keysym, 0, 16));
        }
        unsigned mask = x_mask(step.modifiers);
        // A character that sits on the shifted level of its key ("!" on "1")
        // arrives with Shift held.
        if (XkbKeycodeToKeysym(display, keycode, 0, 0) != step.keysym &&
            XkbKeycodeToKeysym(display, keycode, 0, 1) == step.keysym) {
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
                throw HotkeyError(QStringLiteral("'%1' is already taken by another application").arg(text));
            }
            throw HotkeyError(
                QStringLiteral("the X server refused the grab of '%1': %2").arg(text, QString::fromLocal8Bit(errors.front().text.c_str())));
        }
        for (const GrabKey &key : reg.grabs) ++grab_counts[key];
        const HotkeyHandle handle = next_handle++;
        registrations.emplace(handle, std::move(reg));
        return handle;
    }

    void remove(HotkeyHandle handle) {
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
                    callbacks.push_back(reg.on_press);
                } else if (reg.down) {
                    // The modifiers may be up already; the key decides.
                    reg.down = false;
                    if (reg.on_release) callbacks.push_back(reg.on_release);
                }
            }
        }
        for (const auto &callback : callbacks) run_hotkey_callback(callback);
    }

    void process(Request &request) {
        try {
            switch (request.kind) {
            case Request::Kind::Add:
                if (stopping) throw HotkeyError(QStringLiteral("the keyboard hook is shutting down"));
                request.answer.set_value(
                    add(request.text, request.step, std::move(request.on_press), std::move(request.on_release)));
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
                print_line(QStringLiteral("DEBUG: Keyboard hook stopped: poll failed (errno %1)").arg(errno));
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
            request->answer.set_exception(
                std::make_exception_ptr(HotkeyError(QStringLiteral("the keyboard hook has stopped"))));
        requests.clear();
    }
};

class X11GlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    X11GlobalHotkeyHook() : _state(std::make_shared<HookState>()) {
        _state->display = open_x_display();
        if (!_state->display) {
            throw HotkeyError(
                QStringLiteral("cannot open the X display '%1'").arg(QString::fromLocal8Bit(XDisplayName(nullptr))));
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(_state->display);
            throw HotkeyError(QStringLiteral("cannot create the keyboard hook's wake-up pipe (errno %1)").arg(errno));
        }
        _state->wake_read = fds[0];
        _state->wake_write = fds[1];
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(_state->display, True, &detectable);
        if (!detectable) {
            print_line(QStringLiteral("DEBUG: The X server cannot tell held keys from repeated presses; "
                                      "a held shortcut repeats"));
        }
        _thread = std::thread([state = _state] { state->run(); });
    }

    ~X11GlobalHotkeyHook() override {
        if (on_hook_thread()) {
            // Destroyed from one of its own callbacks: the thread finishes the
            // shutdown when the callback returns.
            _state->stopping = true;
            _thread.detach();
            return;
        }
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Stop;
        post(request);
        _thread.join();
    }

    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Add;
        request->text = sequence;
        request->step = single_hotkey_step(sequence, QStringLiteral("the X11 keyboard hook"));
        request->on_press = std::move(on_press);
        request->on_release = std::move(on_release);
        if (on_hook_thread()) {
            _state->process(*request);
            return request->answer.get_future().get();
        }
        return post(request).get();
    }

    void remove_hotkey(HotkeyHandle handle) override {
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Remove;
        request->handle = handle;
        if (on_hook_thread()) {
            _state->process(*request);
            return;
        }
        post(request).get();
    }

private:
    bool on_hook_thread() const { return std::this_thread::get_id() == _thread.get_id(); }

    std::future<HotkeyHandle> post(const std::shared_ptr<Request> &request) {
        auto answer = request->answer.get_future();
        {
            std::lock_guard lock(_state->mutex);
            _state->requests.push_back(request);
        }
        _state->wake();
        return answer;
    }

    std::shared_ptr<HookState> _state;
    std::thread _thread;
};

}  // namespace

bool global_hotkey_hook_available() {
    Display *display = open_x_display();
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() { return std::make_unique<X11GlobalHotkeyHook>(); }
