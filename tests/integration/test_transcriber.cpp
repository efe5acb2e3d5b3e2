// The transcription worker end to end against the fake service: the calls it
// makes, what it reports, its time-out and stop, and bad input.
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "fakes/fake_gemini_server.h"
#include "fakes/transcription_fixtures.h"
#include "support/captured_stdout.h"
#include "support/fake_audio_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>

#include <unistd.h>

Q_DECLARE_METATYPE(FakeAnswer)
Q_DECLARE_METATYPE(QList<FakeAnswer>)

namespace {

const QString PROMPT = QStringLiteral("Transcribe this audio.");

const QString VALID = QStringLiteral(
    "{\"instruction\":null,\"context\":null,\"entities\":[],\"requirements\":[],\"constraints\":[],"
    "\"output_format\":null,\"original_text\":\"Plain words.\"}");
const QString VALID2 = QStringLiteral(
    "{\"instruction\":\"Send it\",\"context\":null,\"entities\":[\"Bob\"],\"requirements\":[],\"constraints\":[],"
    "\"output_format\":null,\"original_text\":\"Send it to Bob.\"}");
const QString INVALID_JSON = QStringLiteral(
    "Model returned invalid JSON. Ensure output is a single JSON object with exact keys and no surrounding text.");

FakeAnswer empty_first() { return FakeAnswer::no_content("MAX_TOKENS"); }

// Two channels of 16-bit samples as one interleaved run.
QByteArray interleaved(const QByteArray &left, const QByteArray &right) {
    QByteArray out;
    for (qsizetype i = 0; i + 1 < qMin(left.size(), right.size()); i += 2) out += left.mid(i, 2) + right.mid(i, 2);
    return out;
}

// How closely two runs of 16-bit samples follow each other, from -1 to 1
// (the normalised cross-correlation at no offset).
double correlation(const QByteArray &a, const QByteArray &b) {
    const qsizetype n = qMin(a.size(), b.size()) / 2;
    double ab = 0, aa = 0, bb = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double x = qFromLittleEndian<qint16>(a.constData() + 2 * i);
        const double y = qFromLittleEndian<qint16>(b.constData() + 2 * i);
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}  // namespace

class TestTranscriber : public QObject {
    Q_OBJECT

    FakeGeminiServer server;
    std::shared_ptr<GenerativeModel> model;
    QTemporaryDir dir;
    QString speech;  // one second at 8000 Hz, the recorder's default

    QString wav_file(const QString &name, const QByteArray &bytes) {
        const QString path = dir.filePath(name);
        write_file(path, bytes);
        return path;
    }

    // One transcription of the speech file against `script`, which is followed
    // by an answer that would show up in the text if an extra call were made.
    WorkerOutcome transcribe_counting_calls(QList<FakeAnswer> script, bool enhance, bool json) {
        script.append(FakeAnswer::text("EXTRA CALL"));
        server.set_script(script);
        TranscriberThread worker(speech, model, PROMPT, enhance, json);
        return run_worker(worker);
    }

    // Waits for the run to end. A run that does not is set free by answering
    // its held calls, so a failing test neither hangs nor leaves a thread
    // running under a worker about to be destroyed.
    bool ended_within(TranscriberThread &worker, int limit_ms) {
        if (worker.wait(limit_ms)) return true;
        for (int i = 0; i < 40 && !worker.wait(250); ++i) server.release_held_connections();
        return false;
    }
    WorkerOutcome run_bounded(TranscriberThread &worker, int limit_ms) {
        const WorkerOutcome out = run_worker(worker, limit_ms);
        if (!out.ended) ended_within(worker, 0);
        return out;
    }

    // Where a run meets a call that never answers: the first call, or one of
    // the follow-ups. The script goes on with an answer that shows up if the
    // run carries on past the stall.
    void stalled_call_rows() {
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QList<FakeAnswer>>("script");
        QTest::addColumn<int>("calls");  // the stalled call's number
        const FakeAnswer plain = FakeAnswer::text("Plain words.");
        const FakeAnswer never = FakeAnswer::never();
        QTest::newRow("first call") << false << false << QList{never} << 1;
        QTest::newRow("JSON follow-up") << false << true << QList{FakeAnswer::text(VALID), never} << 2;
        QTest::newRow("fallback transcript") << false << false << QList{empty_first(), never} << 2;
        QTest::newRow("fallback enhancement") << true << false << QList{empty_first(), plain, never} << 3;
        QTest::newRow("fallback JSON conversion") << false << true << QList{empty_first(), plain, never} << 3;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY(server.listen());
        model = model_for(server);
        speech = wav_file("speech.wav", encode_wav(1, 8000, 2, ramp_samples(8000)));
    }
    void init() {
        server.set_script({});
        server.clear_requests();
        server.set_read_rate(0);
    }
    void cleanup() {
        server.release_held_connections();
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 10000);
    }

    void calls_per_run_data() {
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QList<FakeAnswer>>("script");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        const QString none = "No transcription returned (finish_reason=MAX_TOKENS).";
        const FakeAnswer text = FakeAnswer::text("Hello world.");
        const FakeAnswer plain = FakeAnswer::text("Plain words.");
        const FakeAnswer nothing = FakeAnswer::empty_candidates();
        QTest::newRow("plain, first has text") << false << false << QList{text} << 1 << "success" << "Hello world.";
        QTest::newRow("plain, both empty") << false << false << QList{empty_first(), nothing} << 2 << "error" << none;
        QTest::newRow("plain, transcript") << false << false << QList{empty_first(), plain} << 2 << "success"
                                           << "Plain words.";
        QTest::newRow("enhance, first has text") << true << false << QList{text} << 1 << "success" << "Hello world.";
        QTest::newRow("enhance, both empty") << true << false << QList{empty_first(), nothing} << 2 << "error" << none;
        QTest::newRow("enhance, transcript")
            << true << false << QList{empty_first(), plain, FakeAnswer::text("Polished words.")} << 3 << "success"
            << "Polished words.";
        QTest::newRow("json, first has text")
            << false << true << QList{FakeAnswer::text("Plain words."), FakeAnswer::text(VALID)} << 2 << "success" << VALID;
        QTest::newRow("json, both empty") << false << true << QList{empty_first(), nothing} << 2 << "error" << none;
        QTest::newRow("json, transcript")
            << false << true << QList{empty_first(), plain, FakeAnswer::text(VALID), FakeAnswer::text(VALID2)} << 4
            << "success" << VALID2;
        QTest::newRow("enhance and json, first has text")
            << true << true << QList{FakeAnswer::text(VALID), FakeAnswer::text(VALID2)} << 2 << "success" << VALID2;
        QTest::newRow("enhance and json, both empty") << true << true << QList{empty_first(), nothing} << 2 << "error"
                                                      << none;
        QTest::newRow("enhance and json, transcript")
            << true << true
            << QList{empty_first(), plain, FakeAnswer::text("Polished words."), FakeAnswer::text(VALID),
                     FakeAnswer::text(VALID2)}
            << 5 << "success" << VALID2;
    }
    void calls_per_run() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(QList<FakeAnswer>, script);
        QFETCH(int, calls);
        QFETCH(QString, status);
        QFETCH(QString, text);
        const WorkerOutcome out = transcribe_counting_calls(script, enhance, json);
        QVERIFY(out.ended);
        QCOMPARE(server.request_count(), calls);
        QCOMPARE(out.finished.size(), 1);
        QCOMPARE(out.finished.first().first, status);
        QCOMPARE(out.finished.first().second, text);
    }

    void each_call_carries_its_own_request() {
        server.set_script({empty_first(), FakeAnswer::text("Plain words."), FakeAnswer::text("Polished words."),
                           FakeAnswer::text(VALID), FakeAnswer::text(VALID2)});
        TranscriberThread worker(speech, model, PROMPT, true, true);
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished.value(0).first, QString("success"));
        const QList<RecordedRequest> r = server.requests();
        QCOMPARE(r.size(), 5);
        const QString p = PROMPT + "\n\n";
        const transcription::Instructions first = transcription::build_instructions(PROMPT, true, true);

        QCOMPARE(r[0].instruction, first.first_request_text());
        QCOMPARE(r[1].instruction, transcription::plain_transcript_request(p));
        QCOMPARE(r[2].instruction, transcription::enhancement_request());
        QCOMPARE(r[3].instruction, transcription::json_conversion_request(p));
        QCOMPARE(r[4].instruction, transcription::json_conversion_request(p));
        // The audio goes with the first two calls, the same bytes both times.
        QCOMPARE(r[0].audio_rate, 16000);
        QCOMPARE(r[0].audio_frames, qint64(16000));
        QCOMPARE(r[1].audio, r[0].audio);
        QCOMPARE(r[2].second_text.value_or("?"), QString("Plain words."));
        QCOMPARE(r[3].second_text.value_or("?"), QString("Polished words."));
        QCOMPARE(r[4].second_text.value_or("?"), VALID);

        const QList<QPair<QString, int>> configs = {
            {"application/json", 1024}, {"text/plain", 4096}, {"text/plain", 4096},
            {"application/json", 1024}, {"application/json", 1024}};
        for (int i = 0; i < 5; ++i) {
            const QJsonObject cfg = r[i].generation_config;
            QCOMPARE(cfg.value("responseMimeType").toString(), configs[i].first);
            QCOMPARE(cfg.value("maxOutputTokens").toInt(), configs[i].second);
            QCOMPARE(cfg.value("temperature").toDouble(), 0.1);
            QCOMPARE(cfg.value("topP").toDouble(), 0.8);
            QCOMPARE(cfg.value("topK").toInt(), 32);
            QCOMPARE(cfg.value("thinkingConfig").toObject().value("thinkingBudget").toInt(-1), 0);
            QCOMPARE(r[i].safety_settings.size(), 4);
            QVERIFY(!r[i].key_in_url);
            QVERIFY(r[i].has_api_key);
        }
    }

    void fallback_chain_edges_data() {
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QList<FakeAnswer>>("script");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");  // an ERROR or WARNING line that must appear
        const FakeAnswer plain = FakeAnswer::text("Plain words.");
        QTest::newRow("enhancement of spaces keeps the transcript")
            << true << false << QList{empty_first(), plain, FakeAnswer::text("   \n ")} << 3 << "success"
            << "Plain words." << "Empty content from model. finish_reason=MAX_TOKENS";
        QTest::newRow("enhancement fails: transcript kept")
            << true << false << QList{empty_first(), plain, FakeAnswer::overloaded()} << 3 << "success"
            << "Plain words."
            << "Fallback enhancement step failed: HTTP 503: The model is overloaded. Please try again later.";
        QTest::newRow("json: follow-up fails, first answer checked")
            << false << true << QList{FakeAnswer::text(VALID), FakeAnswer::overloaded()} << 2 << "success" << VALID
            << "JSON conversion fallback failed: HTTP 503: The model is overloaded. Please try again later.";
        QTest::newRow("json: follow-up empty, first answer checked")
            << false << true << QList{FakeAnswer::text("```json\n" + VALID + "\n```"), FakeAnswer::empty_candidates()}
            << 2 << "success" << VALID + "\n" << "";
        QTest::newRow("json: first answer plain text, follow-up fails")
            << false << true << QList{FakeAnswer::text("Plain words."), FakeAnswer::overloaded()} << 2 << "error"
            << INVALID_JSON << "Transcription error: " + INVALID_JSON;
        QTest::newRow("json: fallback conversion fails, follow-up converts")
            << false << true << QList{empty_first(), plain, FakeAnswer::overloaded(), FakeAnswer::text(VALID)} << 4
            << "success" << VALID
            << "Fallback JSON conversion step failed: HTTP 503: The model is overloaded. Please try again later.";
        QTest::newRow("json: both conversions fail, plain text fails the check")
            << false << true << QList{empty_first(), plain, FakeAnswer::overloaded(), FakeAnswer::overloaded()} << 4
            << "error" << INVALID_JSON << "Transcription error: " + INVALID_JSON;
        QTest::newRow("json: fallback conversion empty, follow-up gets the transcript")
            << false << true << QList{empty_first(), plain, FakeAnswer::empty_candidates(), FakeAnswer::text(VALID)}
            << 4 << "success" << VALID << "";
        QTest::newRow("transcript call fails")
            << false << false << QList{empty_first(), FakeAnswer::invalid_key()} << 2 << "error"
            << "No transcription returned (finish_reason=MAX_TOKENS)."
            << "Fallback transcript step failed: HTTP 400: API key not valid. Please pass a valid API key.";
        QTest::newRow("no candidates at all")
            << false << false << QList{FakeAnswer::no_candidates(), FakeAnswer::empty_candidates()} << 2 << "error"
            << "No transcription returned (finish_reason=None)." << "Empty content from model. finish_reason=None";
        QTest::newRow("second candidate's text, no follow-up")
            << false << false
            << QList{FakeAnswer::with_candidates(
                   {QJsonObject{{"content", QJsonObject{{"role", "model"}}}, {"finishReason", "STOP"}},
                    QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", "Second."}}}}}}}})}
            << 1 << "success" << "Second." << "";
        QTest::newRow("inline abc")
            << false << false << QList{FakeAnswer::inline_data("abc")} << 1 << "success" << "abc" << "";
    }
    void fallback_chain_edges() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(QList<FakeAnswer>, script);
        QFETCH(int, calls);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, logged);
        const WorkerOutcome out = transcribe_counting_calls(script, enhance, json);
        QCOMPARE(server.request_count(), calls);
        QCOMPARE(out.finished.size(), 1);
        QCOMPARE(out.finished.first(), qMakePair(status, text));
        if (!logged.isEmpty()) {
            QStringList lines = out.log_messages("ERROR") + out.log_messages("WARNING");
            QVERIFY2(lines.contains(logged), qPrintable(lines.join('\n')));
        }
    }

    void failures_reach_the_user_data() {
        QTest::addColumn<QList<FakeAnswer>>("script");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("log");
        const QString blocked = "Content blocked by safety filters. Please try again with different audio.";
        const QString stopped = "Generation stopped. The audio may contain inappropriate content.";
        QTest::newRow("blocked prompt") << QList{FakeAnswer::blocked_prompt()} << false << "error" << blocked
                                        << "Content blocked: The prompt was blocked by the model service (block reason: SAFETY).";
        QTest::newRow("stopped candidate") << QList{FakeAnswer::stopped_candidate("RECITATION")} << false << "error"
                                           << stopped
                                           << "Generation stopped: The model stopped generating early (finish reason: RECITATION).";
        QTest::newRow("400 invalid key") << QList{FakeAnswer::invalid_key()} << false << "error"
                                         << "HTTP 400: API key not valid. Please pass a valid API key."
                                         << "Transcription error: HTTP 400: API key not valid. Please pass a valid API key.";
        QTest::newRow("429 with retry delay")
            << QList{FakeAnswer::rate_limited("26s")} << false << "error"
            << "HTTP 429: You exceeded your current quota, please check your plan and billing details. (retry after 26s)"
            << "";
        QTest::newRow("503 overloaded") << QList{FakeAnswer::overloaded()} << false << "error"
                                        << "HTTP 503: The model is overloaded. Please try again later." << "";
        QTest::newRow("502 HTML page") << QList{FakeAnswer::html_error(502)} << false << "error"
                                       << "HTTP 502: Bad Gateway" << "";
        QTest::newRow("body cut short") << QList{FakeAnswer::cut_short()} << false << "error"
                                        << "The connection to the model service closed before the answer was complete."
                                        << "";
        QTest::newRow("connection reset") << QList{FakeAnswer::connection_reset()} << false << "error"
                                          << "The model service closed the connection without answering." << "";
        QTest::newRow("answer not JSON") << QList{FakeAnswer::raw(200, "Service Temporarily Unavailable", "text/plain")}
                                         << false << "error" << "The model service sent an answer that is not JSON." << "";
        QTest::newRow("candidates as a string")
            << QList{FakeAnswer::raw(200, "{\"candidates\":\"oops\"}")} << false << "error"
            << "The model service sent an answer of an unexpected form ('candidates' is not a list)." << "";
        QTest::newRow("parts as a number")
            << QList{FakeAnswer::raw(200, "{\"candidates\":[{\"content\":{\"parts\":3}}]}")} << false << "error"
            << "The model service sent an answer of an unexpected form ('parts' is not a list)." << "";
        QTest::newRow("huge answer") << QList{FakeAnswer::huge(80LL * 1024 * 1024)} << false << "error"
                                     << "The model service's answer is larger than 64 MB and was not read." << "";
        // The same service failures in a follow-up call are only logged.
        QTest::newRow("blocked in the JSON follow-up")
            << QList{FakeAnswer::text(VALID), FakeAnswer::blocked_prompt()} << true << "success" << VALID
            << "JSON conversion fallback failed: The prompt was blocked by the model service (block reason: SAFETY).";
        QTest::newRow("stopped in the JSON follow-up")
            << QList{FakeAnswer::text(VALID), FakeAnswer::stopped_candidate()} << true << "success" << VALID
            << "JSON conversion fallback failed: The model stopped generating early (finish reason: SAFETY).";
        QTest::newRow("blocked in the transcript call")
            << QList{empty_first(), FakeAnswer::blocked_prompt()} << false << "error"
            << "No transcription returned (finish_reason=MAX_TOKENS)."
            << "Fallback transcript step failed: The prompt was blocked by the model service (block reason: SAFETY).";
    }
    void failures_reach_the_user() {
        QFETCH(QList<FakeAnswer>, script);
        QFETCH(bool, json);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, log);
        server.set_script(script);
        TranscriberThread worker(speech, model, PROMPT, false, json);
        const WorkerOutcome out = run_worker(worker);
        QVERIFY(out.ended);
        QCOMPARE(out.finished.size(), 1);
        QCOMPARE(out.finished.first(), qMakePair(status, text));
        const QString expected_log = log.isEmpty() ? "Transcription error: " + text : log;
        const QStringList errors = out.log_messages("ERROR");
        QVERIFY2(errors.contains(expected_log), qPrintable(errors.join('\n')));
    }

    void connection_refused_reaches_the_user() {
        const quint16 port = refused_port();
        GeminiClient client;
        client.configure("test-key-123", QStringLiteral("http://127.0.0.1:%1").arg(port));
        TranscriberThread worker(speech, client.create_model("models/gemini-2.5-flash", {}, {}), PROMPT);
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished.value(0),
                 qMakePair(QString("error"),
                           QStringLiteral("Could not connect to the model service at 127.0.0.1:%1 (connection refused).")
                               .arg(port)));
    }

    void timeout_follows_the_recording_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("line");
        QTest::newRow("10 s") << encode_wav(1, 8000, 2, QByteArray(160000, '\0')) << "INFO"
                              << "Computed audio duration: 10.00s, using timeout: 90s";
        QTest::newRow("200.5 s") << encode_wav(1, 8000, 2, QByteArray(3208000, '\0')) << "INFO"
                                 << "Computed audio duration: 200.50s, using timeout: 461s";
        QTest::newRow("500 s") << encode_wav(1, 8000, 2, QByteArray(8000000, '\0')) << "INFO"
                               << "Computed audio duration: 500.00s, using timeout: 900s";
        QByteArray zero_rate = encode_wav(1, 8000, 2, QByteArray(4000, '\0'));
        zero_rate.replace(24, 4, QByteArray(4, '\0'));
        QTest::newRow("zero sample rate") << zero_rate << "WARNING"
                                          << "Could not compute audio duration for timeout: malformed WAV file: zero "
                                             "sample rate; using default 90s";
        QTest::newRow("not a WAV") << QByteArray(4096, 'z') << "WARNING"
                                   << "Could not compute audio duration for timeout: not a WAV file: no RIFF/WAVE "
                                      "header; using default 90s";
    }
    void timeout_follows_the_recording() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, level);
        QFETCH(QString, line);
        TranscriberThread worker(wav_file("timed.wav", bytes), model, PROMPT);
        const WorkerOutcome out = run_worker(worker);
        QVERIFY2(out.log_messages(level).contains(line), qPrintable(out.log_messages(level).join('\n')));
        // Unreadable headers do not stop the audio from going out as it is.
        QCOMPARE(out.finished.value(0).first, QString("success"));
        if (level == "WARNING") QCOMPARE(server.requests().value(0).audio, bytes);
    }

    void stalled_call_times_out_data() { stalled_call_rows(); }
    void stalled_call_times_out() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(QList<FakeAnswer>, script);
        QFETCH(int, calls);
        server.set_script(script << FakeAnswer::text("EXTRA CALL"));
        TranscriberThread worker(speech, model, PROMPT, enhance, json);
        worker.set_poll_interval_ms(1);  // 901 polls of "0.1 s" each
        // Whatever the worker says after its run, counted past run_worker.
        int late_signals = 0;
        QObject watcher;
        connect(&worker, &TranscriberThread::finished, &watcher, [&] { ++late_signals; });
        connect(&worker, &TranscriberThread::progress, &watcher, [&] { ++late_signals; });

        const WorkerOutcome out = run_bounded(worker, 20000);
        QVERIFY(out.ended);
        QCOMPARE(out.finished,
                 (QList<QPair<QString, QString>>{
                     {"error", "Transcription timed out after 90 seconds. Please try again with a shorter recording."}}));
        QCOMPARE(out.log_messages("ERROR"), QStringList{"Transcription timed out after 90 seconds"});
        QCOMPARE(out.progress,
                 QStringList({"Optimizing audio...", "Processing audio...", QString::fromUtf8("Contacting model\u2026")}));
        QCOMPARE(server.request_count(), calls);
        // The call still hangs on; the answer, whenever it comes, goes nowhere.
        QCOMPARE(TranscriberThread::pending_calls(), 1);
        server.release_held_connections();
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 10000);
        QTest::qWait(50);
        QCOMPARE(late_signals, out.finished.size() + out.progress.size());
        QCOMPARE(server.request_count(), calls);
    }

    void slow_calls_share_one_time_out() {
        // No single answer takes the 901 one-millisecond polls that stand for
        // 90 s, but the five calls of the fallback chain together do.
        const int slow = 800;
        server.set_script({empty_first().after(slow), FakeAnswer::text("Plain words.").after(slow),
                           FakeAnswer::text("Polished words.").after(slow), FakeAnswer::text(VALID).after(slow),
                           FakeAnswer::text(VALID2).after(slow)});
        TranscriberThread worker(speech, model, PROMPT, true, true);
        worker.set_poll_interval_ms(1);
        const WorkerOutcome out = run_bounded(worker, 20000);
        QVERIFY(out.ended);
        QCOMPARE(out.finished.value(0),
                 qMakePair(QString("error"),
                           QString("Transcription timed out after 90 seconds. Please try again with a shorter recording.")));
        QVERIFY2(server.request_count() < 5, qPrintable(QString::number(server.request_count())));
    }

    void stop_before_the_audio_is_read() {
        TranscriberThread worker(speech, model, PROMPT);
        worker.stop();
        const WorkerOutcome out = run_worker(worker);
        QVERIFY(out.ended);
        QCOMPARE(out.progress, QStringList{"Optimizing audio..."});
        QVERIFY(out.finished.isEmpty());
        QVERIFY(out.log_messages("INFO").contains("Transcription terminated by user"));
        QCOMPARE(server.request_count(), 0);
    }

    void stop_while_waiting_for_an_answer_data() { stalled_call_rows(); }
    void stop_while_waiting_for_an_answer() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(QList<FakeAnswer>, script);
        QFETCH(int, calls);
        server.set_script(script << FakeAnswer::text("EXTRA CALL"));
        auto *worker = new TranscriberThread(speech, model, PROMPT, enhance, json);
        auto logs = std::make_shared<QStringList>();  // read once the run has ended
        worker->set_log_observer([logs](const QString &level, const QString &message) { logs->append(level + ": " + message); });
        QStringList progress;
        int finished = 0;
        QObject receiver;
        connect(worker, &TranscriberThread::progress, &receiver, [&](const QString &t) { progress.append(t); });
        connect(worker, &TranscriberThread::finished, &receiver, [&] { ++finished; });
        worker->start();
        QVERIFY(server.wait_for_requests(calls, 10000));

        QElapsedTimer clock;
        clock.start();
        worker->stop();
        const bool ended = ended_within(*worker, 5000);
        const qint64 took = clock.elapsed();
        if (!ended) delete worker;
        QVERIFY(ended);
        // One poll of 0.1 s, with room for a loaded machine.
        QVERIFY2(took < 600, qPrintable(QString::number(took)));
        QTest::qWait(50);
        QCOMPARE(finished, 0);
        QCOMPARE(progress.last(), QString::fromUtf8("Contacting model\u2026"));
        QCOMPARE(logs->last(), QString("INFO: Transcription terminated by user during API call."));
        QVERIFY2(logs->filter("ERROR: ").isEmpty(), qPrintable(logs->join('\n')));
        // The worker goes away while its call is still winding up; the call's
        // end must find nothing of it (AddressSanitizer watches this).
        delete worker;
        // The request awaiting its answer is cut off, not left to the service:
        // the call ends without a held answer being released.
        QVERIFY(server.wait_for_cut_off_requests(1, 5000));
        const CutOffRequest cut = server.cut_off_requests().first();
        QVERIFY(cut.body_whole);
        QCOMPARE(cut.path, server.requests().last().path);
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 5000);
        QCOMPARE(server.request_count(), calls);
        QCOMPARE(server.cut_off_requests().size(), 1);
    }

    // A stop while the take is still going out on a slow link cuts the body
    // off, WAV and compact alike: the service never gets the whole request,
    // so it has nothing to process or bill, and no other call follows. The
    // connection is reset, not closed: what still waited in our send queue is
    // dropped, so the service gets little more than the link carried until
    // the stop. Without the stop each upload here takes several seconds.
    void stop_during_the_upload_cuts_the_body_off_data() {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("frames");  // of speech at 16 kHz
        QTest::addColumn<qint64>("bits_per_second");
        QTest::addColumn<int>("stop_after_ms");  // counted from the body's hand-over to the network
        QTest::newRow("WAV") << false << 4 * 16000 << qint64(400000) << 300;
        QTest::newRow("compact") << true << 90 * 16000 << qint64(160000) << 300;
        // A 30 s take sent compact is a 57 kB body; on a 32 kbit/s uplink the
        // user cancelled 4 s into the upload.
        QTest::newRow("compact 30 s at 32 kbit/s, stop 4 s in") << true << 30 * 16000 << qint64(32000) << 4000;
        // A WAV of 1.3 s makes a body of the same size.
        QTest::newRow("WAV of 57 kB at 32 kbit/s, stop 4 s in") << false << 21096 << qint64(32000) << 4000;
    }
    void stop_during_the_upload_cuts_the_body_off() {
        QFETCH(bool, compact);
        QFETCH(int, frames);
        QFETCH(qint64, bits_per_second);
        QFETCH(int, stop_after_ms);
        server.set_read_rate(bits_per_second);
        server.set_script({empty_first(), FakeAnswer::text("EXTRA CALL")});
        // A handle of its own, to see the moment the body is handed to the network.
        const std::shared_ptr<GenerativeModel> watched = model_for(server);
        std::atomic<qint64> body_bytes{0};
        std::atomic<qint64> handed_ms{0};
        watched->set_request_observer([&](const QByteArray &body) {
            handed_ms = QDateTime::currentMSecsSinceEpoch();
            body_bytes = body.size();
        });
        const QString take = wav_file("long.wav", encode_wav(1, 16000, 2, pcm16_voice(0, frames, 16000)));
        auto *worker = new TranscriberThread(take, watched, PROMPT);
        worker->compact_upload = compact;
        int finished = 0;
        QObject receiver;
        connect(worker, &TranscriberThread::finished, &receiver, [&] { ++finished; });
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(body_bytes > 0, 20000);
        const qint64 upload_ms = body_bytes * 8 * 1000 / bits_per_second;
        QVERIFY2(upload_ms >= stop_after_ms + 3000,
                 qPrintable(QStringLiteral("%1 bytes go out in %2 ms").arg(body_bytes).arg(upload_ms)));
        QTest::qWait(int(qMax<qint64>(0, handed_ms + stop_after_ms - QDateTime::currentMSecsSinceEpoch())));
        const qint64 stopped_after_ms = QDateTime::currentMSecsSinceEpoch() - handed_ms;
        worker->stop();
        const bool ended = ended_within(*worker, 5000);
        delete worker;
        QVERIFY(ended);

        QVERIFY2(server.wait_for_cut_off_requests(1, int(upload_ms) + 2000),
                 qPrintable(QStringLiteral("%1 whole requests").arg(server.request_count())));
        const CutOffRequest cut = server.cut_off_requests().first();
        QVERIFY(!cut.body_whole);
        QCOMPARE(cut.body_length, qint64(body_bytes));
        // What the link carries until the stop is noticed (a poll of 0.1 s,
        // with room for a loaded machine), and what the service's own buffers
        // had taken in by then.
        const qint64 carried = (stopped_after_ms + 500) * bits_per_second / 8000 + 16 * 1024;
        qInfo("%lld of %lld body bytes reached the service, stopped %lld ms into the upload (at most %lld expected)",
              cut.body_bytes, cut.body_length, stopped_after_ms, qMin(carried, cut.body_length));
        QVERIFY2(cut.body_bytes < cut.body_length, qPrintable(QString::number(cut.body_bytes)));
        QVERIFY2(cut.body_bytes <= carried, qPrintable(QStringLiteral("%1 > %2").arg(cut.body_bytes).arg(carried)));
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 5000);
        QTest::qWait(100);
        QCOMPARE(finished, 0);
        QCOMPARE(server.request_count(), 0);
        QCOMPARE(server.cut_off_requests().size(), 1);
    }

    void stop_between_calls_sends_no_further_call() {
        server.set_script({FakeAnswer::text(VALID), FakeAnswer::text(VALID2)});
        TranscriberThread worker(speech, model, PROMPT, false, true);
        // The stop lands on the worker thread after the first answer, just
        // before the JSON follow-up would go out.
        auto logs = std::make_shared<QStringList>();
        worker.set_log_observer([logs, &worker](const QString &level, const QString &message) {
            if (message == "Converting transcript to JSON via small follow-up call.") worker.stop();
            logs->append(level + ": " + message);
        });
        int finished = 0;
        QObject receiver;
        connect(&worker, &TranscriberThread::finished, &receiver, [&] { ++finished; });
        worker.start();
        QVERIFY(ended_within(worker, 10000));
        QTest::qWait(50);
        QCOMPARE(finished, 0);
        QCOMPARE(logs->last(), QString("INFO: Transcription terminated by user during API call."));
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 10000);
        QCOMPARE(server.request_count(), 1);
    }

    void bad_input_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");  // nothing written when null
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("calls");
        QTest::newRow("file vanished") << "gone.wav" << QByteArray() << "Audio file not found: %1" << 0;
        QTest::newRow("0 bytes") << "empty.wav" << QByteArray("") << "Audio seems empty or too short. Please record a bit longer and try again." << 0;
        QTest::newRow("2047 bytes") << "short.wav" << encode_wav(1, 8000, 1, QByteArray(2003, '\x80'))
                                    << "Audio seems empty or too short. Please record a bit longer and try again." << 0;
        QTest::newRow("2048 bytes") << "enough.wav" << encode_wav(1, 8000, 1, QByteArray(2004, '\x80'))
                                    << "Hello world." << 1;
        QTest::newRow("not a WAV, sent as it is") << "text.wav" << QByteArray(4096, 'a') << "Hello world." << 1;
        QTest::newRow("a directory") << "folder.wav" << QByteArray() << "Failed to read audio: %1: " << 0;
    }
    void bad_input() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(int, calls);
        const QString path = dir.filePath(name);
        if (!bytes.isNull()) write_file(path, bytes);
        if (name == "folder.wav") QVERIFY(QDir(dir.path()).mkpath(name));
        TranscriberThread worker(path, model, PROMPT);
        const WorkerOutcome out = run_worker(worker);
        QVERIFY(out.ended);
        QCOMPARE(out.finished.size(), 1);
        const QString expected = text.contains("%1") ? text.arg(path) : text;
        QVERIFY2(out.finished.first().second.startsWith(expected), qPrintable(out.finished.first().second));
        QCOMPARE(out.finished.first().first, QString(calls ? "success" : "error"));
        QCOMPARE(server.request_count(), calls);
        if (calls) QCOMPARE(server.requests().first().audio, bytes);  // neither converted nor trimmed
    }

    void audio_reaches_the_service_at_16khz_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("sent_rate");
        QTest::addColumn<int>("sent_frames");
        QTest::newRow("8000 Hz doubled") << 8000 << 1 << 4001 << 16000 << 8002;
        QTest::newRow("32000 Hz halved, rounded up") << 32000 << 1 << 4001 << 16000 << 2001;
        QTest::newRow("16000 Hz as it is") << 16000 << 1 << 4001 << 16000 << 4001;
        QTest::newRow("48000 Hz as it is") << 48000 << 1 << 4001 << 48000 << 4001;
        QTest::newRow("stereo 8000 Hz as it is") << 8000 << 2 << 4001 << 8000 << 4001;
    }
    void audio_reaches_the_service_at_16khz() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, frames);
        QFETCH(int, sent_rate);
        QFETCH(int, sent_frames);
        const QByteArray file = encode_wav(channels, rate, 2, ramp_samples(qsizetype(frames) * channels));
        TranscriberThread worker(wav_file("rate.wav", file), model, PROMPT);
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished.value(0).first, QString("success"));
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.audio_mime_type, QString("audio/wav"));
        QCOMPARE(r.audio_rate, sent_rate);
        QCOMPARE(r.audio_frames, qint64(sent_frames));
        QCOMPARE(r.audio, transcription::convert_to_16khz(file));
        if (sent_rate == rate) QCOMPARE(r.audio, file);
    }

    // The request's audio with the compact upload off and on. Off, the body is
    // byte for byte what it always was; on, the audio is Ogg Vorbis that the
    // fake decodes back to the take, at its rate and length; where the encoder
    // cannot serve, the WAV request goes out with one line saying why. The file
    // kept for a retry is the WAV it was, whichever way the take travelled.
    void compact_upload_request_form_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<QString>("format");   // what the audio sent decodes as
        QTest::addColumn<QString>("warning");  // the WARNING line; empty: none
        const QByteArray voice = encode_wav(1, 8000, 2, pcm16_voice(0, 24000, 8000));  // 3 s, the recorder's rate
        const QString fallback = QStringLiteral("Compact upload not possible: %1; sending the audio as WAV");
        QTest::newRow("off: today's request") << voice << false << "wav" << "";
        QTest::newRow("on: Ogg Vorbis at 16 kHz") << voice << true << "ogg" << "";
        QTest::newRow("on, recorded at 16 kHz")
            << encode_wav(1, 16000, 2, pcm16_voice(0, 48000, 16000)) << true << "ogg" << "";
        QTest::newRow("on, stereo, sent at its own rate")
            << encode_wav(2, 8000, 2, interleaved(pcm16_voice(0, 24000, 8000), pcm16_voice(0, 24000, 8000, 0.6))) << true << "ogg" << "";
        QTest::newRow("on, not a WAV: sent as read")
            << QByteArray(4096, 'a') << true << ""
            << fallback.arg("not a WAV file: no RIFF/WAVE header");
        QTest::newRow("on, 8-bit samples")
            << encode_wav(1, 8000, 1, QByteArray(24000, '\x90')) << true << "wav"
            << fallback.arg("only 16-bit samples are encoded, not 8-bit");
        QTest::newRow("on, a rate the encoder refuses")
            << encode_wav(1, 384000, 2, pcm16_voice(0, 24000, 384000)) << true << "wav"
            << fallback.arg("the Vorbis encoder does not take 1 channel(s) at 384000 Hz");
    }
    void compact_upload_request_form() {
        QFETCH(QByteArray, file);
        QFETCH(bool, compact);
        QFETCH(QString, format);
        QFETCH(QString, warning);
        const QString path = wav_file("take.wav", file);
        TranscriberThread worker(path, model, PROMPT);
        worker.compact_upload = compact;
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished, (QList<QPair<QString, QString>>{{"success", "Hello world."}}));
        QCOMPARE(out.log_messages("WARNING").filter(QStringLiteral("Compact upload")),
                 warning.isEmpty() ? QStringList() : QStringList{warning});
        QCOMPARE(file_bytes(path), file);
        QCOMPARE(server.request_count(), 1);
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.audio_format, format);

        const QByteArray wav = transcription::convert_to_16khz(file);
        if (format != QLatin1String("ogg")) {
            const transcription::Instructions instructions = transcription::build_instructions(PROMPT, false, false);
            const QByteArray today = model->request_body(
                {ContentPart::from_text(instructions.first_request_text()),
                 ContentPart::from_inline_data(QStringLiteral("audio/wav"), wav)},
                transcription::first_call_config(instructions.response_mime, false));
            QVERIFY(r.raw_body == today);
            return;
        }
        QCOMPARE(r.audio_mime_type, QString("audio/ogg"));
        const WavData sent = read_wav(wav);
        QCOMPARE(r.audio_rate, sent.frame_rate);
        QCOMPARE(r.audio_channels, sent.channels);
        QVERIFY2(std::abs(r.audio_frames - sent.frame_count) <= 1,
                 qPrintable(QStringLiteral("%1 frames decoded, %2 sent").arg(r.audio_frames).arg(sent.frame_count)));
        // The take itself, not merely audio of its length.
        const double likeness = correlation(r.audio_pcm, sent.frames);
        QVERIFY2(likeness > 0.9, qPrintable(QString::number(likeness)));
        QVERIFY2(r.audio.size() * 6 < wav.size(), qPrintable(QStringLiteral("%1 bytes").arg(r.audio.size())));
    }

    // A first answer without text sends the take again for the plain
    // transcript: in the same compact form, encoded once.
    void compact_upload_serves_the_fallback_call_too() {
        server.set_script({empty_first(), FakeAnswer::text("Plain words.")});
        TranscriberThread worker(wav_file("voice.wav", encode_wav(1, 8000, 2, pcm16_voice(0, 16000, 8000))), model,
                                 PROMPT);
        worker.compact_upload = true;
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished, (QList<QPair<QString, QString>>{{"success", "Plain words."}}));
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].audio_mime_type, QString("audio/ogg"));
        QCOMPARE(requests[1].audio_format, QString("ogg"));
        QVERIFY(requests[1].audio == requests[0].audio);
    }

    // The fake as a slow uplink (what the compact upload's benchmark stands
    // on): the request arrives whole, and no sooner than its size allows.
    void a_slow_link_delivers_the_request_at_its_rate() {
        const qint64 bits_per_second = 800000;  // 100 kB a second
        server.set_read_rate(bits_per_second);
        TranscriberThread worker(speech, model, PROMPT);
        QElapsedTimer clock;
        clock.start();
        const WorkerOutcome out = run_worker(worker);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(out.finished.value(0).first, QString("success"));
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.audio, transcription::convert_to_16khz(file_bytes(speech)));
        const qint64 least_ms = r.raw_body.size() * 8 * 1000 / bits_per_second;
        QVERIFY2(elapsed >= least_ms * 9 / 10,
                 qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(r.raw_body.size()).arg(elapsed)));
    }

    void a_successful_run_says_what_it_does() {
        server.set_script({FakeAnswer::json(QJsonObject{
            {"candidates", QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", "Hi."}}}}}},
                                                  {"finishReason", "STOP"}}}},
            {"promptFeedback", QJsonObject{{"safetyRatings", QJsonArray{QJsonObject{{"category", "HARM_CATEGORY_HARASSMENT"},
                                                                                    {"probability", "NEGLIGIBLE"}}}}}}})});
        TranscriberThread worker(speech, model, "  " + PROMPT + "  ", false, false);
        const WorkerOutcome out = run_worker(worker);
        QCOMPARE(out.finished, (QList<QPair<QString, QString>>{{"success", "Hi."}}));
        QCOMPARE(out.progress,
                 QStringList({"Optimizing audio...", "Processing audio...", QString::fromUtf8("Contacting model\u2026")}));
        const QStringList info = out.log_messages("INFO");
        QCOMPARE(info.value(0), "Starting transcription of " + speech);
        QCOMPARE(info.value(1), QString("Audio file size: 15.67 KB"));  // 16044 bytes
        QCOMPARE(info.value(2), QString("Computed audio duration: 1.00s, using timeout: 90s"));
        QCOMPARE(info.value(3), QString("Modes selected: enhance=False, json_mode=False, response_mime=text/plain"));
        QCOMPARE(info.value(4), QString("Model responded: candidates=1, finish_reason=STOP"));
        QCOMPARE(info.value(5), QString("Safety ratings: [HARM_CATEGORY_HARASSMENT: NEGLIGIBLE]"));
        QVERIFY2(QRegularExpression("^Transcription completed in \\d+\\.\\d\\d seconds$").match(info.value(6)).hasMatch(),
                 qPrintable(info.value(6)));
        QVERIFY(out.log_messages("WARNING").isEmpty());
        QCOMPARE(server.requests().first().instruction, transcription::build_instructions(PROMPT, false, false).first_request_text());
    }

    // The user's vocabulary goes out in the request of every mode, as the
    // instruction's last sentence, each term quoted whole; the transcript
    // request of the fallback, which hears the audio again, ends with it too.
    void vocabulary_reaches_the_request_data() {
        add_mode_rows();
    }
    void vocabulary_reaches_the_request() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        const QString sentence = QString::fromUtf8(
            "\nSpell these names and terms exactly as written when you hear them: "
            "\"Kubernetes\", \"Zo\u00eb 'Q' Quarrington\".");
        server.set_script({empty_first(), FakeAnswer::text(VALID)});
        TranscriberThread worker(speech, model, PROMPT, enhance, json);
        worker.set_vocabulary({"Kubernetes", QString::fromUtf8("Zo\u00eb \"Q\"\nQuarrington"), " "});
        const WorkerOutcome out = run_worker(worker);
        QVERIFY(out.ended);
        const QList<RecordedRequest> r = server.requests();
        QVERIFY(r.size() >= 2);
        QCOMPARE(r[0].instruction, transcription::build_instructions(PROMPT, enhance, json).first_request_text() + sentence);
        QCOMPARE(r[1].instruction, transcription::plain_transcript_request(PROMPT + "\n\n") + sentence);
    }

    void log_lines_go_to_standard_error() {
        CapturedOutput capture(STDERR_FILENO);
        {
            TranscriberThread worker(speech, model, PROMPT, true, false);
            run_worker(worker);
        }
        const QStringList lines = capture.text().split('\n', Qt::SkipEmptyParts);
        const QRegularExpression format("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} - (INFO|WARNING|ERROR) - .+$");
        QStringList ours;
        for (const QString &line : lines) {
            if (line.contains(" - INFO - ") || line.contains(" - WARNING - ") || line.contains(" - ERROR - ")) ours.append(line);
        }
        QVERIFY(ours.size() >= 6);
        for (const QString &line : ours) QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        QVERIFY(ours.first().endsWith(" - INFO - Starting transcription of " + speech));
        QVERIFY(ours.filter(" - INFO - Modes selected: enhance=True, json_mode=False, response_mime=text/plain").size() == 1);
    }
};

QTEST_GUILESS_MAIN(TestTranscriber)
#include "test_transcriber.moc"
