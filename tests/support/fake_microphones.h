#pragma once

#include "app/platform/microphones.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The system's microphones, scripted: which are plugged in, whether listing or
// reaching one fails, and a way to unplug the watched one during a recording.
// A route opens the backend's device `route_device`; what was routed and
// watched is recorded.
class FakeMicrophones : public Microphones {
public:
    std::vector<Microphone> plugged;
    std::optional<std::string> list_error;
    std::optional<std::string> route_error;
    int route_device = 1;

    // Tells how many streams the backend has opened so far, so that a route's
    // life can be set against the opens it covered.
    std::function<int()> count_opens = [] { return 0; };

    int lists = 0;
    QStringList routed;              // ids, in order
    std::atomic<int> live_routes{0};  // routes not yet destroyed
    // For each route, the opens counted when it was made and when it went.
    std::vector<std::pair<int, int>> route_spans;
    QStringList watched;             // ids, in order
    std::atomic<int> live_watches{0};

    // Calls the live watch's callback, as the sound server's thread would when
    // its microphone goes away; false when nothing is watched.
    bool unplug_watched();

    std::unique_ptr<MicrophoneRoute> route(const Microphone &microphone, AudioBackend &audio) override;
    std::unique_ptr<MicrophoneWatch> watch(const Microphone &microphone, std::function<void()> lost) override;

protected:
    std::vector<Microphone> _list(AudioBackend &audio) override;

private:
    std::mutex _lock;  // guards _lost
    std::function<void()> _lost;
};
