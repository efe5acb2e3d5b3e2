// The whole program as a user meets it: the real sonavel binary on the test
// session's X server under openbox, a text window of another process holding
// the focus, speech on the virtual microphone, the API key in the real Secret
// Service and the fake Gemini server as its own process. Everything is driven
// from outside with xdotool clicks and keys, as a person would, and the person
// never clicks back into the text window: the pill must leave the focus there.
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "support/dictation_scene.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include "app/platform/credential_store.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QJsonObject>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel E2E target");
// The dictation shortcut, as the settings store it and as xdotool names it.
const QString DICTATION_SHORTCUT = QStringLiteral("Ctrl+Alt+D");
const QString DICTATION_KEYS = QStringLiteral("ctrl+alt+d");

using Trigger = DictationScene::Trigger;

QJsonObject config_for(bool hold) {
    return {{"dictation_shortcut", DICTATION_SHORTCUT}, {"dictation_hold", hold}};
}
const QString NO_SPEECH_BUBBLE = QStringLiteral("^No speech detected \\(click to send anyway\\)$");
const QString NO_SPEECH_LINE = QStringLiteral("DEBUG: No speech detected in ");

}  // namespace

Q_DECLARE_METATYPE(DictationScene::Trigger)

class TestEndToEndDictation : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;
    bool hold_mode = false;  // what the running program's config.json says
    qint64 last_stop_ms = 0;

    // QtTest cuts long messages: the latest lines say the most.
    QString diagnostics() { return scene->diagnostics(12); }

    // Runs the program with the dictation shortcut in the wanted mode.
    bool use_mode(bool hold) {
        if (hold == hold_mode) return true;
        const QString error = scene->restart_program(config_for(hold));
        if (!error.isEmpty()) qWarning("%s", qPrintable(error));
        hold_mode = hold;
        return error.isEmpty();
    }

    // One recording as a person makes it; returns the speech's length, or -1.
    double record(const QString &sentence, Trigger trigger = Trigger::Click) {
        const auto recording = scene->record(sentence, trigger);
        if (!recording) {
            qWarning("%s", qPrintable(scene->last_error()));
            return -1;
        }
        last_stop_ms = recording->stop_ms;
        return recording->speech_seconds;
    }

    // Every window that was active since `mark`; the text window alone means
    // that neither the pill nor its bubble ever took the focus. While a new
    // window maps, openbox passes through no active window at all ("nobody"),
    // which `skip_nobody` leaves out.
    QString active_windows_since(size_t mark, bool skip_nobody = false) {
        return scene->active_windows_since(mark, skip_nobody);
    }

    // Where a window stands once the window manager has placed it, which it
    // may do after the window has first appeared: the geometry once it has
    // stayed the same over a few looks in a row.
    static std::optional<XWindow> placed(const XWindow &window) {
        constexpr int SAME_LOOKS = 4;  // 150 ms without a change
        std::optional<QRect> last;
        int same = 0;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const auto geometry = window_geometry(window.id);
            if (!geometry) return std::nullopt;
            same = geometry == last ? same + 1 : 1;
            last = geometry;
            if (same >= SAME_LOOKS) return XWindow{window.id, *geometry};
            QTest::qWait(50);
        }
        return std::nullopt;
    }

    // Clicks at a point of a dialog given in fractions of its size.
    static bool click_in(const XWindow &dialog, double x, double y_from_bottom_px) {
        const QRect box = dialog.geometry;
        return click_at(QPoint(box.left() + int(box.width() * x), box.bottom() - int(y_from_bottom_px)));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<DictationScene>(work.path(), TARGET_TITLE);
        scene->dictation_keys = DICTATION_KEYS;
        const QString error = scene->start(config_for(false));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(scene->pill.geometry.size(), QSize(160, 70));
    }

    void cleanupTestCase() {
        if (scene) scene->stop();
    }

    void dictation_lands_in_the_focused_application_data() {
        QTest::addColumn<Trigger>("trigger");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<bool>("pill_hidden");
        QTest::newRow("clicks on the microphone") << Trigger::Click << false << false;
        QTest::newRow("dictation shortcut pressed twice") << Trigger::ShortcutPress << false << false;
        QTest::newRow("dictation shortcut, pill hidden") << Trigger::ShortcutPress << false << true;
        QTest::newRow("dictation shortcut held") << Trigger::ShortcutHold << true << false;
        // What a desktop's key bindings run.
        QTest::newRow("sonavel --toggle twice") << Trigger::Command << false << false;
        QTest::newRow("sonavel --start, then --stop") << Trigger::CommandHold << false << false;
    }

    void dictation_lands_in_the_focused_application() {
        QFETCH(Trigger, trigger);
        QFETCH(bool, hold);
        QFETCH(bool, pill_hidden);
        QVERIFY(use_mode(hold));
        const QString transcript = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const size_t mark = scene->focus.mark();
        if (pill_hidden) {
            // The show/hide shortcut hides it; the dictation shortcut shows it
            // for the dictation only.
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+x")}));
            QVERIFY(window_gone(QStringLiteral("^Sonavel$"), 5000, scene->sonavel->pid()));
        }
        const int recorded_before = scene->sonavel->count_output(QStringLiteral("DEBUG: Recorded new audio file"));
        const int started_before = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));

        const double speech = record(QStringLiteral("The quick brown fox jumps over the lazy dog."), trigger);
        QVERIFY(speech > 0);
        const qint64 stopped = last_stop_ms;
        if (pill_hidden) QVERIFY(find_window(QStringLiteral("^Sonavel$"), 1000, scene->sonavel->pid()));

        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(read_clipboard(), transcript);
        // A held key is one press and one release: one recording, one file.
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started")), started_before + 1);
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Recorded new audio file")), recorded_before + 1);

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
        if (pill_hidden) {
            // Hidden again once the dictation is over, and back with Alt+X.
            QVERIFY2(window_gone(QStringLiteral("^Sonavel$"), 5000, scene->sonavel->pid()), "the pill stayed");
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+x")}));
            QVERIFY(find_window(QStringLiteral("^Sonavel$"), 5000, scene->sonavel->pid()));
        }
        QVERIFY2(active_windows_since(mark) == QStringLiteral("the text window"),
                 qPrintable(QStringLiteral("active windows: ") + active_windows_since(mark)));

        const qint64 answered = qint64(request.value("answeredMs").toDouble());
        const qint64 arrived = qint64(request.value("arrivedMs").toDouble());
        const qint64 pasted = scene->target_changed_ms();
        qInfo("speech %.2f s; stop to request arrival %lld ms; answer to text in the target %lld ms", speech,
              arrived - stopped, pasted - answered);
        // 500 ms is the delay before the paste; the rest is ours to keep small.
        QVERIFY(pasted - answered >= 500);
        QVERIFY2(pasted - answered < 1500, qPrintable(QString::number(pasted - answered)));
    }

    void failure_offers_a_retry_with_the_same_audio_data() {
        QTest::addColumn<Trigger>("retry_by");
        QTest::newRow("a click on the retry button") << Trigger::Click;
        QTest::newRow("the dictation shortcut") << Trigger::ShortcutPress;
    }

    void failure_offers_a_retry_with_the_same_audio() {
        QFETCH(Trigger, retry_by);
        QVERIFY(use_mode(false));
        const QString transcript = QStringLiteral("Second time lucky.");
        QVERIFY(scene->server.set_script({fake_answer_of_kind("overloaded"), fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const size_t mark = scene->focus.mark();

        QVERIFY(record(QStringLiteral("Please try this one again.")) > 0);
        QVERIFY2(find_window(QStringLiteral("^Failed: .* \\(click to retry\\)$"), 30000, scene->sonavel->pid()),
                 qPrintable(diagnostics()));
        QCOMPARE(scene->recordings().size(), 1);
        QCOMPARE(scene->target_text(), QString());

        if (retry_by == Trigger::Click) {
            QVERIFY(click_at(scene->mic_centre()));
        } else {
            QVERIFY(xdotool({QStringLiteral("key"), DICTATION_KEYS}));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);

        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).toObject().value("audioBase64").toString(),
                 requests.at(0).toObject().value("audioBase64").toString());
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
        QVERIFY2(active_windows_since(mark) == QStringLiteral("the text window"),
                 qPrintable(QStringLiteral("active windows: ") + active_windows_since(mark)));
    }

    void cancel_from_the_spinner_while_the_server_stalls() {
        QVERIFY(use_mode(false));
        QVERIFY(scene->server.set_script({fake_answer_of_kind("never")}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());

        const int pastes_before = scene->sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed"));
        QVERIFY(record(QStringLiteral("This one will be cancelled.")) > 0);
        QVERIFY(scene->server.wait_for_requests(1, 30000));
        QCOMPARE(scene->recordings().size(), 1);

        // The dictation shortcut does nothing while the model works: no new
        // recording, and no cancel question over the text window.
        const int started = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
        QVERIFY(xdotool({QStringLiteral("key"), DICTATION_KEYS}));
        QVERIFY(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Dictation shortcut ignored while transcribing"),
                                                5000));
        QVERIFY(!find_window(QStringLiteral("^Processing$"), 500, scene->sonavel->pid()));
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started")), started);
        QCOMPARE(scene->focus.active(), scene->target_window.id);

        // The spinner sits where the microphone was. A person's second click on
        // the same spot comes well after the double-click interval.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        const size_t before_question = scene->focus.mark();
        QVERIFY(click_at(scene->mic_centre()));
        const auto dialog = find_window(QStringLiteral("^Processing$"), 10000, scene->sonavel->pid());
        QVERIFY2(dialog, qPrintable(diagnostics()));
        // The question takes the focus, and gives it back when answered.
        QVERIFY2(scene->focus.wait_for(dialog->id, 5000), qPrintable(scene->focus.active()));
        // "Continue" and "Cancel" share the bottom row; "Cancel" is on the right.
        const auto question = placed(*dialog);
        QVERIFY(question);
        // A person reads the question before answering it: a click in its
        // first moments would count as the second of a double click.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QVERIFY(click_in(*question, 0.75, 22));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Cancellation workflow completed"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY2(scene->focus.wait_for(scene->target_window.id, 5000), qPrintable(scene->focus.active()));
        // Straight from the question back to the text window, never by the pill.
        QCOMPARE(active_windows_since(before_question, true),
                 QStringLiteral("the text window, window %1, the text window").arg(dialog->id));
        QVERIFY(scene->sonavel->count_output(QStringLiteral("DEBUG: User canceled processing")) == 1);
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);

        // The stalled answer arrives after all; nothing may be pasted.
        QVERIFY(scene->server.release_held());
        QTest::qWait(2000);
        QCOMPARE(scene->target_text(), QString());
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed")), pastes_before);
    }

    // The dialogs need the keyboard: they take the focus when they open (a key
    // typed lands in them) and give it back to the text window when they close.
    void settings_and_help_take_the_focus_and_give_it_back() {
        QVERIFY(scene->clear_target());
        const size_t mark = scene->focus.mark();
        QVERIFY(click_at(scene->gear_centre()));
        auto settings = find_window(QStringLiteral("^Sonavel Settings$"), 10000, scene->sonavel->pid());
        QVERIFY2(settings, qPrintable(diagnostics()));
        QVERIFY2(scene->focus.wait_for(settings->id, 5000), qPrintable(scene->focus.active()));
        settings = placed(*settings);
        QVERIFY(settings);
        // Kept for a look when SONAVEL_TEST_SCREENSHOTS names a folder.
        if (qEnvironmentVariableIsSet("SONAVEL_TEST_SCREENSHOTS")) {
            const QRect box = settings->geometry;
            QGuiApplication::primaryScreen()
                ->grabWindow(0, box.x(), box.y(), box.width(), box.height())
                .save(QDir(qEnvironmentVariable("SONAVEL_TEST_SCREENSHOTS")).filePath(QStringLiteral("settings.png")));
        }

        // The key field has the keyboard: what is typed there is stored on Apply.
        const QString typed_key = QStringLiteral("typed-into-the-dialog-42");
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}));
        QVERIFY(xdotool({QStringLiteral("type"), typed_key}));

        // Help opens over the settings from its button at the bottom left; it
        // takes the focus, and Escape hands it back to the settings.
        QVERIFY(click_at(settings->geometry.bottomLeft() + QPoint(10 + 20 + 30, -(10 + 15 + 14))));
        const auto help = find_window(QStringLiteral("^Sonavel Help$"), 10000, scene->sonavel->pid());
        QVERIFY2(help, qPrintable(diagnostics()));
        QVERIFY2(scene->focus.wait_for(help->id, 5000), qPrintable(scene->focus.active()));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(window_gone(QStringLiteral("^Sonavel Help$"), 5000, scene->sonavel->pid()));
        QVERIFY2(scene->focus.wait_for(settings->id, 5000), qPrintable(scene->focus.active()));

        // From the Help button, the keyboard goes on to Cancel, then Apply.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Return")}));
        QVERIFY(window_gone(QStringLiteral("^Sonavel Settings$"), 5000, scene->sonavel->pid()));
        QVERIFY2(scene->focus.wait_for(scene->target_window.id, 5000), qPrintable(scene->focus.active()));
        QCOMPARE(active_windows_since(mark, true), QStringLiteral("the text window, window %1, window %2, window %1, the "
                                                            "text window")
                                                 .arg(settings->id, help->id));
        QCOMPARE(system_credential_store()->read(QStringLiteral("Sonavel"), QStringLiteral("api_key")).value,
                 typed_key);
        // Typing goes on in the text window.
        QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("back")}));
        QTRY_COMPARE_WITH_TIMEOUT(scene->target_text(), QStringLiteral("back"), 5000);
    }

    // A take without speech is not sent: the bubble says so and the file is
    // kept. The retry button sends it anyway, once, as it was written.
    void silent_take_is_sent_only_when_asked() {
        // What a model tends to make up for silence; here the user asked for it.
        const QString transcript = QStringLiteral("Thank you for watching.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(use_mode(false));
        QVERIFY(scene->clear_target());
        const int told_before = scene->sonavel->count_output(NO_SPEECH_LINE);
        const size_t mark = scene->focus.mark();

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
        QCOMPARE(wav.frames.count('\0'), wav.frames.size());  // digital silence, as a muted microphone gives
        // Nothing goes out, not even a moment later (a request comes well
        // within 100 ms of the stop).
        QTest::qWait(1000);
        QCOMPARE(scene->server.requests().size(), 0);
        QCOMPARE(scene->target_text(), QString());

        // "Send anyway": the retry button where the microphone was.
        QVERIFY(click_at(scene->mic_centre()));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(QByteArray::fromBase64(requests.first().toObject().value("audioBase64").toString().toLatin1()),
                 transcription::convert_to_16khz(written));
        QCOMPARE(scene->sonavel->count_output(NO_SPEECH_LINE), told_before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
        QVERIFY2(active_windows_since(mark) == QStringLiteral("the text window"),
                 qPrintable(QStringLiteral("active windows: ") + active_windows_since(mark)));
    }

    // A real idle microphone is rarely all zeros: room noise without speech is
    // not sent either, and the retry "Cancel" drops it. The next spoken take is
    // sent at once, in one request, as ever.
    void room_noise_is_not_sent_and_speech_still_is() {
        QVERIFY(use_mode(false));
        QVERIFY(scene->server.set_script({fake_text_answer(QStringLiteral("Never asked for."))}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const int told_before = scene->sonavel->count_output(NO_SPEECH_LINE);
        const size_t mark = scene->focus.mark();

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

        QVERIFY(click_at(scene->retry_cancel_centre()));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Cancel retry - removing audio file: ") + held,
                                                 10000),
                 qPrintable(diagnostics()));
        QVERIFY(find_window(QStringLiteral("^Ready. Record new audio$"), 5000, scene->sonavel->pid()));
        QTRY_VERIFY_WITH_TIMEOUT(scene->recordings().isEmpty(), 5000);
        QCOMPARE(scene->server.requests().size(), 0);

        const QString transcript = QStringLiteral("Speech goes out at once.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(record(QStringLiteral("Speech goes out at once.")) > 0);
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(scene->server.requests().size(), 1);
        QCOMPARE(scene->sonavel->count_output(NO_SPEECH_LINE), told_before + 1);
        QVERIFY2(active_windows_since(mark) == QStringLiteral("the text window"),
                 qPrintable(QStringLiteral("active windows: ") + active_windows_since(mark)));
    }

    // The chosen microphone is the one recorded, also with PortAudio started
    // beside the window's construction as the program does: speech played
    // into the second microphone, while the default one stays silent, is
    // what the service receives.
    void the_chosen_microphone_is_recorded() {
        QVERIFY2(headset_available(), "the test session's second microphone is missing");
        QJsonObject config = config_for(hold_mode);
        config.insert(QStringLiteral("microphone"), HEADSET_SOURCE);
        const QString error = scene->restart_program(config);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto restore = qScopeGuard([this] {
            const QString error = scene->restart_program(config_for(hold_mode));
            if (!error.isEmpty()) qWarning("%s", qPrintable(error));
        });
        const QString transcript = QStringLiteral("From the headset.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());

        QByteArray speech;
        try {
            speech = synthesize_speech(QStringLiteral("This comes from the headset."));
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        const auto take = scene->record_samples(speech, Trigger::Click, 0, headset_queue());
        QVERIFY2(take, qPrintable(scene->last_error()));
        QVERIFY(scene->sonavel->wait_for_output(
            QStringLiteral("DEBUG: Recording from microphone %1 (%2)").arg(HEADSET_DESCRIPTION, HEADSET_SOURCE), 1000));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        const QJsonArray requests = scene->server.requests();
        QCOMPARE(requests.size(), 1);
        const double sent = requests.first().toObject().value("audioFrames").toDouble() / 16000.0;
        QVERIFY2(sent > take->speech_seconds * 0.6,
                 qPrintable(QStringLiteral("sent %1 s for %2 s of speech").arg(sent).arg(take->speech_seconds)));
    }
};

QTEST_MAIN(TestEndToEndDictation)
#include "test_e2e_dictation.moc"
