// Dictation latency and endurance, measured through the real program as a person
// uses it: the sonavel binary on the session's X server, a text window of another
// process holding focus, speech on the virtual microphone, the fake Gemini server
// as its own process, xdotool clicks. Must run inside the headless session:
//
//   bench/run-dictation-bench.sh [--runs N] [--recordings 10,60] [--rss-slack-kib K] [--shortcut-runs N]
//                                [--command-runs N]
//
// It measures
//   - from the server's answer to the text appearing in the target window (the
//     program waits 500 ms before it pastes; anything above that is ours);
//   - from the stop click to the request arriving at the server, for recordings
//     of the given lengths (speech filling all but a breath at either end);
//   - over a row of dictations: the recording file gone and the text landed after
//     each, the program's resident memory and thread count after each, and the
//     model calls each dictation made;
//   - over a row of dictations with the dictation shortcut held to talk: from
//     the key going down to the program's "Recording started" line, and from
//     the key going up to the request arriving at the server;
//   - the same over a row of dictations made with `sonavel --toggle` twice, as
//     a desktop's key binding runs it: from the first command's start (a new
//     process each time) to "Recording started", and from the second's to the
//     request.
// Every figure printed comes from this run. Exit status: 0 when every dictation
// worked and every target was met, 1 when a dictation (or the set-up) failed,
// 2 for bad options, 3 when all dictations worked but a target was missed.
#include "support/dictation_scene.h"
#include "support/virtmic.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <numeric>
#include <optional>
#include <vector>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel bench target");
constexpr int SAMPLE_RATE = 16000;
// The breath before the speech, the feeder's look at its queue and the breath
// after: what a recording of a given length leaves for speech.
constexpr int SPEECH_MARGIN_MS = 1400;
// From dictation 5 on, the caches a program fills once (fonts, icons, the
// network stack's first use) are warm; growth after that is what counts.
constexpr int WARM_DICTATION = 5;

const QStringList SHORT_SENTENCES = {
    QStringLiteral("Please send the quarterly report to the whole team by Friday."),
    QStringLiteral("The meeting moves to half past three in the small room."),
    QStringLiteral("Remind me to call the dentist tomorrow morning."),
    QStringLiteral("Add milk, bread and two lemons to the shopping list."),
    QStringLiteral("The build passed on every machine except the old laptop."),
};

const QStringList PARAGRAPH = {
    QStringLiteral("Good morning everyone, and thank you for making the time to join this review."),
    QStringLiteral("Over the last quarter the team shipped three releases and closed most of the open reports."),
    QStringLiteral("The largest change was the new storage layer, which cut the start up time in half."),
    QStringLiteral("We also moved the nightly builds to the new machines in the basement."),
    QStringLiteral("There were two outages, both short, and both caused by expired certificates."),
    QStringLiteral("From now on the certificates renew themselves a month before they run out."),
    QStringLiteral("Next quarter we want to finish the migration and retire the old servers."),
    QStringLiteral("We will need help from the network group for the firewall rules."),
    QStringLiteral("Please read the plan before Thursday and send your questions to me."),
    QStringLiteral("If nothing else comes up, we will start the work on the first of next month."),
};

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
    const double n = double(x.size());
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        num += (x[i] - mx) * (y[i] - my);
        den += (x[i] - mx) * (x[i] - mx);
    }
    return den > 0 ? num / den : 0.0;
}

QString ms(double value) { return QString::number(value, 'f', value == qint64(value) ? 0 : 1) + QStringLiteral(" ms"); }

// Speech of at least `seconds`, sentence after sentence of the paragraph,
// cut to exactly that length.
QByteArray paragraph_speech(double seconds) {
    const qsizetype wanted = qsizetype(seconds * SAMPLE_RATE) * 2;
    std::vector<QByteArray> sentences;
    for (const QString &sentence : PARAGRAPH) sentences.push_back(synthesize_speech(sentence));
    QByteArray speech;
    for (size_t i = 0; speech.size() < wanted; i = (i + 1) % sentences.size()) speech += sentences[i];
    speech.truncate(wanted);
    return speech;
}

struct Outcome {
    QString failure;  // empty when the dictation worked
    DictationScene::Recording recording;
    double sent_seconds = 0;
    qint64 stop_to_arrival_ms = 0;
    qint64 stop_to_worker_ms = -1;  // -1 when the worker's log line was not found
    qint64 answer_to_text_ms = 0;
    int model_calls = 0;
    qint64 rss_kib = -1;
    int threads = -1;
    QStringList thread_names;
};

// When the latest transcription worker started, from its log line
// "yyyy-MM-dd hh:mm:ss,zzz - INFO - Starting transcription of ..." (local time).
std::optional<qint64> last_worker_start_ms(const QString &output) {
    static const QRegularExpression LINE(
        QStringLiteral("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}) - INFO - Starting transcription of "));
    QString stamp;
    for (auto it = LINE.globalMatch(output); it.hasNext();) stamp = it.next().captured(1);
    if (stamp.isEmpty()) return std::nullopt;
    const QDateTime at = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
    if (!at.isValid()) return std::nullopt;
    return at.toMSecsSinceEpoch();
}

class Bench {
public:
    explicit Bench(DictationScene &scene) : _scene(scene) {}

    // One dictation from the first click to the program idle again, with the
    // program's memory and threads read at the end.
    Outcome dictate(const QByteArray &speech, int recording_ms, const QString &transcript,
                    DictationScene::Trigger trigger = DictationScene::Trigger::Click) {
        Outcome out;
        auto fail = [&](const QString &why) {
            out.failure = why + QStringLiteral("\n  the program's latest lines:\n") + _scene.diagnostics(15);
            return out;
        };
        if (!_scene.server.set_script({fake_text_answer(transcript)}) || !_scene.server.clear_requests())
            return fail(QStringLiteral("the fake server does not answer its admin calls"));
        if (!_scene.clear_target()) return fail(QStringLiteral("cannot empty the text window"));
        const QString removed = QStringLiteral("DEBUG: Success - removing audio file");
        const int removed_before = _scene.sonavel->count_output(removed);

        const auto recording = _scene.record_samples(speech, trigger, recording_ms);
        if (!recording) return fail(_scene.last_error());
        out.recording = *recording;

        if (!QTest::qWaitFor([&] { return _scene.target_text() == transcript; }, 30000 + recording_ms))
            return fail(QStringLiteral("the text did not land; the window holds \"%1\"").arg(_scene.target_text()));
        const qint64 text_changed = _scene.target_changed_ms();

        if (!_scene.sonavel->wait_for_output(removed, 5000, removed_before + 1))
            return fail(QStringLiteral("the program did not remove the recording after its success"));
        if (!QTest::qWaitFor([&] { return _scene.audios_dir_entries().isEmpty(); }, 5000)) {
            return fail(QStringLiteral("left behind in the audios folder: ") +
                        _scene.audios_dir_entries().join(QStringLiteral(", ")));
        }
        // Idle again: the bubble goes 1.5 s after the success. Memory and threads
        // are read from then on, when nothing of this dictation should be left.
        if (!window_gone(QStringLiteral("^Copied to clipboard!$"), 5000, _scene.sonavel->pid()))
            return fail(QStringLiteral("the \"Copied to clipboard!\" bubble did not go"));

        const QJsonArray requests = _scene.server.requests();
        out.model_calls = int(requests.size());
        if (requests.isEmpty()) return fail(QStringLiteral("the server saw no model request"));
        const QJsonObject first = requests.first().toObject();
        const QJsonObject last = requests.last().toObject();
        out.sent_seconds = first.value(QStringLiteral("audioFrames")).toDouble() / SAMPLE_RATE;
        out.stop_to_arrival_ms = qint64(first.value(QStringLiteral("arrivedMs")).toDouble()) - recording->stop_ms;
        // The worker's log line splits the way to the server in two: the stop
        // path on the GUI thread (stream stop, conditioning, WAV file) and the
        // worker's reading, converting and sending.
        const auto worker_started = last_worker_start_ms(_scene.sonavel->output());
        if (worker_started) out.stop_to_worker_ms = *worker_started - recording->stop_ms;
        // The last answer is the one whose text was pasted.
        out.answer_to_text_ms = text_changed - qint64(last.value(QStringLiteral("answeredMs")).toDouble());

        out.rss_kib = _scene.sonavel->resident_kib();
        out.threads = _scene.sonavel->thread_count();
        out.thread_names = _scene.sonavel->thread_names();
        if (out.rss_kib < 0 || out.threads <= 0) return fail(QStringLiteral("the program is gone"));
        return out;
    }

private:
    DictationScene &_scene;
};

QString summary_of(const std::vector<double> &values) {
    return QStringLiteral("median %1, max %2").arg(ms(median(values)), ms(*std::max_element(values.begin(), values.end())));
}

QString describe(const QString &label, const Outcome &o) {
    const double recorded = double(o.recording.stop_ms - o.recording.start_ms) / 1000.0;
    return QStringLiteral("%1: recording %2 s (speech %3 s, audio sent %4 s); model calls %5; stop -> request "
                          "arrived %6 ms (worker started at %7 ms); answer -> text in target %8 ms; RSS %9 KiB; "
                          "threads %10")
        .arg(label)
        .arg(recorded, 0, 'f', 2)
        .arg(o.recording.speech_seconds, 0, 'f', 2)
        .arg(o.sent_seconds, 0, 'f', 2)
        .arg(o.model_calls)
        .arg(o.stop_to_arrival_ms)
        .arg(o.stop_to_worker_ms)
        .arg(o.answer_to_text_ms)
        .arg(o.rss_kib)
        .arg(o.threads);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Dictation latency and endurance through the real program. Run it inside the headless session "
        "(bench/run-dictation-bench.sh)."));
    parser.addHelpOption();
    const QCommandLineOption runs_option(QStringLiteral("runs"),
                                         QStringLiteral("Dictations in a row for the endurance run (0 skips it)."),
                                         QStringLiteral("N"), QStringLiteral("50"));
    const QCommandLineOption recordings_option(
        QStringLiteral("recordings"),
        QStringLiteral("Lengths in seconds of the long recordings timed from the stop click to the request, "
                       "comma separated; \"none\" skips them."),
        QStringLiteral("LIST"), QStringLiteral("10,60"));
    const QCommandLineOption slack_option(
        QStringLiteral("rss-slack-kib"),
        QStringLiteral("Growth of resident memory from the warm dictation to the last still taken as steady."),
        QStringLiteral("KIB"), QStringLiteral("4096"));
    const QCommandLineOption shortcut_runs_option(
        QStringLiteral("shortcut-runs"),
        QStringLiteral("Dictations with the dictation shortcut held to talk (0 skips them)."), QStringLiteral("N"),
        QStringLiteral("20"));
    const QCommandLineOption command_runs_option(
        QStringLiteral("command-runs"), QStringLiteral("Dictations made with `sonavel --toggle` (0 skips them)."),
        QStringLiteral("N"), QStringLiteral("20"));
    parser.addOptions({runs_option, recordings_option, slack_option, shortcut_runs_option, command_runs_option});
    parser.process(app);

    bool ok = false;
    const int runs = parser.value(runs_option).toInt(&ok);
    if (!ok || runs < 0) {
        std::fprintf(stderr, "bench_dictation: --runs takes a whole number >= 0\n");
        return 2;
    }
    const int command_runs = parser.value(command_runs_option).toInt(&ok);
    if (!ok || command_runs < 0) {
        std::fprintf(stderr, "bench_dictation: --command-runs takes a whole number >= 0\n");
        return 2;
    }
    const int shortcut_runs = parser.value(shortcut_runs_option).toInt(&ok);
    if (!ok || shortcut_runs < 0) {
        std::fprintf(stderr, "bench_dictation: --shortcut-runs takes a whole number >= 0\n");
        return 2;
    }
    const qint64 slack_kib = parser.value(slack_option).toLongLong(&ok);
    if (!ok || slack_kib < 0) {
        std::fprintf(stderr, "bench_dictation: --rss-slack-kib takes a whole number >= 0\n");
        return 2;
    }
    std::vector<int> lengths;
    if (parser.value(recordings_option) != QLatin1String("none")) {
        for (const QString &item : parser.value(recordings_option).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int seconds = item.trimmed().toInt(&ok);
            if (!ok || seconds * 1000 <= SPEECH_MARGIN_MS + 500 || seconds > 600) {
                std::fprintf(stderr, "bench_dictation: --recordings takes lengths from 2 to 600 seconds\n");
                return 2;
            }
            lengths.push_back(seconds);
        }
    }

    if (!virtmic_available()) {
        std::fprintf(stderr,
                     "bench_dictation: no virtual microphone; run it inside scripts/headless-session.sh "
                     "(bench/run-dictation-bench.sh does)\n");
        return 1;
    }

    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_dictation: cannot create a temporary folder\n");
        return 1;
    }
    DictationScene scene(work.path(), TARGET_TITLE);
    const QString error = scene.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "bench_dictation: %s\n", qPrintable(error));
        return 1;
    }
    // The program settles (deferred start-up, first paint) before it is measured.
    QTest::qWait(1000);
    say(QStringLiteral("sonavel started: RSS %1 KiB; threads %2: %3")
            .arg(scene.sonavel->resident_kib())
            .arg(scene.sonavel->thread_count())
            .arg(scene.sonavel->thread_names().join(QStringLiteral(", "))));

    Bench bench(scene);
    std::vector<Outcome> all;
    auto finish_failed = [&](const QString &label, const Outcome &o) {
        say(QStringLiteral("FAILED %1: %2").arg(label, o.failure));
        say(QStringLiteral("summary: dictation failed after %1 good ones").arg(all.size()));
        scene.stop();
        return 1;
    };

    // Long recordings: the stop click to the request at the server.
    std::vector<std::pair<int, Outcome>> long_runs;
    for (const int seconds : lengths) {
        QByteArray speech;
        try {
            speech = paragraph_speech(double(seconds * 1000 - SPEECH_MARGIN_MS) / 1000.0);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_dictation: %s\n", e.what());
            return 1;
        }
        const QString label = QStringLiteral("recording of %1 s").arg(seconds);
        const Outcome o = bench.dictate(speech, seconds * 1000,
                                        QStringLiteral("Long dictation of %1 seconds has landed.").arg(seconds));
        if (!o.failure.isEmpty()) return finish_failed(label, o);
        say(describe(label, o));
        if (all.empty() || all.back().thread_names != o.thread_names)
            say(QStringLiteral("  threads now: ") + o.thread_names.join(QStringLiteral(", ")));
        long_runs.emplace_back(seconds, o);
        all.push_back(o);
    }

    // Endurance: dictations in a row.
    std::vector<QByteArray> sentences;
    try {
        for (const QString &sentence : SHORT_SENTENCES) sentences.push_back(synthesize_speech(sentence));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_dictation: %s\n", e.what());
        return 1;
    }
    std::vector<Outcome> row;
    for (int i = 1; i <= runs; ++i) {
        const QString label = QStringLiteral("dictation %1/%2").arg(i).arg(runs);
        // A text of its own each time, so a stale paste cannot pass for this one.
        const Outcome o = bench.dictate(sentences[size_t(i - 1) % sentences.size()], 0,
                                        QStringLiteral("Dictation number %1 has landed.").arg(i));
        if (!o.failure.isEmpty()) return finish_failed(label, o);
        say(describe(label, o));
        if (all.empty() || all.back().thread_names != o.thread_names)
            say(QStringLiteral("  threads now: ") + o.thread_names.join(QStringLiteral(", ")));
        row.push_back(o);
        all.push_back(o);
    }

    // The dictation shortcut, held to talk: the program runs again with it set.
    std::vector<Outcome> held;
    if (shortcut_runs > 0) {
        scene.dictation_keys = QStringLiteral("ctrl+alt+d");
        const QString restarted = scene.restart_program(
            {{QStringLiteral("dictation_shortcut"), QStringLiteral("Ctrl+Alt+D")}, {QStringLiteral("dictation_hold"), true}});
        if (!restarted.isEmpty()) {
            std::fprintf(stderr, "bench_dictation: %s\n", qPrintable(restarted));
            return 1;
        }
        QTest::qWait(1000);
    }
    for (int i = 1; i <= shortcut_runs; ++i) {
        const QString label = QStringLiteral("shortcut dictation %1/%2").arg(i).arg(shortcut_runs);
        const Outcome o = bench.dictate(sentences[size_t(i - 1) % sentences.size()], 0,
                                        QStringLiteral("Held dictation number %1 has landed.").arg(i),
                                        DictationScene::Trigger::ShortcutHold);
        if (!o.failure.isEmpty()) return finish_failed(label, o);
        say(describe(label, o) + QStringLiteral("; key down -> \"Recording started\" %1 ms")
                                     .arg(o.recording.started_seen_ms - o.recording.start_ms));
        held.push_back(o);
        all.push_back(o);
    }
    // The command line, as a desktop's key binding runs it.
    std::vector<Outcome> commanded;
    for (int i = 1; i <= command_runs; ++i) {
        const QString label = QStringLiteral("command dictation %1/%2").arg(i).arg(command_runs);
        const Outcome o = bench.dictate(sentences[size_t(i - 1) % sentences.size()], 0,
                                        QStringLiteral("Commanded dictation number %1 has landed.").arg(i),
                                        DictationScene::Trigger::Command);
        if (!o.failure.isEmpty()) return finish_failed(label, o);
        say(describe(label, o) + QStringLiteral("; --toggle -> \"Recording started\" %1 ms")
                                     .arg(o.recording.started_seen_ms - o.recording.start_ms));
        commanded.push_back(o);
        all.push_back(o);
    }
    scene.stop();

    say(QStringLiteral("summary:"));
    bool rss_ok = true, threads_ok = true, calls_ok = true;
    if (!all.empty()) {
        std::vector<double> paste;
        int fewest = all.front().model_calls, most = all.front().model_calls, total = 0;
        for (const Outcome &o : all) {
            paste.push_back(double(o.answer_to_text_ms));
            fewest = std::min(fewest, o.model_calls);
            most = std::max(most, o.model_calls);
            total += o.model_calls;
        }
        say(QStringLiteral("answer -> text in target, %1 dictations: %2 (500 ms of it is the paste delay)")
                .arg(all.size())
                .arg(summary_of(paste)));
        say(QStringLiteral("model calls per dictation: min %1, max %2; %3 calls for %4 dictations (target: 1)")
                .arg(fewest)
                .arg(most)
                .arg(total)
                .arg(all.size()));
        calls_ok = fewest == 1 && most == 1;
    }
    if (!held.empty()) {
        std::vector<double> to_started, to_request;
        for (const Outcome &o : held) {
            to_started.push_back(double(o.recording.started_seen_ms - o.recording.start_ms));
            to_request.push_back(double(o.stop_to_arrival_ms));
        }
        say(QStringLiteral("dictation shortcut held, %1 dictations: key down -> \"Recording started\" on the "
                           "program's output %2; key up -> request at the server %3")
                .arg(held.size())
                .arg(summary_of(to_started), summary_of(to_request)));
    }
    if (!commanded.empty()) {
        std::vector<double> to_started, to_request;
        for (const Outcome &o : commanded) {
            to_started.push_back(double(o.recording.started_seen_ms - o.recording.start_ms));
            to_request.push_back(double(o.stop_to_arrival_ms));
        }
        say(QStringLiteral("sonavel --toggle, %1 dictations: first command -> \"Recording started\" on the "
                           "program's output %2; second command -> request at the server %3")
                .arg(commanded.size())
                .arg(summary_of(to_started), summary_of(to_request)));
    }
    for (const auto &[seconds, o] : long_runs) {
        say(QStringLiteral("stop click -> request arrived, %1 s recording: %2 ms, of which stop click -> worker "
                           "started %3 ms (recorded %4 s, speech %5 s)")
                .arg(seconds)
                .arg(o.stop_to_arrival_ms)
                .arg(o.stop_to_worker_ms)
                .arg(double(o.recording.stop_ms - o.recording.start_ms) / 1000.0, 0, 'f', 2)
                .arg(o.recording.speech_seconds, 0, 'f', 2));
    }
    if (!row.empty()) {
        const size_t warm = std::min<size_t>(WARM_DICTATION, row.size()) - 1;
        const Outcome &w = row[warm];
        const Outcome &l = row.back();
        const qint64 growth = l.rss_kib - w.rss_kib;
        say(QStringLiteral("RSS after dictation %1: %2 KiB; after dictation %3: %4 KiB; difference %5%6 KiB "
                           "(target: within %7 KiB)")
                .arg(warm + 1)
                .arg(w.rss_kib)
                .arg(row.size())
                .arg(l.rss_kib)
                .arg(growth >= 0 ? QStringLiteral("+") : QString())
                .arg(growth)
                .arg(slack_kib));
        if (row.size() - warm >= 3) {
            std::vector<double> x, y;
            for (size_t i = warm; i < row.size(); ++i) {
                x.push_back(double(i + 1));
                y.push_back(double(row[i].rss_kib));
            }
            say(QStringLiteral("RSS trend from dictation %1 to %2: %3 KiB per dictation")
                    .arg(warm + 1)
                    .arg(row.size())
                    .arg(slope(x, y), 0, 'f', 1));
        }
        say(QStringLiteral("threads after dictation %1: %2; after dictation %3: %4 (target: the same)")
                .arg(warm + 1)
                .arg(w.threads)
                .arg(row.size())
                .arg(l.threads));
        if (w.thread_names != l.thread_names) {
            say(QStringLiteral("  threads after dictation %1: %2").arg(warm + 1).arg(w.thread_names.join(QStringLiteral(", "))));
            say(QStringLiteral("  threads after dictation %1: %2").arg(row.size()).arg(l.thread_names.join(QStringLiteral(", "))));
        }
        rss_ok = growth <= slack_kib;
        threads_ok = l.threads == w.threads;
    }
    auto verdict = [](bool measured, bool met) {
        return !measured ? QStringLiteral("not measured") : met ? QStringLiteral("met") : QStringLiteral("MISSED");
    };
    say(QStringLiteral("targets: RSS %1; threads %2; model calls %3")
            .arg(verdict(!row.empty(), rss_ok), verdict(!row.empty(), threads_ok), verdict(!all.empty(), calls_ok)));
    const bool targets_met = rss_ok && threads_ok && calls_ok;
    say(QStringLiteral("%1 dictations, 0 failed; every recording file removed and every text landed")
            .arg(all.size()));
    return targets_met ? 0 : 3;
}
