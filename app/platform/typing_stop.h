#pragma once

// The failure of a typing that could not go on, in the words every platform's
// typing uses, without Qt, for the platform cores.

#include <stdexcept>
#include <string>

[[noreturn]] inline void stop_typing(std::size_t typed, std::size_t total, const std::string &why) {
    throw std::runtime_error("typing stopped after " + std::to_string(typed) + " of " + std::to_string(total) +
                             " characters: " + why);
}
