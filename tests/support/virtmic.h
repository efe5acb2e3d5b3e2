#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Speech for the virtual microphone of the headless test session: the text is
// spoken by espeak-ng, converted by sox to raw signed 16-bit mono 16000 Hz and
// renamed into $SONAVEL_VIRTMIC_QUEUE, where the session's feeder plays it in real
// time and then leaves "NAME.raw.done" beside it.

// The session's two microphones: the default one ("virtmic") and a second one
// that is not the default, each with its feeder and queue.
inline const QString VIRTMIC_SOURCE = QStringLiteral("virtmic");
inline const QString VIRTMIC_DESCRIPTION = QStringLiteral("Sonavel Test Microphone");
inline const QString HEADSET_SOURCE = QStringLiteral("virtmic_headset");
inline const QString HEADSET_DESCRIPTION = QStringLiteral("Sonavel Test Headset");
inline constexpr const char *VIRTMIC_QUEUE_VARIABLE = "SONAVEL_VIRTMIC_QUEUE";
inline constexpr const char *HEADSET_QUEUE_VARIABLE = "SONAVEL_VIRTMIC_HEADSET_QUEUE";

// Whether the session's virtual microphone queue is there.
bool virtmic_available();
// Whether the second microphone's queue is there too.
bool headset_available();

struct VirtmicSpeech {
    double seconds = 0;    // length of the speech
    QString done_marker;   // appears once the last sample has been played
    // Waits until the speech has been played; false on time-out.
    bool wait_played(int timeout_ms) const;
};

// The speech of `text` as raw signed 16-bit mono 16000 Hz samples, made by
// espeak-ng and sox in a private temporary folder. Throws std::runtime_error
// when either fails or no sound comes out.
QByteArray synthesize_speech(const QString &text);

// Room tone without speech in the same format, as a real idle microphone hears
// a room: pink noise without its highest part, its peaks at `peak_db` dBFS,
// made by sox the same way every time. Throws std::runtime_error when sox fails.
QByteArray synthesize_room_noise(double seconds, double peak_db);

// Queues samples in the feeder's format (as synthesize_speech gives them) and
// returns at once; `queue` is the feeder's folder, the default microphone's
// when empty. Throws std::runtime_error when there is no queue or the samples
// cannot be put there.
VirtmicSpeech queue_virtmic_samples(const QByteArray &samples, const QString &queue = QString());

// Queues the samples, waits until they have been played when asked (throwing
// std::runtime_error if that takes far longer than the speech itself), and
// returns their duration in seconds.
double play_into_virtmic(const QByteArray &samples, bool wait_until_played, const QString &queue = QString());
// The same with the speech of `text`.
double speak_into_virtmic(const QString &text, bool wait_until_played, const QString &queue = QString());
// The second microphone's queue.
QString headset_queue();

// Reads a source of the session's sound server and throws the sound away, for
// as long as it lives. A pipe source takes from its feeder only while some
// stream records from it; a real microphone hears on regardless. With a drain,
// speech played into a microphone that nothing else records is heard (by no
// one) in real time, instead of waiting in the pipe for the next recording.
class SourceDrain {
public:
    // Throws std::runtime_error when pacat cannot be started.
    explicit SourceDrain(const QString &source_name);
    ~SourceDrain();
    SourceDrain(const SourceDrain &) = delete;
    SourceDrain &operator=(const SourceDrain &) = delete;

private:
    QProcess _pacat;
};

// A microphone the test plugs into the session's sound server and can unplug
// again, the way a USB headset comes and goes: a pipe source of its own with a
// description, fed by a feeder process (build/tools/virtmic_feeder) from a
// queue of its own and drained while it is plugged in. Unplugging unloads the
// source's module.
class PluggableMicrophone {
public:
    // Throws std::runtime_error when the source cannot be loaded or fed.
    PluggableMicrophone(const QString &source_name, const QString &description);
    ~PluggableMicrophone();
    PluggableMicrophone(const PluggableMicrophone &) = delete;
    PluggableMicrophone &operator=(const PluggableMicrophone &) = delete;

    void unplug();
    QString queue() const { return _dir.filePath(QStringLiteral("queue")); }

private:
    QTemporaryDir _dir;
    QString _module;
    std::unique_ptr<QProcess> _feeder;
    std::unique_ptr<SourceDrain> _drain;
};
