#include "app/platform/linux/core/pulse_sources_core.h"
#include "app/platform/microphones.h"

namespace {

// PortAudio's ALSA device that goes through the sound server; "default" may be
// a card of its own on a machine set up without the server's ALSA plugin.
const QString PULSE_DEVICE = QStringLiteral("pulse");

class PulseRoute : public MicrophoneRoute {
public:
    explicit PulseRoute(const std::string &source) : _source(source) {}

private:
    PulseDefaultSource _source;
};

class PulseWatch : public MicrophoneWatch {
public:
    PulseWatch(const std::string &source, std::function<void()> lost) : _watch(source, std::move(lost)) {}

private:
    PulseSourceWatch _watch;
};

// The sound server's sources, by the descriptions the desktop's sound settings
// show; a capture reaches one through ALSA's PulseAudio device.
class PulseMicrophones : public Microphones {
public:
    std::unique_ptr<MicrophoneRoute> route(const Microphone &microphone, AudioBackend &audio) override {
        std::optional<int> device;
        try {
            const int count = audio.host_api_device_count();
            for (int i = 0; i < count && !device; ++i) {
                const AudioDeviceInfo info = audio.device_info(i);
                if (info.max_input_channels > 0 && info.name == PULSE_DEVICE) device = i;
            }
        } catch (const AudioBackendError &e) {
            throw MicrophoneError(e.what());
        }
        if (!device) {
            throw MicrophoneError("PortAudio has no \"pulse\" device to reach the sound server through "
                                  "(ALSA's PulseAudio plugin, libasound2-plugins, is missing)");
        }
        auto route = std::make_unique<PulseRoute>(microphone.id.toStdString());
        route->device = device;
        return route;
    }

    std::unique_ptr<MicrophoneWatch> watch(const Microphone &microphone, std::function<void()> lost) override {
        return std::make_unique<PulseWatch>(microphone.id.toStdString(), std::move(lost));
    }

protected:
    std::vector<Microphone> _list(AudioBackend &) override {
        std::vector<Microphone> found;
        try {
            for (const PulseSource &source : list_pulse_sources()) {
                found.push_back({QString::fromStdString(source.name), QString::fromStdString(source.description)});
            }
        } catch (const std::runtime_error &e) {
            throw MicrophoneError(e.what());
        }
        return found;
    }
};

}  // namespace

std::shared_ptr<Microphones> system_microphones() { return std::make_shared<PulseMicrophones>(); }
