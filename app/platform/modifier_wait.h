#pragma once

// The wait for held modifiers before synthetic keys go out, without Qt, so the
// platform cores can use it as it is.

#include <chrono>
#include <functional>
#include <thread>

inline constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{1000};
inline constexpr std::chrono::milliseconds MODIFIER_POLL_INTERVAL{10};

// Polls `held` until it answers false, for `limit` at most. True when the keys
// were released in time, false when the limit ran out with them still down.
inline bool wait_until_released(const std::function<bool()> &held,
                                std::chrono::milliseconds limit = MODIFIER_RELEASE_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (held()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(MODIFIER_POLL_INTERVAL);
    }
    return true;
}
