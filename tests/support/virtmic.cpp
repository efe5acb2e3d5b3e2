#include "virtmic.h"

#include "programs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <stdexcept>

namespace {

QString queue_dir() { return qEnvironmentVariable("SONAVEL_VIRTMIC_QUEUE"); }

}  // namespace

bool virtmic_available() {
    const QString dir = queue_dir();
    return !dir.isEmpty() && QFileInfo(dir).isDir();
}

bool VirtmicSpeech::wait_played(int timeout_ms) const {
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(done_marker)) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(20);
    }
    return true;
}

QByteArray synthesize_speech(const QString &text) {
    QTemporaryDir work;
    if (!work.isValid()) throw std::runtime_error("cannot make a temporary folder for speech");
    const QString wav = work.filePath(QStringLiteral("speech.wav"));
    const QString raw = work.filePath(QStringLiteral("speech.raw"));

    // The text goes in on standard input, so nothing in it can act as an option.
    run_program(QStringLiteral("espeak-ng"), {QStringLiteral("--stdin"), QStringLiteral("-w"), wav}, text.toUtf8());
    run_program(QStringLiteral("sox"), {QStringLiteral("-t"), QStringLiteral("wav"), wav, QStringLiteral("-t"),
                                        QStringLiteral("raw"), QStringLiteral("-r"), QStringLiteral("16000"),
                                        QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                        QStringLiteral("16"), QStringLiteral("-e"), QStringLiteral("signed"), raw});
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the speech sox wrote");
    const QByteArray samples = file.readAll();
    if (samples.isEmpty()) throw std::runtime_error("espeak-ng produced no sound for the text");
    return samples;
}

QByteArray synthesize_room_noise(double seconds, double peak_db) {
    QTemporaryDir work;
    if (!work.isValid()) throw std::runtime_error("cannot make a temporary folder for noise");
    const QString raw = work.filePath(QStringLiteral("noise.raw"));
    // -R: the same noise on every run; -D: no dither.
    run_program(QStringLiteral("sox"),
                {QStringLiteral("-q"), QStringLiteral("-R"), QStringLiteral("-D"), QStringLiteral("-n"),
                 QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"), QStringLiteral("16000"),
                 QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                 QStringLiteral("-e"), QStringLiteral("signed"), raw, QStringLiteral("synth"),
                 QString::number(seconds), QStringLiteral("pinknoise"), QStringLiteral("lowpass"),
                 QStringLiteral("2000"), QStringLiteral("norm"), QString::number(peak_db)});
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the noise sox wrote");
    const QByteArray samples = file.readAll();
    if (samples.isEmpty()) throw std::runtime_error("sox produced no noise");
    return samples;
}

VirtmicSpeech queue_virtmic_samples(const QByteArray &samples) {
    if (!virtmic_available()) throw std::runtime_error("no virtual microphone: SONAVEL_VIRTMIC_QUEUE is not a folder");
    if (samples.isEmpty()) throw std::runtime_error("no samples to play");
    const QDir queue(queue_dir());
    const QString name = QStringLiteral("speech-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString part = queue.filePath(name + QStringLiteral(".part"));
    const QString raw = queue.filePath(name + QStringLiteral(".raw"));

    QFile file(part);
    if (!file.open(QIODevice::WriteOnly) || file.write(samples) != samples.size() || !file.flush()) {
        file.remove();
        throw std::runtime_error("cannot write speech into " + queue.path().toStdString());
    }
    file.close();
    // Renamed in whole, so the feeder never reads a half-written file.
    if (!QFile::rename(part, raw)) {
        QFile::remove(part);
        throw std::runtime_error("cannot move speech into " + queue.path().toStdString());
    }
    VirtmicSpeech speech;
    speech.seconds = double(samples.size() / 2) / 16000.0;
    speech.done_marker = raw + QStringLiteral(".done");
    return speech;
}

double play_into_virtmic(const QByteArray &samples, bool wait_until_played) {
    const VirtmicSpeech speech = queue_virtmic_samples(samples);
    if (wait_until_played) {
        // The feeder looks at the queue every 100 ms and plays in real time.
        const int timeout_ms = static_cast<int>(speech.seconds * 1000) * 3 + 10000;
        if (!speech.wait_played(timeout_ms)) throw std::runtime_error("the virtual microphone did not play the speech");
    }
    return speech.seconds;
}

double speak_into_virtmic(const QString &text, bool wait_until_played) {
    // Checked first: without a queue there is no point in making the speech.
    if (!virtmic_available()) throw std::runtime_error("no virtual microphone: SONAVEL_VIRTMIC_QUEUE is not a folder");
    return play_into_virtmic(synthesize_speech(text), wait_until_played);
}
