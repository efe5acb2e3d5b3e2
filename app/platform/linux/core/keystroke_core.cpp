#include "app/platform/linux/core/keystroke_core.h"

#include "app/platform/linux/core/x11_display.h"
#include "app/platform/linux/core/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <stdexcept>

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
