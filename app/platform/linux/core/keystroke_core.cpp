#include "app/platform/linux/core/keystroke_core.h"

#include "app/platform/linux/core/typing_keysym.h"
#include "app/platform/typing_stop.h"
#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

X11Keystrokes::~X11Keystrokes() {
    if (_display) XCloseDisplay(_display);
}

Display *X11Keystrokes::display() {
    if (_display) return _display;
    Display *display = open_x_display();
    if (!display) {
        throw std::runtime_error(std::string("cannot open the X display '") + XDisplayName(nullptr) +
                                 "' to send keystrokes");
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        throw std::runtime_error("the X server has no XTEST extension; keystrokes cannot be sent");
    }
    _display = display;
    return _display;
}

unsigned char X11Keystrokes::key_code(const std::string &name, unsigned long keysym) {
    const KeyCode code = XKeysymToKeycode(display(), keysym);
    if (code == 0) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", keysym);
        throw std::runtime_error("the key '" + name + "' (keysym 0x" + hex +
                                 ") has no key code in the current keyboard mapping");
    }
    return code;
}

std::vector<unsigned char> X11Keystrokes::modifier_key_codes() {
    std::vector<unsigned char> codes;
    if (XModifierKeymap *map = XGetModifierMapping(display())) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            if (map->modifiermap[i] != 0) codes.push_back(map->modifiermap[i]);
        }
        XFreeModifiermap(map);
    }
    return codes;
}

bool X11Keystrokes::any_held(const std::vector<unsigned char> &codes) {
    char keys[32] = {};
    XQueryKeymap(display(), keys);
    for (const unsigned char code : codes) {
        if (keys[code / 8] & (1 << (code % 8))) return true;
    }
    return false;
}

void X11Keystrokes::send(const std::vector<unsigned char> &codes, const std::string &description) {
    Display *d = display();
    X11ErrorTrap trap(d);
    for (const unsigned char code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    // sync() waits for the server, so the keys are out when we return.
    const auto errors = trap.sync();
    if (!errors.empty()) {
        throw std::runtime_error("the X server refused the keystrokes " + description + ": " + errors.front().text);
    }
}

namespace {

// Where a keysym sits in the keyboard mapping: its key, and whether that key
// gives it with Shift (the second column) or without (the first).
struct KeyPlace {
    KeyCode code = 0;
    bool shift = false;
};

// The keyboard mapping as read once at the start of a call, and the spare key
// codes it has. The characters it lacks are bound to spare codes a part of
// the text at a time, all of a part at once: each change of the mapping makes
// every client read the whole mapping again. Bindings are taken back when it
// goes, whatever ends the call.
class TypingKeymap {
public:
    TypingKeymap(Display *display, const X11TypingPace &pace) : _display(display), _pace(pace) {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        KeySym *map = XGetKeyboardMapping(display, KeyCode(min_code), max_code - min_code + 1, &_per_code);
        if (!map) throw std::runtime_error("cannot read the keyboard mapping");
        // The first column of every key first: a keysym that one key gives
        // plainly and another with Shift is typed without Shift.
        for (int column = 0; column < 2 && column < _per_code; ++column) {
            for (int code = min_code; code <= max_code; ++code) {
                const KeySym keysym = map[(code - min_code) * _per_code + column];
                if (keysym != NoSymbol) _places.emplace(keysym, KeyPlace{KeyCode(code), column == 1});
            }
        }
        for (int code = min_code; code <= max_code; ++code) {
            bool empty = true;
            for (int column = 0; column < _per_code; ++column)
                empty = empty && map[(code - min_code) * _per_code + column] == NoSymbol;
            if (empty) _spare.push_back(KeyCode(code));
        }
        XFree(map);
    }

    ~TypingKeymap() {
        if (_bound.empty()) return;
        _settle();
        X11ErrorTrap trap(_display);
        for (const auto &[keysym, code] : _bound) _bind(code, NoSymbol);
        trap.sync();
    }

    TypingKeymap(const TypingKeymap &) = delete;
    TypingKeymap &operator=(const TypingKeymap &) = delete;

    // The keys of the characters from `start` on, as many as the spare codes
    // reach, with those characters bound; `end` is where the part ends.
    std::vector<KeyPlace> places(const std::u32string &text, size_t start, size_t &end) {
        std::vector<KeyPlace> places;
        std::map<KeySym, KeyCode> wanted;
        for (end = start; end < text.size(); ++end) {
            const char32_t c = text[end];
            if (const auto place = _in_keymap(c)) {
                places.push_back(*place);
                continue;
            }
            const KeySym keysym = typing_keysym(c);
            auto it = wanted.find(keysym);
            if (it == wanted.end()) {
                if (wanted.size() == _spare.size()) break;
                it = wanted.emplace(keysym, _spare[wanted.size()]).first;
            }
            places.push_back({it->second, false});
        }
        if (places.empty()) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", unsigned(text[start]));
            throw std::runtime_error(std::string("the character ") + hex +
                                     " has no key and the keyboard mapping has no spare key code to give it one");
        }
        if (!wanted.empty()) _bind_all(wanted);
        return places;
    }

private:
    std::optional<KeyPlace> _in_keymap(char32_t c) const {
        const KeySym keysym = typing_keysym(c);
        if (auto it = _places.find(keysym); it != _places.end()) return it->second;
        if (keysym != unicode_keysym(c) && c >= 0x80) {
            if (auto it = _places.find(unicode_keysym(c)); it != _places.end()) return it->second;
        }
        return std::nullopt;
    }

    void _bind_all(const std::map<KeySym, KeyCode> &wanted) {
        // Codes bound for the part before may still be on their way through
        // the client.
        if (!_bound.empty()) _settle();
        X11ErrorTrap trap(_display);
        std::map<KeyCode, KeySym> now;
        for (const auto &[keysym, code] : wanted) now[code] = keysym;
        for (const auto &[keysym, code] : _bound) now.try_emplace(code, NoSymbol);
        for (const auto &[code, keysym] : now) _bind(code, keysym);
        const auto errors = trap.sync();
        if (!errors.empty()) throw std::runtime_error("the X server refused a key for a character: " + errors.front().text);
        _bound.clear();
        for (const auto &[keysym, code] : wanted) _bound.emplace(keysym, code);
        std::this_thread::sleep_for(_pace.after_remap);
    }

    // Waits until the client can have read the mapping it has been told of.
    void _settle() const { std::this_thread::sleep_for(_pace.before_rebind); }

    // Both columns carry the keysym, so a held Shift or Caps Lock changes nothing.
    void _bind(KeyCode code, KeySym keysym) {
        std::vector<KeySym> row(size_t(_per_code), NoSymbol);
        row[0] = keysym;
        if (_per_code > 1) row[1] = keysym;
        XChangeKeyboardMapping(_display, code, _per_code, row.data(), 1);
    }

    Display *_display;
    X11TypingPace _pace;
    int _per_code = 0;
    std::map<KeySym, KeyPlace> _places;
    std::vector<KeyCode> _spare;
    std::map<KeySym, KeyCode> _bound;
};

// The window the keys are for: the one with the input focus, or, when the
// focus follows the pointer, the top-level window under it.
Window typing_target(Display *display, Window *focus) {
    int revert = 0;
    XGetInputFocus(display, focus, &revert);
    if (*focus != PointerRoot && *focus != None) return *focus;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    return child;
}

}  // namespace

void X11Keystrokes::type(const std::u32string &text, bool shift_return, const X11TypingPace &pace) {
    Display *d = display();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    Window focus = None;
    const Window target = typing_target(d, &focus);
    TypingKeymap keymap(d, pace);
    size_t typed = 0;
    const auto stop = [&](const std::string &why) { stop_typing(typed, text.size(), why); };
    size_t part_start = 0, part_end = 0;
    std::vector<KeyPlace> places;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (i == part_end) {
            part_start = i;
            places = keymap.places(text, part_start, part_end);
        }
        {
            // Keys after the window closed would land wherever the keyboard
            // went next, and a window that took the focus over is not where
            // the user wanted the text.
            // The focus is read first: a window destroyed between the two
            // questions then shows as gone, not as a focus that moved (its
            // destruction moves the focus too).
            X11ErrorTrap trap(d);
            Window now = None;
            int revert = 0;
            XGetInputFocus(d, &now, &revert);
            XWindowAttributes attributes;
            const bool exists = target != None && XGetWindowAttributes(d, target, &attributes);
            const bool gone = !trap.sync().empty() || !exists;
            if (gone) stop("the window that had the keyboard closed");
            if (now != focus) stop("the keyboard moved to another window");
        }
        const KeyPlace place = places[i - part_start];
        const bool with_shift = place.shift || (c == U'\n' && shift_return);
        if (with_shift && shift == 0) stop("the keyboard mapping has no Shift key");
        X11ErrorTrap trap(d);
        if (with_shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, place.code, True, CurrentTime);
        XTestFakeKeyEvent(d, place.code, False, CurrentTime);
        if (with_shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        const auto errors = trap.sync();
        if (!errors.empty()) stop("the X server refused a key: " + errors.front().text);
        ++typed;
        if (pace.per_character.count() > 0) std::this_thread::sleep_for(pace.per_character);
    }
}
