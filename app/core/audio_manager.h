#pragma once

#include "app/platform/audio_backend.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Receives every captured chunk on the capture thread while registered. Must be
// quick, must guard its own data and must not call back into the recorder.
class FrameListener {
public:
    virtual ~FrameListener() = default;
    virtual void on_frame(const QByteArray &chunk) = 0;
};

// Records the microphone as 16-bit samples, keeps the chunks in memory and, on
// stop, trims silence, normalises the level and writes "rec_{seconds}.wav".
class Recorder {
public:
    // Uses PortAudio; throws AudioBackendError when PortAudio cannot initialise.
    Recorder();
    explicit Recorder(std::unique_ptr<AudioBackend> backend);
    ~Recorder();

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void set_quality(const QString &quality);
    void start_recording();
    // The path of the file written, or no value when nothing was recorded. Throws
    // a std::exception when conditioning or writing the file fails.
    std::optional<QString> stop_recording();
    void close();

    // Null is ignored, a listener already held is not added again, removing an
    // unknown one does nothing. Once remove returns, the listener is not called.
    void add_frame_listener(FrameListener *callback);
    void remove_frame_listener(FrameListener *callback);

    // Conditioning of the captured chunks (runs inside stop_recording).
    QByteArray _process_audio();
    // Returns the input unchanged whenever it does not trim. Throws on data of odd length.
    QByteArray _trim_silence(const QByteArray &audio_data);
    // Returns the input unchanged when every sample is 0.
    QByteArray _normalize_audio(QByteArray audio_data);
    // Whether the window of `window` samples from `start` (cut short at the end of
    // the data) has a mean absolute amplitude of at least 300.
    static bool is_voiced(const qint16 *samples, qsizetype sample_count, qsizetype start, qsizetype window);

    // Frames per second / chunk x duration, truncated.
    static int max_frames_for(int rate, int chunk, int duration_sec);

    std::unique_ptr<AudioBackend> audio;
    std::unique_ptr<AudioInputStream> stream;
    QList<QByteArray> frames;  // guarded by _lock
    std::atomic<bool> is_recording{false};
    QString current_filename;
    int channels = 1;
    int rate = 8000;
    int chunk = 1024;
    SampleFormat format = SampleFormat::Int16;
    int max_recording_duration = 900;
    std::atomic<int> max_recording_frames{7031};
    std::vector<FrameListener *> _frame_listeners;  // guarded by _lock

    // Where recordings are written; AUDIOS_DIR() unless a test points it elsewhere.
    QString audios_dir;

private:
    std::optional<int> _find_input_device();
    void _open_and_start(std::optional<int> device, int channels, int rate, int chunk);
    CaptureResult _audio_callback(const char *data, qsizetype bytes, unsigned long status_flags);

    std::mutex _lock;
};
