#include "app/components/microphone_meter.h"

#include "app/core/audio_manager.h"
#include "app/utils/diagnostics.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

MicrophoneMeter::MicrophoneMeter(AudioBackend *audio, std::shared_ptr<Microphones> microphones, QWidget *parent)
    : QProgressBar(parent), _audio(audio), _microphones(std::move(microphones)) {
    setObjectName(QStringLiteral("microphoneLevel"));
    setAccessibleName(QStringLiteral("Microphone level"));
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
    setFixedHeight(6);
    setStyleSheet(QStringLiteral("QProgressBar { background-color: rgba(255, 255, 255, 0.15); border: none; "
                                 "border-radius: 3px; }"
                                 "QProgressBar::chunk { background-color: #4CAF50; border-radius: 3px; }"));
    _refresh.setInterval(REFRESH_MS);
    connect(&_refresh, &QTimer::timeout, this, &MicrophoneMeter::_refresh_bar);
}

MicrophoneMeter::~MicrophoneMeter() { stop(); }

int MicrophoneMeter::level_of(const char *data, qsizetype bytes) {
    const qsizetype count = bytes / 2;
    if (count == 0) return 0;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double sample = qFromLittleEndian<qint16>(data + 2 * i);
        sum += sample * sample;
    }
    const double rms = std::sqrt(sum / double(count));
    if (rms <= 0) return 0;
    const double dbfs = 20.0 * std::log10(rms / 32768.0);
    return std::clamp(static_cast<int>(std::lround((dbfs + 60.0) / 60.0 * 100.0)), 0, 100);
}

void MicrophoneMeter::listen_to(const QString &id) {
    stop();
    if (!_audio) return _not_listening(QStringLiteral("No audio device is available"));
    std::unique_ptr<MicrophoneRoute> route;
    if (!id.isEmpty()) {
        std::optional<Microphone> microphone;
        try {
            if (_microphones) microphone = _microphones->find(id, *_audio);
        } catch (const std::exception &e) {
            return _not_listening(exception_text(e));
        }
        if (!microphone) return _not_listening(QStringLiteral("Not connected"));
        try {
            route = _microphones->route(*microphone, *_audio);
        } catch (const std::exception &e) {
            return _not_listening(exception_text(e));
        }
    }
    auto loudest = _loudest;
    loudest->store(0);
    try {
        auto stream = _audio->open_input_stream(
            route ? route->device : std::nullopt, SampleFormat::Int16, 1, RATE, FRAMES_PER_BUFFER,
            [loudest](const char *data, qsizetype bytes, unsigned long) {
                const int level = level_of(data, bytes);
                int before = loudest->load();
                while (level > before && !loudest->compare_exchange_weak(before, level)) {
                }
                return CaptureResult::Continue;
            });
        stream->start();
        _stream = std::move(stream);
    } catch (const std::exception &e) {
        return _not_listening(exception_text(e));
    }
    setEnabled(true);
    setToolTip(QString());
    _refresh.start();
}

void MicrophoneMeter::stop() {
    _refresh.stop();
    if (_stream) {
        // Once stopped, no buffer arrives any more.
        stop_and_close(*_stream, QStringLiteral("the microphone level"));
        _stream.reset();
    }
    setValue(0);
}

void MicrophoneMeter::_refresh_bar() {
    const int heard = _loudest->exchange(0);
    // Out of range, setValue would leave the bar where it is.
    setValue(std::max(heard, std::max(0, value() - FALL_PER_REFRESH)));
}

void MicrophoneMeter::_not_listening(const QString &why) {
    print_line(QStringLiteral("DEBUG: Microphone level not available: ") + why);
    setValue(0);
    setEnabled(false);
    setToolTip(why);
}
