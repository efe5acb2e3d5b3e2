#include "app/platform/linux/core/display_core.h"
#include "app/platform/linux/core/x11_display.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

const char *const HOW_TO_START =
    "Start it from your desktop, or under a virtual X server:\n"
    "    xvfb-run -a sonavel";

// The value after `option` on the command line, as the toolkit reads it (one
// or two leading dashes).
std::optional<std::string> option_value(const std::vector<std::string> &arguments, const std::string &option) {
    std::optional<std::string> value;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-" + option || arguments[i] == "--" + option) value = arguments[++i];
    }
    return value;
}

std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The platforms the toolkit tries, in order, as it chooses them: the command
// line, then QT_QPA_PLATFORM, then its default, X11, which Wayland sessions
// put behind Wayland.
std::vector<std::string> toolkit_platforms(const std::vector<std::string> &arguments) {
    std::string list;
    if (const auto chosen = option_value(arguments, "platform")) {
        list = *chosen;
    } else if (const auto variable = environment("QT_QPA_PLATFORM"); variable && !variable->empty()) {
        list = *variable;
    } else if (environment("WAYLAND_DISPLAY") || environment("XDG_SESSION_TYPE") == "wayland") {
        list = "wayland;xcb";
    } else {
        list = "xcb";
    }
    std::vector<std::string> platforms;
    for (size_t start = 0;;) {
        const size_t end = list.find(';', start);
        const std::string entry = list.substr(start, end - start);
        platforms.push_back(entry.substr(0, entry.find(':')));  // "name:options"
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return platforms;
}

enum class Answer { Connected, Refused, Silent };

// Opens and closes a connection on a thread of its own, so that a server that
// never answers costs `wait` and no more; the thread is left to the process's
// end then.
Answer try_x_display(const std::string &name, std::chrono::milliseconds wait) {
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> connected = outcome->get_future();
    std::thread([name, outcome] {
        Display *display = open_x_display(name.c_str());
        if (display) XCloseDisplay(display);
        outcome->set_value(display != nullptr);
    }).detach();
    if (connected.wait_for(wait) != std::future_status::ready) return Answer::Silent;
    return connected.get() ? Answer::Connected : Answer::Refused;
}

}  // namespace

std::string display_problem(const std::vector<std::string> &arguments, std::chrono::milliseconds answer_wait) {
    // Other platforms (Wayland, offscreen) are the toolkit's to report on; only
    // X11 is known to end in an abort.
    for (const std::string &platform : toolkit_platforms(arguments)) {
        if (platform != "xcb") return {};
    }
    auto name = option_value(arguments, "display");
    if (!name) name = environment("DISPLAY");
    if (!name) {
        return std::string("Sonavel needs a desktop session, and there is no display here (DISPLAY is not set).\n") +
               HOW_TO_START;
    }
    if (name->empty()) {
        return std::string("Sonavel needs a desktop session, and there is no display here (DISPLAY is empty).\n") +
               HOW_TO_START;
    }
    switch (try_x_display(*name, answer_wait)) {
        case Answer::Connected:
            return {};
        case Answer::Refused:
            return "Sonavel cannot open the X display '" + *name +
                   "' (no X server there, or it refused the connection).\n" + HOW_TO_START;
        case Answer::Silent:
            break;
    }
    return "Sonavel cannot open the X display '" + *name + "' (it did not answer within " +
           std::to_string((answer_wait.count() + 999) / 1000) + " s).\n" + HOW_TO_START;
}
