#include "app/core/audio_manager.h"

#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"
#include "app/utils/wav_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>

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

std::string odd_length_message(qsizetype bytes) {
    return "sample data of " + std::to_string(bytes) + " bytes is not a whole number of 16-bit samples";
}

// Samples are read straight from the byte array; a buffer that is not 2-aligned
// (only possible for raw-data wrappers) is copied once so the reads stay aligned.
QByteArray aligned(const QByteArray &data) {
    if (reinterpret_cast<std::uintptr_t>(data.constData()) % alignof(qint16) == 0) return data;
    return QByteArray(data.constData(), data.size());
}

}  // namespace

RecordingWriteError::RecordingWriteError(const QString &path, const QString &why)
    : WavError("cannot write " + path.toStdString() + ": " + why.toStdString()), reason(why) {}

Recorder::Recorder() : Recorder(make_portaudio_backend(), system_microphones()) {}

Recorder::Recorder(std::unique_ptr<AudioBackend> backend, std::shared_ptr<Microphones> mics)
    : audio(std::move(backend)), audios_dir(AUDIOS_DIR()), microphones(std::move(mics)) {}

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
        print_line(QStringLiteral("DEBUG: Error finding input device: ") + exception_text(e));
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

std::unique_ptr<MicrophoneRoute> Recorder::_route_to_microphone(std::optional<Microphone> &chosen) {
    if (microphone.isEmpty() || !microphones || !audio) return nullptr;
    try {
        chosen = microphones->find(microphone, *audio);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error listing microphones: ") + exception_text(e));
    }
    if (!chosen) {
        // The setting stays: the device is used again once it is back.
        missing_microphone = microphones->name_of(microphone);
        print_line(QStringLiteral("DEBUG: Microphone %1 (%2) is not connected; recording from the default input")
                       .arg(missing_microphone, microphone));
        return nullptr;
    }
    try {
        auto route = microphones->route(*chosen, *audio);
        print_line(QStringLiteral("DEBUG: Recording from microphone %1 (%2)").arg(chosen->name, chosen->id));
        return route;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error reaching microphone %1: %2").arg(chosen->name, exception_text(e)));
        chosen.reset();
        return nullptr;
    }
}

void Recorder::_stop_watch() {
    // Once the watch is gone its callback cannot come any more.
    _watch.reset();
}

void Recorder::start_recording() {
    if (is_recording) return;
    cap_reached = false;
    microphone_lost = false;
    missing_microphone.clear();
    microphone_in_use.clear();
    _stop_watch();
    {
        std::lock_guard<std::mutex> guard(_lock);
        frames.clear();
        // Room for a full recording, so the capture thread never has to grow the list.
        frames.reserve(max_recording_frames + 1);
    }
    // Streams opened while the route lives capture from the chosen microphone:
    // the fallbacks below change the stream's parameters, not the microphone.
    std::optional<Microphone> chosen;
    std::unique_ptr<MicrophoneRoute> route = _route_to_microphone(chosen);
    // The stream is opened without the lock: its callback takes it.
    const std::optional<int> device = route ? route->device : _find_input_device();
    _start_stream(device);
    route.reset();
    if (!is_recording || !chosen) return;
    microphone_in_use = chosen->name;
    try {
        _watch = microphones->watch(*chosen, [this] { _on_microphone_gone(); });
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error watching microphone %1: %2").arg(chosen->name, exception_text(e)));
    }
}

void Recorder::_on_microphone_gone() {
    {
        // Set under the lock the capture appends with: once this returns, no
        // chunk is kept, not even one that was on its way meanwhile.
        std::lock_guard<std::mutex> guard(_lock);
        if (!is_recording || microphone_lost.exchange(true)) return;
    }
    print_line(QStringLiteral("DEBUG: Microphone %1 was disconnected during the recording").arg(microphone_in_use));
    if (on_microphone_lost) on_microphone_lost();
}

void Recorder::_start_stream(std::optional<int> device) {
    try {
        _open_and_start(device, channels, rate, chunk);
        is_recording = true;
        print_line(QStringLiteral("DEBUG: Recording started with device index %1")
                       .arg(device ? QString::number(*device) : QStringLiteral("None")));
        return;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error starting recording: ") + exception_text(e));
    }
    try {
        _open_and_start(std::nullopt, channels, rate, chunk);
        is_recording = true;
        print_line(QStringLiteral("DEBUG: Recording started with default device"));
        return;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error starting recording with default device: ") + exception_text(e));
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
        print_line(QStringLiteral("DEBUG: Critical error starting recording even with safe params: ") +
                   exception_text(e));
    }
}

CaptureResult Recorder::_audio_callback(const char *data, qsizetype bytes, unsigned long status_flags) {
    if (status_flags != 0) print_line(QStringLiteral("DEBUG: Audio callback status: %1").arg(status_flags));
    // What comes after the chosen microphone went away comes from another one
    // (the sound server moves the stream to its default): it is not kept.
    if (microphone_lost) return CaptureResult::Complete;
    const QByteArray captured(data, bytes);
    qsizetype held = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (microphone_lost) return CaptureResult::Complete;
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
        cap_reached = true;
        // The stream ends after this buffer, so this runs once per recording.
        if (on_duration_cap) on_duration_cap();
        return CaptureResult::Complete;
    }
    return CaptureResult::Continue;
}

void stop_and_close(AudioInputStream &stream, const QString &what) {
    try {
        if (stream.is_active()) stream.stop();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error stopping %1: %2").arg(what, exception_text(e)));
    }
    try {
        stream.close();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error closing %1: %2").arg(what, exception_text(e)));
    }
}

std::optional<QString> Recorder::stop_recording() {
    if (!is_recording) return std::nullopt;
    is_recording = false;
    _stop_watch();
    // Without our lock: the callback takes it.
    if (stream) stop_and_close(*stream, QStringLiteral("audio stream"));
    return save_recording();
}

std::optional<QString> Recorder::save_recording() {
    if (is_recording) return std::nullopt;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (frames.isEmpty()) return std::nullopt;
    }
    const Conditioned data = _condition();
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QString path = QDir(audios_dir).filePath(QStringLiteral("rec_%1.wav").arg(seconds));
    current_filename = path;
    _write_wav(path, data);
    return path;
}

void Recorder::close() {
    try {
        _stop_watch();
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
        print_line(QStringLiteral("Error closing audio resources: ") + exception_text(e));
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

void Recorder::SampleRuns::add(const qint16 *data, qsizetype count) {
    if (count <= 0) return;
    runs.push_back({data, count});
    starts.push_back(size);
    size += count;
}

namespace {

// Visits the contiguous pieces of [from, to): fn(pointer, count, offset from `from`).
template <typename Fn>
void for_each_piece(const Recorder::SampleRuns &s, qsizetype from, qsizetype to, Fn fn) {
    if (from >= to) return;
    size_t r = size_t(std::upper_bound(s.starts.begin(), s.starts.end(), from) - s.starts.begin()) - 1;
    qsizetype done = 0;
    while (from < to) {
        const auto &run = s.runs[r];
        const qsizetype offset = from - s.starts[r];
        const qsizetype n = std::min(run.count - offset, to - from);
        fn(run.data + offset, n, done);
        from += n;
        done += n;
        ++r;
    }
}

inline qint32 magnitude(qint16 v) {
    const qint32 w = v;  // widened, so -32768 counts as 32768
    return w < 0 ? -w : w;
}

// Fixed blocks of 16 samples let the compiler use vector instructions at the
// usual optimisation level; a long recording is scanned several times faster.
constexpr qsizetype LANES = 16;

qint64 sum_abs_of(const qint16 *p, qsizetype n) {
    qint64 sum = 0;
    qsizetype i = 0;
    for (; i + LANES <= n; i += LANES) {
        qint32 part = 0;  // at most 16 x 32768: no overflow
        for (qsizetype k = 0; k < LANES; ++k) part += magnitude(p[i + k]);
        sum += part;
    }
    for (; i < n; ++i) sum += magnitude(p[i]);
    return sum;
}

qint32 peak_of(const qint16 *p, qsizetype n) {
    qint32 peak = 0;
    qsizetype i = 0;
    for (; i + LANES <= n; i += LANES) {
        qint32 part = 0;
        for (qsizetype k = 0; k < LANES; ++k) part = std::max(part, magnitude(p[i + k]));
        peak = std::max(peak, part);
    }
    for (; i < n; ++i) peak = std::max(peak, magnitude(p[i]));
    return peak;
}

}  // namespace

qint64 Recorder::SampleRuns::sum_abs(qsizetype from, qsizetype to) const {
    qint64 sum = 0;
    for_each_piece(*this, from, to, [&sum](const qint16 *p, qsizetype n, qsizetype) { sum += sum_abs_of(p, n); });
    return sum;
}

qint32 Recorder::SampleRuns::peak(qsizetype from, qsizetype to) const {
    qint32 peak = 0;
    for_each_piece(*this, from, to,
                   [&peak](const qint16 *p, qsizetype n, qsizetype) { peak = std::max(peak, peak_of(p, n)); });
    return peak;
}

void Recorder::SampleRuns::scaled_copy(qsizetype from, qsizetype to, double factor, qint16 *out) const {
    for_each_piece(*this, from, to, [factor, out](const qint16 *p, qsizetype n, qsizetype at) {
        qint16 *dst = out + at;
        if (factor == 0) {
            std::memcpy(dst, p, size_t(n) * sizeof(qint16));
            return;
        }
        // Truncation toward zero keeps every result within +-26213.
        for (qsizetype i = 0; i < n; ++i) dst[i] = static_cast<qint16>(static_cast<qint32>(p[i] * factor));
    });
}

bool Recorder::_is_voiced(const SampleRuns &samples, qsizetype start, qsizetype window) {
    const qsizetype end = std::min(samples.size, start + window);
    if (end <= start) return false;
    // mean >= 300, without the division: exact for integer sums.
    return samples.sum_abs(start, end) >= VOICED_THRESHOLD * (end - start);
}

bool Recorder::is_voiced(const qint16 *samples, qsizetype sample_count, qsizetype start, qsizetype window) {
    SampleRuns runs;
    runs.add(samples, sample_count);
    return _is_voiced(runs, start, window);
}

double Recorder::_normalize_factor(qint32 peak) { return peak == 0 ? 0.0 : static_cast<double>(NORMALIZE_TARGET) / peak; }

std::pair<qsizetype, qsizetype> Recorder::_trim_range(const SampleRuns &samples) {
    const qsizetype count_all = samples.size;
    const std::pair<qsizetype, qsizetype> unchanged{0, count_all};
    const qint64 r = rate;
    const qsizetype window = std::max<qint64>(1, r * 20 / 1000);
    const qsizetype pad = r * 200 / 1000;
    const qsizetype minimum = r * 500 / 1000;

    qsizetype first = -1;
    for (qsizetype s = 0; s < count_all; s += window) {
        if (_is_voiced(samples, s, window)) {
            first = s;
            break;
        }
    }
    if (first < 0) return unchanged;

    // Backward windows are aligned to the end of the data, not to its start.
    qsizetype last = -1;
    for (qsizetype j = std::max<qsizetype>(0, count_all - window); j >= 0; j -= window) {
        if (_is_voiced(samples, j, window)) {
            last = std::min(count_all - 1, j + window);
            break;
        }
    }
    if (last < 0) return unchanged;

    const qsizetype start = std::max<qsizetype>(0, first - pad);
    const qsizetype end = std::min(count_all, last + pad);
    if (end <= start) return unchanged;
    const qsizetype kept = end - start;
    if (kept < minimum) {
        print_line(QStringLiteral("DEBUG: Trimmed audio too short; reverting to original to avoid empty payload"));
        return unchanged;
    }
    const qint64 divisor = std::max<qint64>(1, r);
    print_line(QStringLiteral("DEBUG: _trim_silence reduced duration from %1ms to %2ms")
                   .arg(qint64(count_all) * 1000 / divisor)
                   .arg(qint64(kept) * 1000 / divisor));
    return {start, end};
}

QByteArray Recorder::_trim_silence(const QByteArray &audio_data) {
    if (channels != 1 || format != SampleFormat::Int16 || audio_data.size() < 2) return audio_data;
    if (audio_data.size() % 2 != 0) throw std::runtime_error(odd_length_message(audio_data.size()));
    const QByteArray buffer = aligned(audio_data);
    SampleRuns samples;
    samples.add(reinterpret_cast<const qint16 *>(buffer.constData()), buffer.size() / 2);
    const auto [from, to] = _trim_range(samples);
    if (from == 0 && to == samples.size) return audio_data;
    return QByteArray(buffer.constData() + from * 2, (to - from) * 2);
}

QByteArray Recorder::_normalize_audio(QByteArray audio_data) {
    if (audio_data.size() % 2 != 0) throw std::runtime_error(odd_length_message(audio_data.size()));
    audio_data = aligned(audio_data);
    SampleRuns samples;
    samples.add(reinterpret_cast<const qint16 *>(audio_data.constData()), audio_data.size() / 2);
    const double factor = _normalize_factor(samples.peak(0, samples.size));
    if (factor == 0) return audio_data;
    // In place: detaches only if the caller still shares the buffer.
    auto *out = reinterpret_cast<qint16 *>(audio_data.data());
    SampleRuns in_place;
    in_place.add(out, samples.size);
    in_place.scaled_copy(0, samples.size, factor, out);
    return audio_data;
}

Recorder::Conditioned Recorder::_condition() {
    Conditioned c;
    {
        std::lock_guard<std::mutex> guard(_lock);
        c.keep_alive = frames;  // shared, not copied
    }
    qsizetype total = 0;
    bool usable_as_is = true;
    for (const QByteArray &f : c.keep_alive) {
        total += f.size();
        usable_as_is = usable_as_is && f.size() % 2 == 0 &&
                       reinterpret_cast<std::uintptr_t>(f.constData()) % alignof(qint16) == 0;
    }
    if (total < MIN_PROCESSED_BYTES || !usable_as_is) {
        // Short or odd data: join it into one array (small, or a broken capture).
        QByteArray joined;
        joined.reserve(std::max(total, MIN_PROCESSED_BYTES));
        for (const QByteArray &f : c.keep_alive) joined.append(f);
        if (joined.size() < MIN_PROCESSED_BYTES) {
            print_line(QStringLiteral("DEBUG: Audio data too short, padding with silence"));
            joined.resize(MIN_PROCESSED_BYTES, '\0');
        }
        c.keep_alive = {joined};
        total = joined.size();
    }
    for (const QByteArray &f : c.keep_alive) c.samples.add(reinterpret_cast<const qint16 *>(f.constData()), f.size() / 2);

    c.from = 0;
    c.to = c.samples.size;
    try {
        if (channels == 1 && format == SampleFormat::Int16 && total >= 2) {
            if (total % 2 != 0) throw std::runtime_error(odd_length_message(total));
            std::tie(c.from, c.to) = _trim_range(c.samples);
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: _trim_silence failed: ") + exception_text(e));
    }
    // Untrimmed odd data cannot be read as samples either.
    if (total % 2 != 0 && c.from == 0 && c.to == c.samples.size) throw std::runtime_error(odd_length_message(total));
    c.factor = _normalize_factor(c.samples.peak(c.from, c.to));
    return c;
}

QByteArray Recorder::_process_audio() {
    const Conditioned c = _condition();
    QByteArray out(c.byte_count(), Qt::Uninitialized);
    c.samples.scaled_copy(c.from, c.to, c.factor, reinterpret_cast<qint16 *>(out.data()));
    return out;
}

void Recorder::_write_wav(const QString &path, const Conditioned &data) {
    // Written straight from the chunks in blocks, so a long recording is never
    // copied whole in memory. Unbuffered, so each write reaches the system at
    // once and its failure is reported by the call that failed.
    constexpr qsizetype BLOCK = 32768;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw RecordingWriteError(path, file.errorString());
    }
    // A file cut short would only fail later, in the transcription: none is left.
    const auto fail = [&] {
        const QString reason = file.errorString();
        file.close();
        file.remove();
        throw RecordingWriteError(path, reason);
    };
    // A disk that fills up mid-write first takes part of the bytes without an
    // error ("Unknown error" if we stopped there); writing the rest makes the
    // system refuse and say why.
    const auto write_all = [&](const char *bytes, qint64 size) {
        for (qint64 done = 0; done < size;) {
            const qint64 written = file.write(bytes + done, size - done);
            if (written <= 0) fail();
            done += written;
        }
    };
    const QByteArray header =
        wav_header(channels, rate, sample_width(format), static_cast<quint32>(data.byte_count()));
    write_all(header.constData(), header.size());
    std::vector<qint16> block(static_cast<size_t>(std::min(BLOCK, data.to - data.from)));
    for (qsizetype at = data.from; at < data.to; at += BLOCK) {
        const qsizetype n = std::min(BLOCK, data.to - at);
        data.samples.scaled_copy(at, at + n, data.factor, block.data());
        write_all(reinterpret_cast<const char *>(block.data()), n * 2);
    }
}
