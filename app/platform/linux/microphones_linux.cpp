#include "app/platform/linux/core/pulse_sources_core.h"
#include "app/platform/microphones.h"

#include <QByteArray>

#include <optional>

namespace {

const char *const DEFAULT_SOURCE_VARIABLE = "PULSE_SOURCE";

// PortAudio's ALSA device that goes through the sound server; "default" may be
// a card of its own on a machine set up without the server's ALSA plugin.
const QString PULSE_DEVICE = QStringLiteral("pulse");

// While the route lives, a libpulse connection made by this process takes the
// chosen source as its default; the variable is put back as it was afterwards.
//
// Why the environment: ALSA's pulse plugin makes a new libpulse context at each
// open, on the opening thread, and libpulse takes a new context's default
// source from PULSE_SOURCE; the capture then runs on the chosen source from its
// very first sample, through the recorder's usual PortAudio path and settings.
// Moving the stream with libpulse once it has connected would mean finding our
// own stream among the server's, and would leave its first buffers on the
// default source. The variable is set only on the GUI thread and only for the
// moment of an open, through Qt, so Qt's own readers take the same lock; other
// libraries read the environment without one, which is why it is not left set.
class PulseRoute : public MicrophoneRoute {
public:
    explicit PulseRoute(const QString &source) {
        if (qEnvironmentVariableIsSet(DEFAULT_SOURCE_VARIABLE)) _previous = qgetenv(DEFAULT_SOURCE_VARIABLE);
        qputenv(DEFAULT_SOURCE_VARIABLE, source.toUtf8());
    }
    ~PulseRoute() override {
        if (_previous) {
            qputenv(DEFAULT_SOURCE_VARIABLE, *_previous);
        } else {
            qunsetenv(DEFAULT_SOURCE_VARIABLE);
        }
    }
    PulseRoute(const PulseRoute &) = delete;
    PulseRoute &operator=(const PulseRoute &) = delete;

private:
    std::optional<QByteArray> _previous;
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
        const std::optional<int> device = input_device_named(PULSE_DEVICE, audio);
        if (!device) {
            throw MicrophoneError("PortAudio has no \"pulse\" device to reach the sound server through "
                                  "(ALSA's PulseAudio plugin, libasound2-plugins, is missing)");
        }
        auto route = std::make_unique<PulseRoute>(microphone.id);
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
