#pragma once

#include <QByteArray>
#include <QString>

// Speech for the virtual microphone of the headless test session: the text is
// spoken by espeak-ng, converted by sox to raw signed 16-bit mono 16000 Hz and
// renamed into $SONAVEL_VIRTMIC_QUEUE, where the session's feeder plays it in real
// time and then leaves "NAME.raw.done" beside it.

// Whether the session's virtual microphone queue is there.
bool virtmic_available();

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
// returns at once. Throws std::runtime_error when there is no queue or the
// samples cannot be put there.
VirtmicSpeech queue_virtmic_samples(const QByteArray &samples);

// Queues the samples, waits until they have been played when asked (throwing
// std::runtime_error if that takes far longer than the speech itself), and
// returns their duration in seconds.
double play_into_virtmic(const QByteArray &samples, bool wait_until_played);
// The same with the speech of `text`.
double speak_into_virtmic(const QString &text, bool wait_until_played);
