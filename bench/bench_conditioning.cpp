// How long stopping a full-length recording keeps the GUI thread busy: conditioning
// (trim, normalise) plus writing the WAV file for 900 s at 8000 Hz, against
// a plain memcpy of the same samples and against sox doing the same trimming and
// normalising on the same input file. Then the speech check after the stop, on
// 60 s and 900 s, beside the stop itself. Every figure printed is measured here.
#include "app/core/audio_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/utils/wav_file.h"
#include "tests/support/fake_audio_backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

constexpr int RATE = 8000;
constexpr int RUNS = 5;

enum class Speech { MiddleThird, Throughout, None };

// Silence with a little hiss for the first third, speech-like sound (voiced
// syllables of a few harmonics under an envelope, with pauses) for the second,
// then silence again; or speech throughout, or hiss only.
std::vector<qint16> make_recording(int seconds, Speech speech) {
    const qsizetype total = qsizetype(seconds) * RATE;
    std::vector<qint16> s(static_cast<size_t>(total));
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> hiss(-20, 20);
    const qsizetype speech_from = speech == Speech::MiddleThird ? total / 3 : speech == Speech::None ? total : 0;
    const qsizetype speech_to = speech == Speech::MiddleThird ? 2 * total / 3 : total;
    for (qsizetype i = 0; i < total; ++i) {
        double v = hiss(rng);
        if (i >= speech_from && i < speech_to) v += synthetic_voice(double(i - speech_from) / RATE);
        s[static_cast<size_t>(i)] = static_cast<qint16>(std::clamp(v, -32768.0, 32767.0));
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Stops a recorder that holds `samples` in 1024-sample chunks, as after a
// capture, and adds the time of stop_recording itself, which blocks the GUI
// thread, to `ms`. The file written, or no value after printing why.
std::optional<QString> timed_stop(RecorderRig &rig, const QByteArray &samples, std::vector<double> &ms) {
    Recorder &recorder = *rig.recorder;
    recorder.start_recording();
    for (qsizetype at = 0; at < samples.size(); at += 2048) recorder.frames.append(samples.mid(at, 2048));
    QElapsedTimer timer;
    timer.start();
    const auto path = recorder.stop_recording();
    ms.push_back(timer.nsecsElapsed() / 1e6);
    if (!path) std::fprintf(stderr, "no file written\n");
    return path;
}

// Measures one input; returns false when something failed.
bool measure(const char *title, const QByteArray &samples, const QTemporaryDir &dir) {
    const QString in_path = dir.filePath(QStringLiteral("in.wav"));
    write_wav_file(in_path, 1, RATE, 2, samples);
    std::printf("%s: %lld samples (%.0f s at %d Hz), %.1f MB\n", title, (long long)(samples.size() / 2),
                double(samples.size() / 2) / RATE, RATE, samples.size() / 1e6);

    // Our stop.
    std::vector<double> ours_ms;
    qint64 kept_samples = 0;
    for (int run = 0; run < RUNS; ++run) {
        RecorderRig rig;
        const auto path = timed_stop(rig, samples, ours_ms);
        if (!path) return false;
        kept_samples = read_wav_file(*path).frame_count;
        QFile::remove(*path);
    }

    // A plain copy of the same bytes into memory that is already mapped.
    std::vector<double> memcpy_ms;
    QByteArray target(samples.size(), '\0');
    for (int run = 0; run < RUNS; ++run) {
        QElapsedTimer timer;
        timer.start();
        std::memcpy(target.data(), samples.constData(), size_t(samples.size()));
        memcpy_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    volatile char sink = target[samples.size() / 2];
    (void)sink;

    // sox on the same file: trim leading and trailing silence, normalise to -1.94 dBFS (0.8).
    std::vector<double> sox_ms;
    qint64 sox_samples = 0;
    const QString sox_out = dir.filePath(QStringLiteral("sox.wav"));
    const QStringList sox_args = {in_path, sox_out, "silence", "1", "0.02", "1%", "reverse", "silence", "1",
                                  "0.02",  "1%",    "reverse", "norm", "-1.94"};
    for (int run = 0; run < RUNS; ++run) {
        QProcess sox;
        QElapsedTimer timer;
        timer.start();
        sox.start(QStringLiteral("sox"), sox_args);
        if (!sox.waitForFinished(600000) || sox.exitStatus() != QProcess::NormalExit || sox.exitCode() != 0) {
            std::fprintf(stderr, "sox failed: %s %s\n", qPrintable(sox.errorString()),
                         sox.readAllStandardError().constData());
            return false;
        }
        sox_ms.push_back(timer.nsecsElapsed() / 1e6);
        sox_samples = (QFileInfo(sox_out).size() - 44) / 2;
    }

    const double ours = median(ours_ms);
    const double copy = median(memcpy_ms);
    const double sox = median(sox_ms);
    std::printf("  kept: ours %lld samples (%.1f s), sox %lld samples (%.1f s)\n", (long long)kept_samples,
                kept_samples / double(RATE), (long long)sox_samples, sox_samples / double(RATE));
    std::printf("  medians of %d runs:\n", RUNS);
    std::printf("    ours (stop_recording: trim + normalise + write): %9.2f ms  "
                "(blocks the calling thread this long)\n", ours);
    std::printf("    memcpy of the same %.1f MB:                        %9.2f ms  ours/memcpy = %.1f\n",
                samples.size() / 1e6, copy, ours / copy);
    std::printf("    sox silence/reverse/silence/reverse/norm:        %9.2f ms  sox/ours = %.1f\n", sox,
                sox / ours);
    return true;
}

// The stop, then the speech check on what it wrote, as the workflow makes it:
// recording_holds_speech reads the file back and judges its samples. The check
// runs on the GUI thread after the stop, so its cost adds to the stop's.
bool measure_check(const char *title, const QByteArray &samples) {
    std::vector<double> stop_ms, check_ms;
    bool speech = false;
    for (int run = 0; run < RUNS; ++run) {
        RecorderRig rig;
        const auto path = timed_stop(rig, samples, stop_ms);
        if (!path) return false;
        QElapsedTimer timer;
        timer.start();
        const bool answer = recording_holds_speech(*path);
        check_ms.push_back(timer.nsecsElapsed() / 1e6);
        if (run > 0 && answer != speech) {
            std::fprintf(stderr, "the check answered differently on the same recording\n");
            return false;
        }
        speech = answer;
        QFile::remove(*path);
    }
    const double stop = median(stop_ms);
    const double check = median(check_ms);
    std::printf("  %-34s %9.2f ms %9.2f ms %8.1f %%   %s\n", title, stop, check, 100.0 * check / stop,
                speech ? "speech" : "no speech");
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!measure("speech in the middle third", pcm16(make_recording(900, Speech::MiddleThird)), dir)) return 1;
    if (!measure("speech throughout", pcm16(make_recording(900, Speech::Throughout)), dir)) return 1;

    std::printf("\nspeech check after the stop, %d Hz, medians of %d runs:\n", RATE, RUNS);
    std::printf("  %-34s %12s %12s %10s   %s\n", "recording", "stop", "check", "check/stop", "answer");
    for (int seconds : {60, 900}) {
        const struct {
            const char *name;
            Speech speech;
        } kinds[] = {{"speech in the middle third", Speech::MiddleThird}, {"hiss only", Speech::None}};
        for (const auto &kind : kinds) {
            const QString title = QStringLiteral("%1 s, %2").arg(seconds).arg(QLatin1String(kind.name));
            if (!measure_check(qPrintable(title), pcm16(make_recording(seconds, kind.speech)))) return 1;
        }
    }
    return 0;
}
