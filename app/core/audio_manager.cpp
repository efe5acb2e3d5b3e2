#include "app/core/audio_manager.h"

#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"
#include "app/utils/wav_file.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr qsizetype MIN_PROCESSED_BYTES = 1024;
constexpr int NORMALIZE_TARGET = 26213;  // 0.8 x 32767, truncated
constexpr qint64 VOICED_THRESHOLD = 300;  // mean absolute amplitude

struct QualityPreset {
    const char *name;
    int rate;
    int channels;
    int chunk;
};

constexpr QualityPreset QUALITY_PRESETS[] = {
    {"Fast", 8000, 1, 1024},
    {"Balanced", 16000, 1, 1024},
    {"High", 32000, 1, 2048},
};

QString what_of(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Samples are read straight from the byte array; a buffer that is not 2-aligned
// (only possible for raw-data wrappers) is copied once so the reads stay aligned.
QByteArray aligned(const QByteArray &data) {
    if (reinterpret_cast<std::uintptr_t>(data.constData()) % alignof(qint16) == 0) return data;
    return QByteArray(data.constData(), data.size());
}

}  // namespace

Recorder::Recorder() : Recorder(make_portaudio_backend()) {}

Recorder::Recorder(std::unique_ptr<AudioBackend> backend) : audio(std::move(backend)), audios_dir(AUDIOS_DIR()) {}

Recorder::~Recorder() {
    if (stream || audio) close();
}

int Recorder::max_frames_for(int rate, int chunk, int duration_sec) {
    return static_cast<int>(static_cast<double>(rate) / chunk * duration_sec);
}

void Recorder::set_quality(const QString &quality) {
    if (is_recording) {
        print_line(QStringLiteral("DEBUG: Cannot change audio quality while recording; keeping current params"));
        return;
    }
    const QualityPreset *preset = nullptr;
    for (const auto &p : QUALITY_PRESETS) {
        if (quality == QLatin1String(p.name)) preset = &p;
    }
    if (!preset) {
        for (const auto &p : QUALITY_PRESETS) {
            if (DEFAULT_AUDIO_QUALITY == QLatin1String(p.name)) preset = &p;
        }
    }
    rate = preset->rate;
    channels = preset->channels;
    chunk = preset->chunk;
    max_recording_frames = max_frames_for(rate, chunk, max_recording_duration);
    print_line(QStringLiteral("DEBUG: Applied audio quality '%1' -> rate=%2, channels=%3, chunk=%4")
                   .arg(QLatin1String(preset->name))
                   .arg(rate)
                   .arg(channels)
                   .arg(chunk));
}

std::optional<int> Recorder::_find_input_device() {
    try {
        if (!audio) throw AudioBackendError("audio resources have been released");
        const int count = audio->host_api_device_count();
        for (int i = 0; i < count; ++i) {
            const AudioDeviceInfo info = audio->device_info(i);
            if (info.max_input_channels > 0) {
                const QString name = info.name.toLower();
                if (name.contains(QLatin1String("mic")) || name.contains(QLatin1String("microphone"))) {
                    print_line(QStringLiteral("DEBUG: Selected microphone device: ") + name);
                    return i;
                }
            }
        }
        const int index = audio->default_input_device();
        const AudioDeviceInfo info = audio->device_info(index);
        print_line(QStringLiteral("DEBUG: Using default input device: ") + info.name);
        return index;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error finding input device: ") + what_of(e));
        return std::nullopt;
    }
}

void Recorder::_open_and_start(std::optional<int> device, int stream_channels, int stream_rate, int stream_chunk) {
    if (!audio) throw AudioBackendError("audio resources have been released");
    auto opened = audio->open_input_stream(
        device, format, stream_channels, stream_rate, stream_chunk,
        [this](const char *data, qsizetype bytes, unsigned long status) { return _audio_callback(data, bytes, status); });
    try {
        opened->start();
    } catch (...) {
        // A stream that opened but would not start is not left open behind us.
        try {
            opened->close();
        } catch (...) {
        }
        throw;
    }
    stream = std::move(opened);
}

void Recorder::start_recording() {
    if (is_recording) return;
    {
        std::lock_guard<std::mutex> guard(_lock);
        frames.clear();
        // Room for a full recording, so the capture thread never has to grow the list.
        frames.reserve(max_recording_frames + 1);
    }
    // The stream is opened without the lock: its callback takes it.
    const std::optional<int> device = _find_input_device();
    try {
        _open_and_start(device, channels, rate, chunk);
        is_recording = true;
        print_line(QStringLiteral("DEBUG: Recording started with device index %1")
                       .arg(device ? QString::number(*device) : QStringLiteral("None")));
        return;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error starting recording: ") + what_of(e));
    }
    try {
        _open_and_start(std::nullopt, channels, rate, chunk);
        is_recording = true;
        print_line(QStringLiteral("DEBUG: Recording started with default device"));
        return;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error starting recording with default device: ") + what_of(e));
    }
    try {
        _open_and_start(std::nullopt, 1, 8000, 1024);
        is_recording = true;
        channels = 1;
        rate = 8000;
        chunk = 1024;
        max_recording_frames = max_frames_for(rate, chunk, max_recording_duration);
        print_line(QStringLiteral("DEBUG: Recording started with safe fallback parameters (8kHz mono)"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Critical error starting recording even with safe params: ") + what_of(e));
    }
}

CaptureResult Recorder::_audio_callback(const char *data, qsizetype bytes, unsigned long status_flags) {
    if (status_flags != 0) print_line(QStringLiteral("DEBUG: Audio callback status: %1").arg(status_flags));
    const QByteArray captured(data, bytes);
    qsizetype held = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        frames.append(captured);
        for (FrameListener *listener : _frame_listeners) {
            try {
                listener->on_frame(captured);
            } catch (...) {
                // A faulty listener must not cost the recording or the other listeners.
            }
        }
        held = frames.size();
    }
    if (is_recording && held > max_recording_frames) {
        print_line(QStringLiteral("DEBUG: Maximum recording duration reached (%1s)").arg(max_recording_duration));
        return CaptureResult::Complete;
    }
    return CaptureResult::Continue;
}

std::optional<QString> Recorder::stop_recording() {
    if (!is_recording) return std::nullopt;
    is_recording = false;
    if (stream) {
        // Stopping waits for the callback's last buffer, so it runs without our lock.
        try {
            if (stream->is_active()) stream->stop();
        } catch (const std::exception &e) {
            print_line(QStringLiteral("DEBUG: Error stopping audio stream: ") + what_of(e));
        }
        try {
            stream->close();
        } catch (const std::exception &e) {
            print_line(QStringLiteral("DEBUG: Error closing audio stream: ") + what_of(e));
        }
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (frames.isEmpty()) return std::nullopt;
    }
    const QByteArray data = _process_audio();
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QString path = QDir(audios_dir).filePath(QStringLiteral("rec_%1.wav").arg(seconds));
    current_filename = path;
    write_wav_file(path, channels, rate, sample_width(format), data);
    return path;
}

void Recorder::close() {
    try {
        if (stream) {
            try {
                if (stream->is_active()) stream->stop();
            } catch (...) {
            }
            try {
                stream->close();
            } catch (...) {
            }
            stream.reset();
        }
        is_recording = false;
        if (audio) {
            std::unique_ptr<AudioBackend> released = std::move(audio);
            released->terminate();
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error closing audio resources: ") + what_of(e));
    }
}

void Recorder::add_frame_listener(FrameListener *callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> guard(_lock);
    if (std::find(_frame_listeners.begin(), _frame_listeners.end(), callback) == _frame_listeners.end()) {
        _frame_listeners.push_back(callback);
    }
}

void Recorder::remove_frame_listener(FrameListener *callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> guard(_lock);
    _frame_listeners.erase(std::remove(_frame_listeners.begin(), _frame_listeners.end(), callback),
                           _frame_listeners.end());
}

QByteArray Recorder::_process_audio() {
    QByteArray data;
    {
        std::lock_guard<std::mutex> guard(_lock);
        qsizetype total = 0;
        for (const QByteArray &f : frames) total += f.size();
        data.reserve(std::max(total, MIN_PROCESSED_BYTES));
        for (const QByteArray &f : frames) data.append(f);
    }
    if (data.size() < MIN_PROCESSED_BYTES) {
        print_line(QStringLiteral("DEBUG: Audio data too short, padding with silence"));
        data.resize(MIN_PROCESSED_BYTES, '\0');
    }
    QByteArray kept;
    try {
        kept = _trim_silence(data);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: _trim_silence failed: ") + what_of(e));
        kept = data;
    }
    // Drop our reference so the normalisation owns the only copy and works in place.
    data = QByteArray();
    return _normalize_audio(std::move(kept));
}

bool Recorder::is_voiced(const qint16 *samples, qsizetype sample_count, qsizetype start, qsizetype window) {
    const qsizetype end = std::min(sample_count, start + window);
    if (end <= start) return false;
    qint64 sum = 0;
    for (qsizetype i = start; i < end; ++i) {
        const qint32 v = samples[i];  // widened, so -32768 counts as 32768
        sum += v < 0 ? -v : v;
    }
    // mean >= 300, without the division: exact for integer sums.
    return sum >= VOICED_THRESHOLD * (end - start);
}

QByteArray Recorder::_trim_silence(const QByteArray &audio_data) {
    if (channels != 1 || format != SampleFormat::Int16 || audio_data.size() < 2) return audio_data;
    if (audio_data.size() % 2 != 0) {
        throw std::runtime_error("sample data of " + std::to_string(audio_data.size()) +
                                 " bytes is not a whole number of 16-bit samples");
    }
    const QByteArray buffer = aligned(audio_data);
    const auto *samples = reinterpret_cast<const qint16 *>(buffer.constData());
    const qsizetype count_all = buffer.size() / 2;
    const qint64 r = rate;
    const qsizetype window = std::max<qint64>(1, r * 20 / 1000);
    const qsizetype pad = r * 200 / 1000;
    const qsizetype minimum = r * 500 / 1000;

    qsizetype first = -1;
    for (qsizetype s = 0; s < count_all; s += window) {
        if (is_voiced(samples, count_all, s, window)) {
            first = s;
            break;
        }
    }
    if (first < 0) return audio_data;

    // Backward windows are aligned to the end of the data, not to its start.
    qsizetype last = -1;
    for (qsizetype j = std::max<qsizetype>(0, count_all - window); j >= 0; j -= window) {
        if (is_voiced(samples, count_all, j, window)) {
            last = std::min(count_all - 1, j + window);
            break;
        }
    }
    if (last < 0) return audio_data;

    const qsizetype start = std::max<qsizetype>(0, first - pad);
    const qsizetype end = std::min(count_all, last + pad);
    if (end <= start) return audio_data;
    const qsizetype kept = end - start;
    if (kept < minimum) {
        print_line(QStringLiteral("DEBUG: Trimmed audio too short; reverting to original to avoid empty payload"));
        return audio_data;
    }
    const qint64 divisor = std::max<qint64>(1, r);
    print_line(QStringLiteral("DEBUG: _trim_silence reduced duration from %1ms to %2ms")
                   .arg(qint64(count_all) * 1000 / divisor)
                   .arg(qint64(kept) * 1000 / divisor));
    return QByteArray(buffer.constData() + start * 2, kept * 2);
}

QByteArray Recorder::_normalize_audio(QByteArray audio_data) {
    if (audio_data.size() % 2 != 0) {
        throw std::runtime_error("sample data of " + std::to_string(audio_data.size()) +
                                 " bytes is not a whole number of 16-bit samples");
    }
    audio_data = aligned(audio_data);
    const qsizetype n = audio_data.size() / 2;
    const auto *in = reinterpret_cast<const qint16 *>(audio_data.constData());
    qint32 peak = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qint32 v = in[i];
        peak = std::max(peak, v < 0 ? -v : v);
    }
    if (peak == 0) return audio_data;
    const double factor = static_cast<double>(NORMALIZE_TARGET) / peak;
    auto *out = reinterpret_cast<qint16 *>(audio_data.data());  // detaches only if shared
    for (qsizetype i = 0; i < n; ++i) {
        // Truncation toward zero keeps every result within +-26213.
        out[i] = static_cast<qint16>(static_cast<qint32>(out[i] * factor));
    }
    return audio_data;
}
