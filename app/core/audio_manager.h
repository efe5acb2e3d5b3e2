#pragma once

#include "app/platform/audio_backend.h"
#include "app/platform/microphones.h"
#include "app/utils/wav_file.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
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

// The recording's file could not be written. `reason` is the system's own words
// for it ("No space left on device"); the message also names the file.
class RecordingWriteError : public WavError {
public:
    RecordingWriteError(const QString &path, const QString &reason);
    QString reason;
};

// Stops `stream` if it runs, then closes it; a failure of either is a line
// ("DEBUG: Error stopping {what}: …") and never stops the other. Stopping waits
// for the callback's last buffer, so the caller must not hold a lock that the
// callback takes.
void stop_and_close(AudioInputStream &stream, const QString &what);

// Records the microphone as 16-bit samples, keeps the chunks in memory and, on
// stop, trims silence, normalises the level and writes "rec_{seconds}.wav".
class Recorder {
public:
    // Uses PortAudio and the system's microphones; throws AudioBackendError
    // when PortAudio cannot initialise.
    Recorder();
    // Without `mics`, every recording comes from the default input.
    explicit Recorder(std::unique_ptr<AudioBackend> backend, std::shared_ptr<Microphones> mics = nullptr);
    ~Recorder();

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void set_quality(const QString &quality);
    void start_recording();
    // The path of the file written, or no value when nothing was recorded. Throws
    // RecordingWriteError when the file cannot be written (no partial file is
    // left) and another std::exception when the conditioning fails.
    std::optional<QString> stop_recording();
    // Conditions the chunks of the last recording and writes them as a new file:
    // what stop_recording does after stopping the stream. The chunks stay until
    // the next start, so a take whose file could not be written can be saved
    // again once there is room. No value while recording or with no chunks.
    std::optional<QString> save_recording();
    void close();

    // Null is ignored, a listener already held is not added again, removing an
    // unknown one does nothing. Once remove returns, the listener is not called.
    void add_frame_listener(FrameListener *callback);
    void remove_frame_listener(FrameListener *callback);

    // The conditioned samples of the captured chunks: padded, trimmed, normalised.
    // stop_recording writes the same samples straight to the file.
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
    // Set by the capture thread when a recording reaches max_recording_frames
    // and the stream ends; cleared by the next start.
    std::atomic<bool> cap_reached{false};
    // Called once on the capture thread when the cap ends a recording, so the
    // owner can stop it as a stop click would. Set it before the first start;
    // it must be quick and must not call back into the recorder.
    std::function<void()> on_duration_cap;

    // Where recordings are written; AUDIOS_DIR() unless a test points it elsewhere.
    QString audios_dir;

    // The microphones of this system, shared with the settings dialog.
    std::shared_ptr<Microphones> microphones;
    // The microphone the user chose, by its id; empty: the system default,
    // chosen as ever. Read at each start.
    QString microphone;
    // After a start: the name of the chosen microphone when it was not there,
    // so the take comes from the default input; empty otherwise.
    QString missing_microphone;
    // The name of the chosen microphone a running take comes from; empty
    // when it comes from the default input.
    QString microphone_in_use;
    // Set from the watch's thread when the chosen microphone goes away during
    // a recording: the stream ends there, with what it had captured, as at the
    // duration cap. Cleared by the next start.
    std::atomic<bool> microphone_lost{false};
    // Called once from the watch's thread when that happens, so the owner can
    // stop the recording as a stop click would. Same rules as on_duration_cap.
    std::function<void()> on_microphone_lost;

    // The samples of a recording as they lie in memory (the captured chunks, or
    // one array), so conditioning needs no joined copy of a long recording.
    struct SampleRuns {
        struct Run {
            const qint16 *data;
            qsizetype count;
        };
        std::vector<Run> runs;
        std::vector<qsizetype> starts;  // index of each run's first sample
        qsizetype size = 0;

        void add(const qint16 *data, qsizetype count);
        qint64 sum_abs(qsizetype from, qsizetype to) const;
        qint32 peak(qsizetype from, qsizetype to) const;
        // Writes samples [from, to) to `out`, each multiplied by `factor` and
        // truncated toward zero; a factor of 0 copies them unchanged.
        void scaled_copy(qsizetype from, qsizetype to, double factor, qint16 *out) const;
    };

    // What stop_recording writes: the kept range of the (padded) samples and the
    // normalisation factor.
    struct Conditioned {
        QList<QByteArray> keep_alive;  // the storage `samples` points into
        SampleRuns samples;
        qsizetype from = 0;
        qsizetype to = 0;
        double factor = 0;
        qsizetype byte_count() const { return (to - from) * 2; }
    };
    // Pads, trims and finds the normalisation factor; prints the diagnostic lines.
    // Throws when the data cannot be read as 16-bit samples.
    Conditioned _condition();
    // The kept range [from, to) after trimming; the whole range when nothing is trimmed.
    std::pair<qsizetype, qsizetype> _trim_range(const SampleRuns &samples);
    static bool _is_voiced(const SampleRuns &samples, qsizetype start, qsizetype window);
    static double _normalize_factor(qint32 peak);

private:
    void _write_wav(const QString &path, const Conditioned &data);
    std::optional<int> _find_input_device();
    // The route to the chosen microphone, or null for the default input (no
    // choice, the microphone is not there, or it cannot be reached).
    std::unique_ptr<MicrophoneRoute> _route_to_microphone(std::optional<Microphone> &chosen);
    void _stop_watch();
    // The three start attempts on `device`, then the default input twice.
    void _start_stream(std::optional<int> device);
    void _on_microphone_gone();
    std::unique_ptr<MicrophoneWatch> _watch;
    void _open_and_start(std::optional<int> device, int channels, int rate, int chunk);
    CaptureResult _audio_callback(const char *data, qsizetype bytes, unsigned long status_flags);

    std::mutex _lock;
};
