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
#include "test_paths.h"

namespace {

QString queue_dir() { return qEnvironmentVariable(VIRTMIC_QUEUE_VARIABLE); }

bool is_queue(const QString &dir) { return !dir.isEmpty() && QFileInfo(dir).isDir(); }

// What a program wrote on standard output; throws when it fails.
QByteArray program_output(const QString &program, const QStringList &args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000)) throw std::runtime_error("cannot start " + program.toStdString());
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error(program.toStdString() + " failed: " + process.readAllStandardError().toStdString());
    }
    return process.readAllStandardOutput();
}

}  // namespace

bool virtmic_available() { return is_queue(queue_dir()); }

bool headset_available() { return is_queue(headset_queue()); }

QString headset_queue() { return qEnvironmentVariable(HEADSET_QUEUE_VARIABLE); }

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

VirtmicSpeech queue_virtmic_samples(const QByteArray &samples, const QString &queue_path) {
    const QString path = queue_path.isEmpty() ? queue_dir() : queue_path;
    if (!is_queue(path)) throw std::runtime_error("no virtual microphone: " + path.toStdString() + " is not a folder");
    if (samples.isEmpty()) throw std::runtime_error("no samples to play");
    const QDir queue(path);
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

double play_into_virtmic(const QByteArray &samples, bool wait_until_played, const QString &queue) {
    const VirtmicSpeech speech = queue_virtmic_samples(samples, queue);
    if (wait_until_played) {
        // The feeder looks at the queue every 100 ms and plays in real time.
        const int timeout_ms = static_cast<int>(speech.seconds * 1000) * 3 + 10000;
        if (!speech.wait_played(timeout_ms)) throw std::runtime_error("the virtual microphone did not play the speech");
    }
    return speech.seconds;
}

double speak_into_virtmic(const QString &text, bool wait_until_played, const QString &queue) {
    // Checked first: without a queue there is no point in making the speech.
    const QString path = queue.isEmpty() ? queue_dir() : queue;
    if (!is_queue(path)) throw std::runtime_error("no virtual microphone: " + path.toStdString() + " is not a folder");
    return play_into_virtmic(synthesize_speech(text), wait_until_played, path);
}

SourceDrain::SourceDrain(const QString &source_name) {
    _pacat.setStandardOutputFile(QProcess::nullDevice());
    _pacat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _pacat.start(QStringLiteral("pacat"),
                 {QStringLiteral("--record"), QStringLiteral("--raw"), QStringLiteral("--device=") + source_name});
    if (!_pacat.waitForStarted(10000)) throw std::runtime_error("cannot start pacat to drain " + source_name.toStdString());
}

SourceDrain::~SourceDrain() {
    if (_pacat.state() == QProcess::NotRunning) return;
    _pacat.terminate();
    if (!_pacat.waitForFinished(5000)) {
        _pacat.kill();
        _pacat.waitForFinished(5000);
    }
}

PluggableMicrophone::PluggableMicrophone(const QString &source_name, const QString &description) {
    if (!_dir.isValid()) throw std::runtime_error("cannot make a folder for a microphone");
    const QString fifo = _dir.filePath(QStringLiteral("fifo"));
    QDir().mkpath(queue());
    // The module makes the FIFO; the feeder then opens it for writing.
    _module = QString::fromUtf8(
                  program_output(QStringLiteral("pactl"),
                                 {QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                                  QStringLiteral("source_name=") + source_name, QStringLiteral("file=") + fifo,
                                  QStringLiteral("format=s16le"), QStringLiteral("rate=16000"),
                                  QStringLiteral("channels=1"),
                                  QStringLiteral("source_properties=\"device.description='%1'\"").arg(description)}))
                  .trimmed();
    _feeder = std::make_unique<QProcess>();
    _feeder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _feeder->start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/virtmic_feeder"),
                   {fifo, queue(), QStringLiteral("16000")});
    if (!_feeder->waitForStarted(10000)) {
        unplug();
        throw std::runtime_error("cannot start the feeder of a plugged microphone");
    }
    _drain = std::make_unique<SourceDrain>(source_name);
}

PluggableMicrophone::~PluggableMicrophone() {
    try {
        unplug();
    } catch (...) {
    }
    if (_feeder && _feeder->state() != QProcess::NotRunning) {
        _feeder->terminate();
        if (!_feeder->waitForFinished(5000)) {
            _feeder->kill();
            _feeder->waitForFinished(5000);
        }
    }
}

void PluggableMicrophone::unplug() {
    _drain.reset();
    if (_module.isEmpty()) return;
    const QString module = _module;
    _module.clear();
    run_program(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module});
}
