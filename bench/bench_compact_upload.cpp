// The compact upload on a slow link. The fake service runs as its own process and
// reads each request at a chosen rate (2 and 10 Mbit/s here, and loopback at full
// speed for comparison), so the upload's cost shows on this machine. For spoken
// takes of 10, 60 and 300 s it measures, alternating WAV and Ogg Vorbis:
//
//   stop -> request fully received: from the recorder's stop (conditioning and
//   the WAV file), through the speech check and the worker's start, to the
//   moment the service has read the last byte of the request;
//
// and the encoding on its own, for takes up to 900 s. The takes are espeak-ng
// speech (repeated to length, with a breath between sentences) brought to the
// recorder's 8 kHz and stopped through the real Recorder, as in a dictation.
//
//   build/bench/bench_compact_upload [--runs N] [--long-runs N] [--takes 10,60,300]
//                                    [--rates 2000000,10000000,0]
//
// Every figure printed is measured in this run; medians, with min and max.
#include "app/core/audio_manager.h"
#include "app/core/model_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "fakes/transcription_fixtures.h"
#include "support/captured_stdout.h"
#include "support/fake_audio_backend.h"
#include "support/fake_server_process.h"
#include "support/virtmic.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int RECORDER_RATE = 8000;
const QString PROMPT = QStringLiteral("Transcribe this audio.");

const QString SPEECH_TEXT = QStringLiteral(
    "Good morning everyone, and thank you for making the time to join this review. "
    "Over the last quarter the team shipped three releases and closed most of the open reports. "
    "The largest change was the new storage layer, which cut the start up time in half. "
    "We also moved the nightly builds to the new machines in the basement. "
    "There were two outages, both short, and both caused by expired certificates. "
    "Next quarter we want to finish the migration and retire the old servers.");

struct Stats {
    double median = 0, min = 0, max = 0;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

QString format_stats(const Stats &s, const char *unit) {
    return QStringLiteral("%1 %4 (min %2, max %3)")
        .arg(s.median, 0, 'f', 2)
        .arg(s.min, 0, 'f', 2)
        .arg(s.max, 0, 'f', 2)
        .arg(QLatin1String(unit));
}

// 16 kHz speech brought to 8 kHz: each output sample the mean of a pair, a
// plain low-pass before dropping every other sample.
QByteArray to_recorder_rate(const QByteArray &speech16k) {
    const qsizetype n = speech16k.size() / 4;
    QByteArray out(n * 2, '\0');
    for (qsizetype i = 0; i < n; ++i) {
        const int a = qFromLittleEndian<qint16>(speech16k.constData() + 4 * i);
        const int b = qFromLittleEndian<qint16>(speech16k.constData() + 4 * i + 2);
        qToLittleEndian(qint16((a + b) / 2), out.data() + 2 * i);
    }
    return out;
}

// `seconds` of the speech at the recorder's rate: half a second of room before
// and after, the sentences over and over with a breath between them, and a
// faint hiss throughout, as a microphone hears a quiet room.
QByteArray spoken_take(const QByteArray &speech, int seconds) {
    const qsizetype total = qsizetype(seconds) * RECORDER_RATE;
    const qsizetype edge = RECORDER_RATE / 2;
    const qsizetype breath = RECORDER_RATE * 3 / 10;
    std::vector<qint16> s(size_t(total), 0);
    const qsizetype speech_samples = speech.size() / 2;
    qsizetype at = edge;
    while (at < total - edge) {
        const qsizetype n = std::min(speech_samples, total - edge - at);
        for (qsizetype i = 0; i < n; ++i) s[size_t(at + i)] = qFromLittleEndian<qint16>(speech.constData() + 2 * i);
        at += n + breath;
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> hiss(-30, 30);
    QByteArray out(total * 2, '\0');
    for (qsizetype i = 0; i < total; ++i) {
        const int v = std::clamp(int(s[size_t(i)]) + hiss(rng), -32768, 32767);
        qToLittleEndian(qint16(v), out.data() + 2 * i);
    }
    return out;
}

struct Received {
    double stop_to_received_ms = -1;
    qint64 audio_bytes = 0;
    QString format;
    qint64 frames = 0;
    QString failure;
};

// One dictation's way from the stop to the service, as the workflow takes it:
// the recorder's stop (conditioning, the WAV file), the speech check on the
// file, then a worker that sends it.
Received stop_and_send(const QByteArray &take, bool compact, FakeServerProcess &fake,
                       const std::shared_ptr<GenerativeModel> &model) {
    // The recorder's diagnostic lines would come between the figures.
    CapturedStdout diagnostics;
    Received out;
    RecorderRig rig;
    Recorder &recorder = *rig.recorder;
    recorder.start_recording();
    for (qsizetype at = 0; at < take.size(); at += 2048) recorder.frames.append(take.mid(at, 2048));
    if (!fake.clear_requests()) {
        out.failure = QStringLiteral("the fake service does not answer");
        return out;
    }

    const qint64 stop_ms = QDateTime::currentMSecsSinceEpoch();
    const auto path = recorder.stop_recording();
    if (!path) {
        out.failure = QStringLiteral("no recording file");
        return out;
    }
    if (!recording_holds_speech(*path)) {
        out.failure = QStringLiteral("the speech check found no speech");
        return out;
    }
    TranscriberThread worker(*path, model, PROMPT);
    worker.compact_upload = compact;
    const WorkerOutcome outcome = run_worker(worker, 600000);
    if (!outcome.ended || outcome.finished.value(0).first != QLatin1String("success")) {
        out.failure = QStringLiteral("the transcription failed: ") + outcome.finished.value(0).second;
        return out;
    }
    const QJsonArray requests = fake.requests();
    if (requests.size() != 1) {
        out.failure = QStringLiteral("%1 requests instead of one").arg(requests.size());
        return out;
    }
    const QJsonObject r = requests.first().toObject();
    out.stop_to_received_ms = double(r.value("arrivedMs").toInteger() - stop_ms);
    out.audio_bytes = r.value("audioBytes").toInteger();
    out.format = r.value("audioFormat").toString();
    out.frames = r.value("audioFrames").toInteger();
    if (out.format != (compact ? QLatin1String("ogg") : QLatin1String("wav")))
        out.failure = QStringLiteral("the service got audio of the form \"%1\"").arg(out.format);
    return out;
}

QString rate_name(qint64 bits) {
    return bits == 0 ? QStringLiteral("loopback, unthrottled") : QStringLiteral("%1 Mbit/s").arg(double(bits) / 1e6);
}

QList<qint64> parse_list(const QString &text) {
    QList<qint64> out;
    for (const QString &item : text.split(',', Qt::SkipEmptyParts)) out.append(item.trimmed().toLongLong());
    return out;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runs_option("runs", "Dictations of each kind for takes up to 60 s.", "N", "5");
    const QCommandLineOption long_runs_option("long-runs", "Dictations of each kind for longer takes.", "N", "3");
    const QCommandLineOption takes_option("takes", "Take lengths in seconds.", "LIST", "10,60,300");
    const QCommandLineOption rates_option("rates", "Link rates in bits a second (0: unthrottled).", "LIST",
                                          "2000000,10000000,0");
    parser.addOptions({runs_option, long_runs_option, takes_option, rates_option});
    parser.process(app);
    const int runs = std::max(1, parser.value(runs_option).toInt());
    const int long_runs = std::max(1, parser.value(long_runs_option).toInt());
    const QList<qint64> takes = parse_list(parser.value(takes_option));
    const QList<qint64> rates = parse_list(parser.value(rates_option));

    QTemporaryDir dir;
    FakeServerProcess fake;
    if (!dir.isValid() || !fake.start(dir.path())) {
        std::fprintf(stderr, "bench: cannot start the fake service\n");
        return 1;
    }
    const auto model = model_for(fake.base_url(), QStringLiteral("bench-key"));

    QByteArray speech;
    try {
        speech = to_recorder_rate(synthesize_speech(SPEECH_TEXT));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
    std::printf("bench_compact_upload: espeak-ng speech, %.1f s of sentences repeated to length, recorded at %d Hz\n",
                double(speech.size() / 2) / RECORDER_RATE, RECORDER_RATE);
    std::printf("  the machine is shared: figures are medians of alternating runs (min, max beside them)\n\n");

    // The encoding alone: the worker's step from the 16 kHz WAV bytes to Ogg Vorbis.
    std::printf("Encoding alone (16 kHz WAV bytes -> Ogg Vorbis, one thread):\n");
    for (const int seconds : {10, 60, 300, 900}) {
        const QByteArray take = spoken_take(speech, seconds);
        const QByteArray wav16k = transcription::convert_to_16khz(encode_wav(1, RECORDER_RATE, 2, take));
        std::vector<double> ms;
        QByteArray ogg;
        for (int i = 0; i < (seconds >= 300 ? long_runs : runs); ++i) {
            QElapsedTimer timer;
            timer.start();
            ogg = transcription::compact_upload_audio(wav16k, RECORDER_RATE).data;
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        const Stats s = stats_of(ms);
        std::printf("  %4d s: WAV %9lld bytes -> Ogg %8lld bytes (1/%.1f, %.1f kbps), %s = %.0f x real time\n", seconds,
                    (long long)wav16k.size(), (long long)ogg.size(), double(wav16k.size()) / double(ogg.size()),
                    double(ogg.size()) * 8 / seconds / 1000, qPrintable(format_stats(s, "ms")),
                    seconds * 1000.0 / s.median);
    }

    std::printf("\nStop -> request fully received at the service:\n");
    bool failed = false;
    std::map<std::pair<qint64, qint64>, std::pair<Stats, Stats>> results;  // (rate, take) -> (WAV, compact)
    for (const qint64 rate : rates) {
        if (!fake.set_read_rate(rate)) {
            std::fprintf(stderr, "bench: the fake service did not take the read rate\n");
            return 1;
        }
        std::printf("  link %s\n", qPrintable(rate_name(rate)));
        for (const qint64 seconds : takes) {
            const QByteArray take = spoken_take(speech, int(seconds));
            std::vector<double> wav_ms, compact_ms;
            qint64 wav_bytes = 0, compact_bytes = 0;
            const int n = seconds > 60 ? long_runs : runs;
            for (int i = 0; i < n && !failed; ++i) {
                for (const bool compact : {false, true}) {
                    const Received r = stop_and_send(take, compact, fake, model);
                    if (!r.failure.isEmpty()) {
                        std::fprintf(stderr, "bench: %lld s take, %s: %s\n", (long long)seconds,
                                     compact ? "compact" : "WAV", qPrintable(r.failure));
                        failed = true;
                        break;
                    }
                    (compact ? compact_ms : wav_ms).push_back(r.stop_to_received_ms);
                    (compact ? compact_bytes : wav_bytes) = r.audio_bytes;
                }
            }
            if (failed) break;
            const Stats w = stats_of(wav_ms), c = stats_of(compact_ms);
            results[{rate, seconds}] = {w, c};
            std::printf("    %3lld s take (%d runs each): WAV %s [%lld bytes of audio]\n", (long long)seconds, n,
                        qPrintable(format_stats(w, "ms")), (long long)wav_bytes);
            std::printf("                            compact %s [%lld bytes], WAV / compact %.1f\n",
                        qPrintable(format_stats(c, "ms")), (long long)compact_bytes, w.median / c.median);
        }
        if (failed) break;
    }
    if (failed) return 1;

    const auto goal = results.find({2000000, 60});
    if (goal != results.end()) {
        const double compact_ms = goal->second.second.median;
        std::printf("\nGoal: a 60 s take fully received within 1500 ms of the stop at 2 Mbit/s with the compact "
                    "upload: median %.0f ms, %s (WAV: %.0f ms)\n",
                    compact_ms, compact_ms <= 1500 ? "met" : "missed", goal->second.first.median);
    }
    return 0;
}
