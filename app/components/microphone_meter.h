#pragma once

#include "app/platform/audio_backend.h"
#include "app/platform/microphones.h"

#include <QProgressBar>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

// A live level of one microphone for the settings dialog, so the user sees
// that it hears them before they dictate: a thin bar that screen readers know
// as "Microphone level", valued 0 to 100. It listens through the recorder's
// audio backend and keeps nothing it hears: no chunk is stored, no file is
// written. It stops listening when told to, and at the latest when destroyed.
class MicrophoneMeter : public QProgressBar {
    Q_OBJECT
public:
    MicrophoneMeter(AudioBackend *audio, std::shared_ptr<Microphones> microphones, QWidget *parent = nullptr);
    ~MicrophoneMeter() override;

    // Listens to the microphone `id` instead of the one before; empty text
    // means the system's default input.
    void listen_to(const QString &id);
    void stop();
    bool is_listening() const { return _stream != nullptr; }

    // The loudness of one chunk of 16-bit samples, its mean square level on a
    // scale where -60 dBFS and below is 0 and full scale is 100.
    static int level_of(const char *data, qsizetype bytes);

    static constexpr int RATE = 8000;
    static constexpr int FRAMES_PER_BUFFER = 400;  // 50 ms
    static constexpr int REFRESH_MS = 50;
    static constexpr int FALL_PER_REFRESH = 6;  // a falling bar is easier to read than a flickering one

private:
    void _refresh_bar();
    void _not_listening(const QString &why);

    AudioBackend *_audio;
    std::shared_ptr<Microphones> _microphones;
    std::unique_ptr<AudioInputStream> _stream;
    // The loudest chunk since the bar was last drawn; written on the capture thread.
    std::shared_ptr<std::atomic<int>> _loudest = std::make_shared<std::atomic<int>>(0);
    QTimer _refresh;
};
