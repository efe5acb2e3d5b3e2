#include "fake_audio_backend.h"

#include <QDir>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cmath>

struct FakeAudioState::Stream : AudioInputStream {
    Stream(std::shared_ptr<FakeAudioState> s, CaptureCallback cb) : state(std::move(s)), callback(std::move(cb)) {}
    ~Stream() override { shut(); }

    void start() override {
        if (state->failing_starts > 0) {
            --state->failing_starts;
            throw AudioBackendError("fake: stream refused to start");
        }
        ++state->starts;
        active = true;
        completed = false;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->running = this;
        }
        if (state->feed) {
            feeder = std::thread([this, feed = state->feed, limit = state->feed_limit] {
                for (int i = 0; (limit < 0 || i < limit) && active; ++i) {
                    const QByteArray chunk = feed(i);
                    if (callback(chunk.constData(), chunk.size(), 0) == CaptureResult::Complete) {
                        completed = true;
                        break;
                    }
                }
                feed_done = true;
            });
        }
    }

    // A failing stop or close has still done its work, as a device that
    // errs while it is released has; only the error is reported.
    void stop() override {
        ++state->stops;
        halt();
        if (state->stop_error) throw AudioBackendError(*state->stop_error);
    }

    void close() override {
        if (shut() && state->close_error) throw AudioBackendError(*state->close_error);
    }

    bool shut() {
        if (closed) return false;
        closed = true;
        halt();
        ++state->closes;
        return true;
    }

    bool is_active() override { return active && !completed && !closed; }

    void halt() {
        active = false;
        if (feeder.joinable()) feeder.join();  // like PortAudio: returns after the last callback
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->running == this) state->running = nullptr;
    }

    std::shared_ptr<FakeAudioState> state;
    CaptureCallback callback;
    std::thread feeder;
    std::atomic<bool> active{false};
    std::atomic<bool> completed{false};
    std::atomic<bool> feed_done{false};
    bool closed = false;
};

std::optional<CaptureResult> FakeAudioState::deliver(const QByteArray &chunk, unsigned long status_flags) {
    Stream *stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        stream = running;
    }
    if (!stream || !stream->is_active()) return std::nullopt;
    const CaptureResult result = stream->callback(chunk.constData(), chunk.size(), status_flags);
    if (result == CaptureResult::Complete) stream->completed = true;
    return result;
}

bool FakeAudioState::wait_feed_finished(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!running || running->feed_done) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

class FakeAudioBackend : public AudioBackend {
public:
    explicit FakeAudioBackend(std::shared_ptr<FakeAudioState> state) : _state(std::move(state)) {}

    int host_api_device_count() override {
        if (_state->device_query_error) throw AudioBackendError(*_state->device_query_error);
        return static_cast<int>(_state->devices.size());
    }

    AudioDeviceInfo device_info(int index) override {
        if (index < 0 || index >= static_cast<int>(_state->devices.size())) {
            throw AudioBackendError("fake: invalid device index " + std::to_string(index));
        }
        return _state->devices[static_cast<size_t>(index)];
    }

    int default_input_device() override {
        if (_state->default_input < 0) throw AudioBackendError("No Default Input Device Available");
        return _state->default_input;
    }

    std::unique_ptr<AudioInputStream> open_input_stream(std::optional<int> device, SampleFormat format, int channels,
                                                        int rate, int frames_per_buffer,
                                                        CaptureCallback callback) override {
        _state->opens.push_back({device, format, channels, rate, frames_per_buffer});
        if (_state->failing_opens > 0) {
            --_state->failing_opens;
            throw AudioBackendError("fake: open failed (attempt " + std::to_string(_state->opens.size()) + ")");
        }
        return std::make_unique<FakeAudioState::Stream>(_state, std::move(callback));
    }

    void terminate() override {
        _state->terminated = true;
        if (_state->terminate_error) throw AudioBackendError(*_state->terminate_error);
    }

private:
    std::shared_ptr<FakeAudioState> _state;
};

}  // namespace

std::unique_ptr<AudioBackend> make_fake_audio_backend(std::shared_ptr<FakeAudioState> state) {
    return std::make_unique<FakeAudioBackend>(std::move(state));
}

QByteArray pcm16(const std::vector<qint16> &samples) {
    QByteArray out(qsizetype(samples.size()) * 2, Qt::Uninitialized);
    for (size_t i = 0; i < samples.size(); ++i) qToLittleEndian(samples[i], out.data() + 2 * i);
    return out;
}

QByteArray pcm16_constant(qsizetype count, qint16 value) {
    return pcm16(std::vector<qint16>(static_cast<size_t>(count), value));
}

double synthetic_voice(double t) {
    const double pi = std::acos(-1.0);
    const double syllable = std::fmod(t, 0.25) / 0.25;  // four syllables a second
    const bool pause = std::fmod(t, 3.0) > 2.6;         // a breath every 3 s
    const double envelope = pause ? 0.0 : std::sin(pi * syllable);
    const double f0 = 120 + 30 * std::sin(2 * pi * 0.5 * t);
    return envelope * (6000 * std::sin(2 * pi * f0 * t) + 2500 * std::sin(2 * pi * 2 * f0 * t) +
                       1200 * std::sin(2 * pi * 3.1 * f0 * t));
}

QByteArray pcm16_voice(qsizetype first, qsizetype count, int rate, double gain) {
    std::vector<qint16> out(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        const double v = gain * synthetic_voice(double(first + i) / rate);
        out[size_t(i)] = static_cast<qint16>(std::clamp(v, -32768.0, 32767.0));
    }
    return pcm16(out);
}

std::vector<qint16> samples_of(const QByteArray &bytes) {
    std::vector<qint16> out(static_cast<size_t>(bytes.size() / 2));
    for (size_t i = 0; i < out.size(); ++i) out[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
    return out;
}

RecorderRig::RecorderRig(std::vector<AudioDeviceInfo> devices, int default_input) {
    state->devices = std::move(devices);
    state->default_input = default_input;
    recorder = std::make_unique<Recorder>(make_fake_audio_backend(state));
    recorder->audios_dir = dir.path();
}

QStringList RecorderRig::files() const { return QDir(dir.path()).entryList(QDir::Files); }
