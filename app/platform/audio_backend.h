#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The few things the recorder needs from an audio library: list devices, find the
// default input, and run a 16-bit capture stream with a callback. Kept small so
// the device choice and the fallback attempts can be driven by a fake in tests.

class AudioBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SampleFormat { Int16, Int32, Float32 };

// Bytes per sample of each format.
int sample_width(SampleFormat format);

struct AudioDeviceInfo {
    QString name;
    int max_input_channels = 0;
};

enum class CaptureResult { Continue, Complete };

// Called on the library's capture thread once per buffer with the captured bytes
// (frames x channels x sample width) and the library's status flags (0 = fine).
using CaptureCallback = std::function<CaptureResult(const char *data, qsizetype bytes, unsigned long status_flags)>;

class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Each throws AudioBackendError with the library's message on failure.
    virtual void start() = 0;
    // Returns once the callback has finished its last buffer.
    virtual void stop() = 0;
    // Safe to call more than once; the stream is unusable afterwards.
    virtual void close() = 0;
    virtual bool is_active() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Number of devices of the first host API. Throws AudioBackendError.
    virtual int host_api_device_count() = 0;
    // Information on a device by its global index. Throws AudioBackendError.
    virtual AudioDeviceInfo device_info(int index) = 0;
    // Index of the system's default input device. Throws AudioBackendError when
    // there is none.
    virtual int default_input_device() = 0;
    // Opens (does not start) an input stream; no device means the default input.
    // Throws AudioBackendError.
    virtual std::unique_ptr<AudioInputStream> open_input_stream(std::optional<int> device, SampleFormat format,
                                                                int channels, int rate, int frames_per_buffer,
                                                                CaptureCallback callback) = 0;
    // Releases the library. Throws AudioBackendError.
    virtual void terminate() = 0;
    // Returns once the library has started; throws AudioBackendError when it
    // could not. Only a library started in the background has to wait.
    virtual void wait_until_started() {}
};

// The PortAudio implementation. Initialises PortAudio; throws AudioBackendError
// when that fails.
std::unique_ptr<AudioBackend> make_portaudio_backend();
// The same, with PortAudio initialised on a thread of its own (asking the sound
// system for its devices takes tens of milliseconds, which the window can spend
// being built). Every call waits for the start; a failed start is thrown by
// wait_until_started and by every call.
std::unique_ptr<AudioBackend> start_portaudio_backend();
// The same with any library: `start` runs on a thread of its own. What
// start_portaudio_backend does, open to a start that a test holds back or fails.
std::unique_ptr<AudioBackend> start_backend_in_background(std::function<std::unique_ptr<AudioBackend>()> start);
