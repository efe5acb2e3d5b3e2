// Another X client that grabs one key combination on the root window and holds
// it until its standard input closes, so tests can see how our shortcut code
// copes with a combination that is taken, and whether ours is really released.
//
//   x11_key_grabber [--only-num-lock] MODIFIERS KEYSYM
//
// MODIFIERS is "none" or names joined by '+' (ctrl, shift, alt, super); KEYSYM is
// an X keysym name such as "x" or "F5". The combination is grabbed in every
// state of Caps Lock and Num Lock, or with --only-num-lock only with Num Lock on.
// Prints "grabbed" and waits, or "busy: ..." and exits with status 1.
//
// Written straight against Xlib, without the program's own code, so it does
// not share a fault with the code it checks.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int grab_errors = 0;

int count_error(Display *, XErrorEvent *) {
    ++grab_errors;
    return 0;
}

unsigned num_lock_mask(Display *display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap *map = XGetModifierMapping(display);
    unsigned mask = 0;
    for (int i = 0; num_lock && i < 8 * map->max_keypermod; ++i) {
        if (map->modifiermap[i] == num_lock) mask = 1u << (i / map->max_keypermod);
    }
    XFreeModifiermap(map);
    return mask;
}

bool parse_modifiers(const std::string &text, unsigned &mask) {
    mask = 0;
    if (text == "none") return true;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('+', start);
        const std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "ctrl") mask |= ControlMask;
        else if (name == "shift") mask |= ShiftMask;
        else if (name == "alt") mask |= Mod1Mask;
        else if (name == "super") mask |= Mod4Mask;
        else return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool only_num_lock = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--only-num-lock") == 0) {
        only_num_lock = true;
        ++arg;
    }
    unsigned modifiers = 0;
    if (argc - arg != 2 || !parse_modifiers(argv[arg], modifiers)) {
        std::fprintf(stderr, "usage: %s [--only-num-lock] MODIFIERS KEYSYM\n", argv[0]);
        return 2;
    }
    // A busy server now and then refuses a connection at once; try again.
    Display *display = nullptr;
    for (int attempt = 0; attempt < 5 && !display; ++attempt) {
        if (attempt > 0) usleep(20000);
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::printf("busy: cannot open the X display\n");
        return 1;
    }
    const KeySym keysym = XStringToKeysym(argv[arg + 1]);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        std::printf("busy: no key for %s\n", argv[arg + 1]);
        return 1;
    }
    const unsigned num = num_lock_mask(display);
    std::vector<unsigned> locks;
    if (only_num_lock) locks = {num};
    else locks = {0, LockMask, num, num | LockMask};

    XSetErrorHandler(count_error);
    for (unsigned lock : locks) {
        XGrabKey(display, keycode, modifiers | lock, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    if (grab_errors > 0) {
        std::printf("busy: %d of %zu grabs refused\n", grab_errors, locks.size());
        std::fflush(stdout);
        XCloseDisplay(display);
        return 1;
    }
    std::printf("grabbed\n");
    std::fflush(stdout);

    // Hold the grab until the test closes our standard input.
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    XCloseDisplay(display);
    return 0;
}
