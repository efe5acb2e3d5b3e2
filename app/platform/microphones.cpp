#include "app/platform/microphones.h"

#include <algorithm>

std::vector<Microphone> Microphones::list(AudioBackend &audio) {
    std::vector<Microphone> listed = _list(audio);
    for (const Microphone &mic : listed) {
        auto known = std::find_if(_seen.begin(), _seen.end(), [&](const Microphone &m) { return m.id == mic.id; });
        if (known == _seen.end()) {
            _seen.push_back(mic);
        } else {
            known->name = mic.name;
        }
    }
    return listed;
}

std::optional<Microphone> Microphones::find(const QString &id, AudioBackend &audio) {
    for (const Microphone &mic : list(audio)) {
        if (mic.id == id) return mic;
    }
    return std::nullopt;
}

QString Microphones::name_of(const QString &id) const {
    for (const Microphone &mic : _seen) {
        if (mic.id == id) return mic.name;
    }
    return id;
}

std::optional<int> input_device_named(const QString &name, AudioBackend &audio) {
    try {
        const int count = audio.host_api_device_count();
        for (int i = 0; i < count; ++i) {
            const AudioDeviceInfo info = audio.device_info(i);
            if (info.max_input_channels > 0 && info.name == name) return i;
        }
    } catch (const AudioBackendError &e) {
        throw MicrophoneError(e.what());
    }
    return std::nullopt;
}

namespace {

// Windows and macOS: PortAudio names each device as the system's sound
// settings do, and a device's name is as stable as it gets there (an index
// changes whenever something is plugged in).
class PortAudioMicrophones : public Microphones {
public:
    std::unique_ptr<MicrophoneRoute> route(const Microphone &microphone, AudioBackend &audio) override {
        const std::optional<int> index = input_device_named(microphone.id, audio);
        if (!index) throw MicrophoneError("no input device is named " + microphone.id.toStdString());
        auto route = std::make_unique<MicrophoneRoute>();
        route->device = index;
        return route;
    }

    // PortAudio's list is read once when the library starts, so a device that
    // goes away during a recording shows only in the stream itself.
    std::unique_ptr<MicrophoneWatch> watch(const Microphone &, std::function<void()>) override { return nullptr; }

protected:
    std::vector<Microphone> _list(AudioBackend &audio) override {
        std::vector<Microphone> found;
        try {
            const int count = audio.host_api_device_count();
            for (int i = 0; i < count; ++i) {
                const AudioDeviceInfo info = audio.device_info(i);
                if (info.max_input_channels <= 0) continue;
                const bool listed = std::any_of(found.begin(), found.end(),
                                                [&](const Microphone &m) { return m.id == info.name; });
                if (!listed) found.push_back({info.name, info.name});
            }
        } catch (const AudioBackendError &e) {
            throw MicrophoneError(e.what());
        }
        return found;
    }
};

}  // namespace

std::shared_ptr<Microphones> portaudio_device_microphones() { return std::make_shared<PortAudioMicrophones>(); }
