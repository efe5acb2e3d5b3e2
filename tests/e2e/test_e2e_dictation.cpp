// The whole program as a user meets it: the real sonavel binary on the test
// session's X server, a text window of another process holding focus, speech on
// the virtual microphone, the API key in the real Secret Service and the fake
// Gemini server as its own process. Everything is driven from outside with
// xdotool clicks, as a person would.
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "support/dictation_scene.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel E2E target");
const QString NO_SPEECH_BUBBLE = QStringLiteral("^No speech detected \\(click to send anyway\\)$");
const QString NO_SPEECH_LINE = QStringLiteral("DEBUG: No speech detected in ");
// The retry "Cancel" button stands where the support button stands: at the
// pill's right end, inside its 12 px margin, 26 px wide.
const QPoint RETRY_CANCEL_IN_PILL(160 - 12 - 13, 35);

}  // namespace

class TestEndToEndDictation : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;
    qint64 last_stop_click_ms = 0;

    // QtTest cuts long messages: the latest lines say the most.
    QString diagnostics() { return scene->diagnostics(12); }

    // One recording as a person makes it; returns the speech's length, or -1.
    double record(const QString &sentence) {
        const auto recording = scene->record(sentence);
        if (!recording) {
            qWarning("%s", qPrintable(scene->last_error()));
            return -1;
        }
        last_stop_click_ms = recording->stop_click_ms;
        return recording->speech_seconds;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<DictationScene>(work.path(), TARGET_TITLE);
        const QString error = scene->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(scene->pill.geometry.size(), QSize(160, 70));
    }

    void cleanupTestCase() {
        if (scene) scene->stop();
    }

    void dictation_lands_in_the_focused_application() {
        const QString transcript = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());

        const double speech = record(QStringLiteral("The quick brown fox jumps over the lazy dog."));
        QVERIFY(speech > 0);
        const qint64 stop_clicked = last_stop_click_ms;

        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(read_clipboard(), transcript);

        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first().toObject();
        QVERIFY(request.value("hasApiKey").toBool());
        QVERIFY(!request.value("apiKeyInUrl").toBool());
        QCOMPARE(request.value("audioRate").toInt(), 16000);
        QCOMPARE(request.value("audioChannels").toInt(), 1);
        // Trimmed to the speech with a fifth of a second kept on either side.
        const double sent = request.value("audioFrames").toDouble() / 16000.0;
        QVERIFY2(sent > speech * 0.6 && sent < speech + 1.0,
                 qPrintable(QStringLiteral("sent %1 s of audio for %2 s of speech").arg(sent).arg(speech)));

        QVERIFY(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Success - removing audio file"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
        // Idle again: the bubble goes after its 1.5 s and the next click records.
        QVERIFY(window_gone(QStringLiteral("^Copied to clipboard!$"), 5000, scene->sonavel->pid()));

        const qint64 answered = qint64(request.value("answeredMs").toDouble());
        const qint64 arrived = qint64(request.value("arrivedMs").toDouble());
        const qint64 pasted = scene->target_changed_ms();
        qInfo("speech %.2f s; stop click to request arrival %lld ms; answer to text in the target %lld ms",
              speech, arrived - stop_clicked, pasted - answered);
        // 500 ms is the delay before the paste; the rest is ours to keep small.
        QVERIFY(pasted - answered >= 500);
        QVERIFY2(pasted - answered < 1500, qPrintable(QString::number(pasted - answered)));
    }

    void failure_offers_a_retry_with_the_same_audio() {
        const QString transcript = QStringLiteral("Second time lucky.");
        QVERIFY(scene->server.set_script({fake_answer_of_kind("overloaded"), fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());

        QVERIFY(record(QStringLiteral("Please try this one again.")) > 0);
        QVERIFY2(find_window(QStringLiteral("^Failed: .* \\(click to retry\\)$"), 30000, scene->sonavel->pid()),
                 qPrintable(diagnostics()));
        QCOMPARE(scene->recordings().size(), 1);
        QCOMPARE(scene->target_text(), QString());

        QVERIFY(click_at(scene->mic_centre()));
        QVERIFY(scene->switch_to_target());
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);

        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).toObject().value("audioBase64").toString(),
                 requests.at(0).toObject().value("audioBase64").toString());
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
    }

    void cancel_from_the_spinner_while_the_server_stalls() {
        QVERIFY(scene->server.set_script({fake_answer_of_kind("never")}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());

        const int pastes_before = scene->sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed"));
        QVERIFY(record(QStringLiteral("This one will be cancelled.")) > 0);
        QVERIFY(scene->server.wait_for_requests(1, 30000));
        QCOMPARE(scene->recordings().size(), 1);

        // The spinner sits where the microphone was. A person's second click on
        // the same spot comes well after the double-click interval.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QVERIFY(click_at(scene->mic_centre()));
        const auto dialog = find_window(QStringLiteral("^Processing$"), 10000, scene->sonavel->pid());
        QVERIFY2(dialog, qPrintable(diagnostics()));
        // "Continue" and "Cancel" share the bottom row; "Cancel" is on the right.
        const QRect box = dialog->geometry;
        QVERIFY(click_at(QPoint(box.left() + box.width() * 3 / 4, box.bottom() - 22)));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Cancellation workflow completed"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY(scene->switch_to_target());
        QVERIFY(scene->sonavel->count_output(QStringLiteral("DEBUG: User canceled processing")) == 1);
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);

        // The stalled answer arrives after all; nothing may be pasted.
        QVERIFY(scene->server.release_held());
        QTest::qWait(2000);
        QCOMPARE(scene->target_text(), QString());
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed")), pastes_before);
    }

    // A take without speech is not sent: the bubble says so and the file is
    // kept. The retry button sends it anyway, once, as it was written.
    void silent_take_is_sent_only_when_asked() {
        // What a model tends to make up for silence; here the user asked for it.
        const QString transcript = QStringLiteral("Thank you for watching.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const int told_before = scene->sonavel->count_output(NO_SPEECH_LINE);

        // Nobody speaks: the virtual microphone plays zeros throughout.
        const auto take = scene->record_samples(QByteArray(2 * 16000 * 2, '\0'));
        QVERIFY2(take, qPrintable(scene->last_error()));
        QVERIFY2(find_window(NO_SPEECH_BUBBLE, 10000, scene->sonavel->pid()), qPrintable(diagnostics()));
        QVERIFY(scene->sonavel->wait_for_output(NO_SPEECH_LINE, 5000, told_before + 1));
        QCOMPARE(scene->recordings().size(), 1);
        const QString held = QDir(scene->audios_dir()).filePath(scene->recordings().first());
        QCOMPARE(scene->sonavel->count_output(NO_SPEECH_LINE + held), 1);
        const QByteArray written = read_wav_bytes(held);
        const WavData wav = read_wav(written);
        QVERIFY(wav.frame_count > 8000);
        QCOMPARE(wav.frames.count('\0'), wav.frames.size());  // digital silence, as the issue found it
        // Nothing goes out, not even a moment later (a request comes well
        // within 100 ms of the stop).
        QTest::qWait(1000);
        QCOMPARE(scene->server.requests().size(), 0);
        QCOMPARE(scene->target_text(), QString());

        // "Send anyway": the retry button where the microphone was.
        QVERIFY(click_at(scene->mic_centre()));
        QVERIFY(scene->switch_to_target());
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(QByteArray::fromBase64(requests.first().toObject().value("audioBase64").toString().toLatin1()),
                 transcription::convert_to_16khz(written));
        QCOMPARE(scene->sonavel->count_output(NO_SPEECH_LINE), told_before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
    }

    // A real idle microphone is rarely all zeros: room noise without speech is
    // not sent either, and the retry "Cancel" drops it. The next spoken take is
    // sent at once, in one request, as ever.
    void room_noise_is_not_sent_and_speech_still_is() {
        QVERIFY(scene->server.set_script({fake_text_answer(QStringLiteral("Never asked for."))}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const int told_before = scene->sonavel->count_output(NO_SPEECH_LINE);

        QByteArray noise;
        try {
            noise = synthesize_room_noise(2.5, -30);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        const auto take = scene->record_samples(noise);
        QVERIFY2(take, qPrintable(scene->last_error()));
        QVERIFY2(find_window(NO_SPEECH_BUBBLE, 10000, scene->sonavel->pid()), qPrintable(diagnostics()));
        QVERIFY(scene->sonavel->wait_for_output(NO_SPEECH_LINE, 5000, told_before + 1));
        QCOMPARE(scene->recordings().size(), 1);
        const QString held = QDir(scene->audios_dir()).filePath(scene->recordings().first());
        // Noise reached the file: this is not silence by another name.
        const WavData wav = read_wav_file(held);
        QVERIFY(wav.frames.count('\0') < wav.frames.size() / 2);

        QVERIFY(click_at(scene->pill.geometry.topLeft() + RETRY_CANCEL_IN_PILL));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Cancel retry - removing audio file: ") + held,
                                                 10000),
                 qPrintable(diagnostics()));
        QVERIFY(find_window(QStringLiteral("^Ready. Record new audio$"), 5000, scene->sonavel->pid()));
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
        QCOMPARE(scene->server.requests().size(), 0);

        const QString transcript = QStringLiteral("Speech goes out at once.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->switch_to_target());
        QVERIFY(record(QStringLiteral("Speech goes out at once.")) > 0);
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(scene->server.requests().size(), 1);
        QCOMPARE(scene->sonavel->count_output(NO_SPEECH_LINE), told_before + 1);
    }
};

QTEST_MAIN(TestEndToEndDictation)
#include "test_e2e_dictation.moc"
