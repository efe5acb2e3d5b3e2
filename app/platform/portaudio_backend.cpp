#include "app/platform/audio_backend.h"

#include <portaudio.h>

#include <exception>
#include <future>
#include <string>

int sample_width(SampleFormat format) {
    switch (format) {
    case SampleFormat::Int16: return 2;
    case SampleFormat::Int32: return 4;
    case SampleFormat::Float32: return 4;
    }
    return 2;
}

namespace {

std::string pa_message(PaError err) {
    std::string text = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo *info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
    }
    return text + " [PortAudio error " + std::to_string(err) + "]";
}

void check(PaError err) {
    if (err < 0) throw AudioBackendError(pa_message(err));
}

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::Int16: return paInt16;
    case SampleFormat::Int32: return paInt32;
    case SampleFormat::Float32: return paFloat32;
    }
    return paInt16;
}

// Streams must not touch PortAudio once it has been terminated (Pa_Terminate has
// closed them already), so they share this flag with the backend.
struct Library {
    bool alive = false;
};

class PortAudioInputStream : public AudioInputStream {
public:
    PortAudioInputStream(std::shared_ptr<Library> library, CaptureCallback callback, qsizetype bytes_per_frame)
        : _library(std::move(library)), _callback(std::move(callback)), _bytes_per_frame(bytes_per_frame) {}

    ~PortAudioInputStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    void open(const PaStreamParameters &params, double rate, unsigned long frames_per_buffer) {
        check(Pa_OpenStream(&_stream, &params, nullptr, rate, frames_per_buffer, paNoFlag, &on_buffer, this));
    }

    void start() override {
        check(_usable() ? Pa_StartStream(_stream) : paBadStreamPtr);
    }

    void stop() override {
        check(_usable() ? Pa_StopStream(_stream) : paBadStreamPtr);
    }

    void close() override {
        if (!_stream) return;
        PaStream *stream = _stream;
        _stream = nullptr;
        if (_library->alive) check(Pa_CloseStream(stream));
    }

    bool is_active() override {
        if (!_usable()) return false;
        const PaError state = Pa_IsStreamActive(_stream);
        check(state);
        return state == 1;
    }

private:
    bool _usable() const { return _stream && _library->alive; }

    static int on_buffer(const void *input, void *, unsigned long frame_count, const PaStreamCallbackTimeInfo *,
                         PaStreamCallbackFlags status_flags, void *user_data) {
        auto *self = static_cast<PortAudioInputStream *>(user_data);
        if (!input) return paContinue;
        try {
            const qsizetype bytes = qsizetype(frame_count) * self->_bytes_per_frame;
            return self->_callback(static_cast<const char *>(input), bytes, status_flags) == CaptureResult::Complete
                       ? paComplete
                       : paContinue;
        } catch (...) {
            // Nothing may unwind into PortAudio's C code.
            return paContinue;
        }
    }

    std::shared_ptr<Library> _library;
    CaptureCallback _callback;
    qsizetype _bytes_per_frame;
    PaStream *_stream = nullptr;
};

class PortAudioBackend : public AudioBackend {
public:
    PortAudioBackend() : _library(std::make_shared<Library>()) {
        check(Pa_Initialize());
        _library->alive = true;
    }

    ~PortAudioBackend() override {
        if (_library->alive) {
            _library->alive = false;
            Pa_Terminate();
        }
    }

    int host_api_device_count() override {
        const PaHostApiInfo *info = Pa_GetHostApiInfo(0);
        if (!info) throw AudioBackendError("no host API 0 " + _why(Pa_GetHostApiCount()));
        return info->deviceCount;
    }

    AudioDeviceInfo device_info(int index) override {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
        if (!info) throw AudioBackendError("Invalid device index " + std::to_string(index));
        return AudioDeviceInfo{QString::fromUtf8(info->name), info->maxInputChannels};
    }

    int default_input_device() override {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) throw AudioBackendError("No Default Input Device Available");
        return index;
    }

    std::unique_ptr<AudioInputStream> open_input_stream(std::optional<int> device, SampleFormat format, int channels,
                                                        int rate, int frames_per_buffer,
                                                        CaptureCallback callback) override {
        if (!_library->alive) throw AudioBackendError(pa_message(paNotInitialized));
        const int index = device ? *device : default_input_device();
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
        if (!info) throw AudioBackendError(pa_message(paInvalidDevice));

        PaStreamParameters params{};
        params.device = index;
        params.channelCount = channels;
        params.sampleFormat = pa_format(format);
        // Dictation doesn't care about latency; a generous buffer avoids overflows
        // on slow sound servers.
        params.suggestedLatency = info->defaultHighInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;

        auto stream = std::make_unique<PortAudioInputStream>(_library, std::move(callback),
                                                             qsizetype(channels) * sample_width(format));
        stream->open(params, rate, static_cast<unsigned long>(frames_per_buffer));
        return stream;
    }

    void terminate() override {
        if (!_library->alive) return;
        _library->alive = false;
        check(Pa_Terminate());
    }

private:
    static std::string _why(int count) {
        return count < 0 ? "(" + pa_message(count) + ")" : "(" + std::to_string(count) + " host APIs)";
    }

    std::shared_ptr<Library> _library;
};

// A backend whose library is being initialised on another thread. The calls
// come from one thread, as the recorder's always do; the library itself is only
// ever used by one thread at a time, the starting thread first.
class BackgroundStartedBackend : public AudioBackend {
public:
    explicit BackgroundStartedBackend(std::function<std::unique_ptr<AudioBackend>()> start)
        : _starting(std::async(std::launch::async, std::move(start))) {}

    ~BackgroundStartedBackend() override {
        // PortAudio is terminated, if it started, by the backend it made.
        try {
            if (_starting.valid()) _starting.get();
        } catch (...) {
        }
    }

    void wait_until_started() override { _started(); }
    int host_api_device_count() override { return _started().host_api_device_count(); }
    AudioDeviceInfo device_info(int index) override { return _started().device_info(index); }
    int default_input_device() override { return _started().default_input_device(); }
    std::unique_ptr<AudioInputStream> open_input_stream(std::optional<int> device, SampleFormat format, int channels,
                                                        int rate, int frames_per_buffer,
                                                        CaptureCallback callback) override {
        return _started().open_input_stream(device, format, channels, rate, frames_per_buffer, std::move(callback));
    }
    void terminate() override { _started().terminate(); }

private:
    AudioBackend &_started() {
        if (_starting.valid()) {
            try {
                _backend = _starting.get();
            } catch (...) {
                _failure = std::current_exception();
            }
        }
        if (_failure) std::rethrow_exception(_failure);
        return *_backend;
    }

    std::future<std::unique_ptr<AudioBackend>> _starting;
    std::unique_ptr<AudioBackend> _backend;
    std::exception_ptr _failure;
};

}  // namespace

std::unique_ptr<AudioBackend> make_portaudio_backend() { return std::make_unique<PortAudioBackend>(); }

std::unique_ptr<AudioBackend> start_backend_in_background(std::function<std::unique_ptr<AudioBackend>()> start) {
    return std::make_unique<BackgroundStartedBackend>(std::move(start));
}

std::unique_ptr<AudioBackend> start_portaudio_backend() { return start_backend_in_background(make_portaudio_backend); }
