#include "app/platform/linux/x11_display.h"

#include <chrono>
#include <thread>

Display *open_x_display() {
    constexpr int ATTEMPTS = 5;
    std::chrono::milliseconds pause{10};
    for (int attempt = 1;; ++attempt) {
        if (Display *display = XOpenDisplay(nullptr)) return display;
        if (attempt == ATTEMPTS) return nullptr;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}
