#include "app/platform/linux/core/x11_display.h"

#include <chrono>
#include <thread>

Display *open_x_display(const char *name) {
    constexpr int ATTEMPTS = 5;
    std::chrono::milliseconds pause{10};
    for (int attempt = 1;; ++attempt) {
        if (Display *display = XOpenDisplay(name)) return display;
        if (attempt == ATTEMPTS) return nullptr;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}
