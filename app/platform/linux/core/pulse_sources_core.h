#pragma once

// The sound server's sources (PulseAudio, or PipeWire through its PulseAudio
// interface) through libpulse: the list the desktop's sound settings show, and
// a watch on one of them. Standard C++ and libpulse only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PulseSource {
    std::string name;         // stable: "alsa_input.usb-…", what is stored
    std::string description;  // "Blue Yeti Stereo", what the sound settings show
};

// How long the server gets to answer. A live one answers within milliseconds.
inline constexpr std::chrono::milliseconds PULSE_ANSWER_WAIT{3000};

// The sources that are inputs, in the server's order. The monitors of sinks
// (the speakers' loopback) are left out. Never starts a server. Throws
// std::runtime_error with the reason when the server cannot be asked.
std::vector<PulseSource> list_pulse_sources(std::chrono::milliseconds answer_wait = PULSE_ANSWER_WAIT);

// Calls `lost` once, on libpulse's thread, when the source named `name` goes
// away (its device unplugged, its module unloaded), is already gone when the
// watch begins, or when the server itself goes away. A server that cannot be
// reached at all is not watched: `lost` is not called then.
class PulseSourceWatch {
public:
    PulseSourceWatch(std::string name, std::function<void()> lost);
    // Once it returns, `lost` is not called any more.
    ~PulseSourceWatch();
    PulseSourceWatch(const PulseSourceWatch &) = delete;
    PulseSourceWatch &operator=(const PulseSourceWatch &) = delete;

    struct State;

private:
    std::unique_ptr<State> _state;
};
