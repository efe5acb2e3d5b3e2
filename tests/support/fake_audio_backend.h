#pragma once

#include "app/core/audio_manager.h"
#include "app/platform/audio_backend.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A scripted stand-in for the audio library. The test keeps the shared state and
// hands the backend to a Recorder; chunks are delivered either by the test itself
// (`deliver`, on the calling thread) or by a feeder thread that a started stream
// runs at full speed (`feed`), the way a capture thread would.
struct FakeAudioState {
    struct OpenCall {
        std::optional<int> device;
        SampleFormat format;
        int channels;
        int rate;
        int frames_per_buffer;
    };

    // Script, set before use.
    std::vector<AudioDeviceInfo> devices;
    std::optional<std::string> device_query_error;  // thrown by host_api_device_count
    int default_input = -1;                         // -1: there is no default input device
    int failing_opens = 0;                          // the next N opens throw
    int failing_starts = 0;                         // the next N starts throw
    std::optional<std::string> stop_error;   // thrown by every stop, after stopping
    std::optional<std::string> close_error;  // thrown by the first close, after closing
    std::optional<std::string> terminate_error;
    // When set, a started stream feeds chunk i = feed(i) from a thread of its own
    // until it is stopped, the callback completes, or feed_limit chunks were sent.
    std::function<QByteArray(int index)> feed;
    int feed_limit = -1;

    // What happened.
    std::vector<OpenCall> opens;
    int starts = 0;
    int stops = 0;
    int closes = 0;
    bool terminated = false;

    // Runs the running stream's callback on this thread; no value when no stream
    // is running (never started, stopped, closed or completed).
    std::optional<CaptureResult> deliver(const QByteArray &chunk, unsigned long status_flags = 0);
    // Waits until the feeder thread of the running stream has ended.
    bool wait_feed_finished(int timeout_ms);

    struct Stream;
    std::mutex lock;  // guards `running`
    Stream *running = nullptr;
};

std::unique_ptr<AudioBackend> make_fake_audio_backend(std::shared_ptr<FakeAudioState> state);

// Chunk helpers: little-endian signed 16-bit samples.
QByteArray pcm16(const std::vector<qint16> &samples);
QByteArray pcm16_constant(qsizetype count, qint16 value);
// A voice-like sound `t` seconds into it, for tests that need speech without a
// speech synthesiser: syllables of three harmonics over a pitch gliding between
// 90 and 150 Hz, four a second, with a breath every 3 s; peaks near 9700.
double synthetic_voice(double t);
// Samples `first` to `first + count - 1` of it at `rate`, times `gain`, so
// successive calls continue one another.
QByteArray pcm16_voice(qsizetype first, qsizetype count, int rate, double gain = 1.0);
std::vector<qint16> samples_of(const QByteArray &bytes);

// A Recorder on the fake backend, writing its files into a temporary folder of
// its own. By default the backend has one input device, "pulse", which is also
// the default input.
struct RecorderRig {
    explicit RecorderRig(std::vector<AudioDeviceInfo> devices = {{QStringLiteral("pulse"), 32}}, int default_input = 0);
    std::shared_ptr<FakeAudioState> state = std::make_shared<FakeAudioState>();
    QTemporaryDir dir;
    std::unique_ptr<Recorder> recorder;
    QStringList files() const;
};
