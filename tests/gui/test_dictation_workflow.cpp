// The dictation workflow of the main window, driven on fakes: a scripted audio
// backend behind the real recorder, fake workers the test finishes at will, a
// recording keystroke sender and a clipboard the test can make fail.
#include "app/components/audio_visualizer.h"
#include "app/components/status_popup.h"
#include "app/core/audio_cleanup_manager.h"
#include "app/core/audio_manager.h"
#include "app/core/model_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/main.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/window_fixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString icon_name(const DictationWindow &w) {
    const qint64 key = w.record_btn->icon().cacheKey();
    if (key == w.icon_mic_default.cacheKey()) return QStringLiteral("mic");
    if (key == w.icon_mic_red.cacheKey()) return QStringLiteral("red");
    if (key == w.icon_retry.cacheKey()) return QStringLiteral("retry");
    return QStringLiteral("other");
}

QString state_name(const DictationWindow &w) {
    if (w.is_recording && !w.is_processing && !w.retry_mode) return QStringLiteral("Recording");
    if (!w.is_recording && w.is_processing && !w.retry_mode) return QStringLiteral("Processing");
    if (!w.is_recording && !w.is_processing && w.retry_mode) return QStringLiteral("Retry");
    if (!w.is_recording && !w.is_processing && !w.retry_mode) return QStringLiteral("Idle");
    return QStringLiteral("mixed");
}

QString bubble(const DictationWindow &w) {
    return w.status_popup->isVisible() ? w.status_popup->text() : QString();
}

// Answers a modal question the way the user does: with its button of that label.
void click_button_labelled(QWidget *dialog, const QString &label) {
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == label) button->click();
    }
}

QStringList recordings() { return QDir(AUDIOS_DIR()).entryList({QStringLiteral("rec_*.wav")}, QDir::Files); }

// A day-old leftover that only cleanup_audios removes: it shows whether that ran.
const char *OLD_LEFTOVER = "old_leftover.opus";

void plant_old_leftover() {
    const QString path = QDir(AUDIOS_DIR()).filePath(QLatin1String(OLD_LEFTOVER));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.flush();  // a later flush would move the time forward again
    file.setFileTime(QDateTime::currentDateTime().addSecs(-2 * 86400), QFileDevice::FileModificationTime);
}

bool leftover_removed() { return !QFile::exists(QDir(AUDIOS_DIR()).filePath(QLatin1String(OLD_LEFTOVER))); }

void click_spinner(DictationWindow &w) { QTest::mouseClick(w.spinner_lbl, Qt::LeftButton); }

}  // namespace

class TestDictationWorkflow : public QObject {
    Q_OBJECT
    QTemporaryDir home;

    // Runs one step of a scenario on the fixture; the steps read like the
    // user's and the system's actions.
    void step(WindowFixture &f, const QString &what, std::shared_ptr<ModalRecord> modal) {
        DictationWindow &w = *f.window;
        if (what == "click") {
            w.recording_workflow->handle_record_click();
        } else if (what == "click_expecting_box") {
            answer_next_modal(modal, [](QWidget *box) { static_cast<QDialog *>(box)->reject(); });
            w.recording_workflow->handle_record_click();
        } else if (what == "speak") {
            f.speak();
        } else if (what == "break_folder") {
            w.recorder->audios_dir = QStringLiteral("/nonexistent/sonavel/audios");
        } else if (what == "drop_key") {
            w.settings->api_key.clear();
        } else if (what == "drop_key_and_model") {
            w.settings->api_key.clear();
            w.model_manager->reset_model();
        } else if (what == "succeed") {
            f.worker->release("success", "Hello there.");
            QTRY_VERIFY(!w.is_processing);
        } else if (what == "fail") {
            f.worker->release("error", "HTTP 503: The model is overloaded.");
            QTRY_VERIFY(!w.is_processing);
        } else if (what == "delete_file") {
            QVERIFY(QFile::remove(w.current_filename));
        } else if (what == "cancel_retry") {
            w.cancel_retry_btn->click();
        } else if (what == "spinner_continue" || what == "spinner_cancel") {
            const bool cancel = what == "spinner_cancel";
            answer_next_modal(modal, [cancel](QWidget *dialog) {
                click_button_labelled(dialog, cancel ? QStringLiteral("Cancel") : QStringLiteral("Continue"));
            });
            click_spinner(w);
        } else {
            QFAIL(qPrintable("unknown step " + what));
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void init() {
        QDir(AUDIOS_DIR()).removeRecursively();
        QDir().mkpath(AUDIOS_DIR());
    }

    void cleanup() { forget_modal_watchers(); }

    void transitions_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("bubble_text");
        // "none"; "kept" (current_filename names it); "deleted" (and forgotten);
        // "gone" (removed behind the program's back)
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("cleanup_ran");
        QTest::addColumn<QString>("box");  // title of the modal box shown, if any

        const QStringList rec{"click", "speak", "click"};
        QTest::newRow("idle, no key") << "" << QStringList{"click_expecting_box"} << "Idle" << "mic" << "" << "none"
                                      << false << "API Key";
        QTest::newRow("idle, key") << "k" << QStringList{"click"} << "Recording" << "red" << "Recording…" << "none"
                                   << false << "";
        QTest::newRow("recording, nothing captured") << "k" << QStringList{"click", "click"} << "Idle" << "mic"
                                                     << "Nothing was recorded" << "none" << false << "";
        QTest::newRow("recording, file cannot be written")
            << "k" << QStringList{"click", "speak", "break_folder", "click"} << "Idle" << "mic"
            << "Could not save the recording" << "none" << false << "";
        QTest::newRow("recording, model not ready")
            << "k" << QStringList{"click", "speak", "drop_key", "click_expecting_box"} << "Idle" << "red" << ""
            << "kept" << false << "API Key Missing";
        QTest::newRow("recording, model ready") << "k" << rec << "Processing" << "red" << "Transcribing… 0s" << "kept"
                                                << false << "";
        QTest::newRow("processing, success") << "k" << rec + QStringList{"succeed"} << "Idle" << "mic"
                                             << "Copied to clipboard!" << "deleted" << true << "";
        QTest::newRow("processing, failure") << "k" << rec + QStringList{"fail"} << "Retry" << "retry"
                                             << "Failed: HTTP 503: The model is overloaded. (click to retry)"
                                             << "kept" << false << "";
        QTest::newRow("processing, continue") << "k" << rec + QStringList{"spinner_continue"} << "Processing"
                                              << "red" << "Transcribing… 0s" << "kept" << false << "Processing";
        QTest::newRow("processing, cancel") << "k" << rec + QStringList{"spinner_cancel"} << "Idle" << "mic"
                                            << "Cancelled" << "deleted" << true << "Processing";
        QTest::newRow("retry, file held") << "k" << rec + QStringList{"fail", "click"} << "Processing" << "retry"
                                          << "Transcribing… 0s" << "kept" << false << "";
        QTest::newRow("retry, then success") << "k" << rec + QStringList{"fail", "click", "succeed"} << "Idle"
                                             << "mic" << "Copied to clipboard!" << "deleted" << true << "";
        QTest::newRow("retry, file missing") << "k" << rec + QStringList{"fail", "delete_file", "click"} << "Idle"
                                             << "mic" << "Original audio not found. Please record again." << "gone"
                                             << false << "";
        QTest::newRow("retry, model not ready")
            << "k" << rec + QStringList{"fail", "drop_key_and_model", "click_expecting_box"} << "Idle" << "retry" << ""
            << "kept" << false << "API Key Missing";
        QTest::newRow("retry abandoned") << "k" << rec + QStringList{"fail", "cancel_retry"} << "Idle" << "mic"
                                         << "Ready. Record new audio" << "deleted" << true << "";
    }

    void transitions() {
        QFETCH(QString, key);
        QFETCH(QStringList, steps);
        QFETCH(QString, state);
        QFETCH(QString, icon);
        QFETCH(QString, bubble_text);
        QFETCH(QString, file);
        QFETCH(bool, cleanup_ran);
        QFETCH(QString, box);

        WindowFixture f(key);
        DictationWindow &w = *f.window;
        plant_old_leftover();
        auto modal = std::make_shared<ModalRecord>();
        QString recorded;
        for (const QString &s : steps) {
            step(f, s, modal);
            if (QTest::currentTestFailed()) return;
            if (recorded.isEmpty() && !w.current_filename.isEmpty()) recorded = w.current_filename;
        }
        QCoreApplication::processEvents();

        QCOMPARE(state_name(w), state);
        QCOMPARE(icon_name(w), icon);
        QCOMPARE(bubble(w), bubble_text);
        QCOMPARE(modal->title, box);
        if (file == "none") {
            QVERIFY(recorded.isEmpty());
            QCOMPARE(recordings(), QStringList());
        } else if (file == "kept") {
            QVERIFY(!recorded.isEmpty());
            QCOMPARE(w.current_filename, recorded);
            QVERIFY(QFile::exists(recorded));
        } else {
            QVERIFY(!recorded.isEmpty());
            QVERIFY(!QFile::exists(recorded));
            if (file == "deleted") QVERIFY(w.current_filename.isEmpty());
        }
        QCOMPARE(leftover_removed(), cleanup_ran);
        // During processing the record button is hidden and the spinner shows.
        QCOMPARE(w.spinner_lbl->isVisible(), state == "Processing");
        QCOMPARE(w.record_btn->isVisible(), state == "Idle" || state == "Retry");
        QCOMPARE(w.cancel_retry_btn->isVisible(), state == "Retry");
        QCOMPARE(w.center_stack->currentIndex(), state == "Recording" ? 1 : 0);
    }

    void worker_gets_the_file_prompt_and_modes_read_at_start() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recording_workflow->handle_record_click();
        f.speak();
        // Changed during the recording: applies to this recording's transcription.
        w.settings->language = QStringLiteral("Urdu");
        w.settings->enhance_mode = true;
        w.settings->json_prompt_mode = true;
        w.recording_workflow->handle_record_click();
        QTRY_COMPARE(f.worker->started.load(), 1);
        QCOMPARE(f.worker->filename, w.current_filename);
        QCOMPARE(f.worker->prompt, QStringLiteral("Transcribe this audio in Urdu."));
        QVERIFY(f.worker->enhance_mode);
        QVERIFY(f.worker->json_prompt_mode);
        w.settings->language = QStringLiteral("English");
        QCOMPARE(w._make_prompt(), QStringLiteral("Transcribe this audio."));
    }

    void counter_and_progress_in_the_bubble() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.record_and_stop();
        QCOMPARE(bubble(w), QStringLiteral("Transcribing… 0s"));
        QTRY_COMPARE_WITH_TIMEOUT(bubble(w), QStringLiteral("Transcribing… 1s"), 2500);
        w._on_transcription_progress(QStringLiteral("Contacting model…"));
        QCOMPARE(bubble(w), QStringLiteral("Contacting model…"));
        QTRY_COMPARE_WITH_TIMEOUT(bubble(w), QStringLiteral("Transcribing… 2s"), 2500);
        f.worker->release("error", "");
        QTRY_VERIFY(w.retry_mode);
        // An empty failure text leaves the two parts joined by two spaces.
        QCOMPARE(bubble(w), QStringLiteral("Failed:  (click to retry)"));
        QVERIFY(!w.recording_workflow->processing_timer->isActive());
    }

    void pulse_runs_while_recording() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recording_workflow->handle_record_click();
        QVERIFY(w.recording_workflow->record_pulse_anim);
        QCOMPARE(w.recording_workflow->record_pulse_anim->duration(), 800);
        QCOMPARE(w.recording_workflow->record_pulse_anim->loopCount(), -1);
        QVERIFY(w.record_btn->graphicsEffect());
        w.recording_workflow->handle_record_click();
        QVERIFY(!w.recording_workflow->record_pulse_anim);
        QVERIFY(!w.record_btn->graphicsEffect());
    }

    void cancel_after_the_worker_already_reported() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.record_and_stop();
        const QString recorded = w.current_filename;
        auto modal = std::make_shared<ModalRecord>();
        // The result arrives while the question is open; then the user cancels.
        answer_next_modal(modal, [&f, &w](QWidget *dialog) {
            f.worker->release("success", "Arrived meanwhile.");
            QTRY_VERIFY(!w.is_processing);
            click_button_labelled(dialog, QStringLiteral("Cancel"));
        });
        CapturedStdout out;
        click_spinner(w);
        const QStringList lines = out.finish();
        QCOMPARE(modal->seen, 1);
        QVERIFY(lines.contains("DEBUG: Worker thread terminated successfully"));
        QVERIFY(lines.contains("DEBUG: Cancellation workflow completed - end of function"));
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
        QVERIFY(!QFile::exists(recorded));
        QCOMPARE(f.clipboard_writes, QStringList{"Arrived meanwhile."});
    }

    void late_result_of_a_cancelled_worker_never_arrives() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.worker->ignore_stop = true;  // a worker past its first answer
        f.record_and_stop();
        auto modal = std::make_shared<ModalRecord>();
        answer_next_modal(modal, [](QWidget *dialog) {
            click_button_labelled(dialog, QStringLiteral("Cancel"));
        });
        CapturedStdout out;
        QElapsedTimer waited;
        waited.start();
        click_spinner(w);
        const qint64 elapsed = waited.elapsed();
        const QStringList lines = out.finish();
        QVERIFY(lines.contains("DEBUG: Worker thread termination timeout - forcing cleanup"));
        QVERIFY2(elapsed >= 3000 && elapsed < 6000, qPrintable(QString::number(elapsed)));
        QCOMPARE(w.worker, nullptr);
        // It finishes after all, with a result: the window hears nothing of it.
        f.worker->release("success", "Too late.");
        QTRY_COMPARE(f.worker->runs.load(), 1);
        QTest::qWait(800);
        QVERIFY(f.clipboard_writes.isEmpty());
        QVERIFY(f.keystrokes->events.isEmpty());
        QCOMPARE(bubble(w), QStringLiteral("Cancelled"));
    }

    void spinner_click_does_nothing_unless_processing() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        auto modal = std::make_shared<ModalRecord>();
        answer_next_modal(modal, [](QWidget *dialog) { static_cast<QDialog *>(dialog)->reject(); }, 500);
        click_spinner(w);
        QTest::qWait(600);
        QCOMPARE(modal->seen, 0);
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
    }

    // Result delivery: the chord and key names per system and their delays.
    void delivery_data() {
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<bool>("auto_enter");
        QTest::addColumn<bool>("window_active");
        QTest::addColumn<QStringList>("chord");
        QTest::addColumn<QString>("enter");  // empty: no Enter
        QTest::newRow("linux, no auto enter") << "linux" << false << false << QStringList{"ctrl", "v"} << "";
        QTest::newRow("linux, auto enter, window hidden") << "linux" << true << false << QStringList{"ctrl", "v"}
                                                          << "enter";
        QTest::newRow("linux, auto enter, window active") << "linux" << true << true << QStringList{"ctrl", "v"}
                                                          << "";
        QTest::newRow("windows, auto enter") << "winnt" << true << false << QStringList{"ctrl", "v"} << "enter";
        QTest::newRow("macos, auto enter") << "darwin" << true << false << QStringList{"command", "v"} << "return";
    }

    void delivery() {
        QFETCH(QString, kernel);
        QFETCH(bool, auto_enter);
        QFETCH(bool, window_active);
        QFETCH(QStringList, chord);
        QFETCH(QString, enter);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.kernel_type = kernel;
        w.settings->auto_enter_after_paste = auto_enter;
        if (window_active) {
            w.activateWindow();
            QTRY_VERIFY(w.isActiveWindow());
        } else {
            w.hide();
        }
        const QString transcript = QStringLiteral("{\n  \"instruction\": null,\n  \"original_text\": \"Line one.\\nLine two.\"\n}");
        f.record_and_stop();
        f.keystrokes->clock.restart();
        f.worker->release("success", transcript);
        QTRY_VERIFY(!w.is_processing);
        const qint64 handled = f.keystrokes->clock.elapsed();
        QCOMPARE(f.clipboard_writes, QStringList{transcript});
        QCOMPARE(bubble(w), QStringLiteral("Copied to clipboard!"));
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), enter.isEmpty() ? 1 : 2, 3000);
        QTest::qWait(400);
        QCOMPARE(f.keystrokes->events.size(), enter.isEmpty() ? 1 : 2);
        const auto paste = f.keystrokes->events.at(0);
        QCOMPARE(paste.kind, QStringLiteral("chord"));
        QCOMPARE(paste.keys, chord);
        QVERIFY2(paste.at_ms - handled >= 450 && paste.at_ms - handled < 1000, qPrintable(QString::number(paste.at_ms)));
        if (!enter.isEmpty()) {
            const auto key = f.keystrokes->events.at(1);
            QCOMPARE(key.kind, QStringLiteral("key"));
            QCOMPARE(key.keys, QStringList{enter});
            QVERIFY2(key.at_ms - paste.at_ms >= 140 && key.at_ms - paste.at_ms < 600,
                     qPrintable(QString::number(key.at_ms - paste.at_ms)));
        }
        // The bubble goes 1500 ms after the success.
        QTRY_VERIFY_WITH_TIMEOUT(!w.status_popup->isVisible(), 2500);
    }

    void failed_paste_is_contained() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.keystrokes->failure = QStringLiteral("no X display");
        w.settings->auto_enter_after_paste = true;
        w.hide();
        f.record_and_stop();
        CapturedStdout out;
        f.worker->release("success", "Text.");
        QTRY_VERIFY(!w.is_processing);
        QTest::qWait(900);
        const QStringList lines = out.finish();
        QVERIFY(lines.contains("DEBUG: Error during paste: no X display"));
        QVERIFY(!lines.contains("DEBUG: Enter key sent after paste"));
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
    }

    // The clipboard refused the text: the user hears of it, the recording is
    // kept for a retry and the controls are usable.
    void failed_clipboard_write_offers_a_retry() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.clipboard_works = false;
        f.record_and_stop();
        const QString recorded = w.current_filename;
        f.worker->release("success", "Lost?");
        QTRY_VERIFY(!w.is_processing);
        QTest::qWait(700);
        QCOMPARE(state_name(w), QStringLiteral("Retry"));
        QCOMPARE(bubble(w), QStringLiteral("Failed: Could not copy the text to the clipboard (click to retry)"));
        QVERIFY(QFile::exists(recorded));
        QVERIFY(f.keystrokes->events.isEmpty());
        QVERIFY(w.record_btn->isVisible() && w.settings_btn->isVisible() && w.cancel_retry_btn->isVisible());
        // The retry works once the clipboard does.
        f.clipboard_works = true;
        w.recording_workflow->handle_record_click();
        f.worker->release("success", "Found.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QVERIFY(!QFile::exists(recorded));
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 1, 2000);
    }

    void closing_while_transcribing_waits_briefly_and_pastes_nothing() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.worker->ignore_stop = true;
        f.record_and_stop();
        QElapsedTimer waited;
        waited.start();
        CapturedStdout out;
        QVERIFY(w.close());
        const QStringList lines = out.finish();
        QVERIFY(waited.elapsed() < 6000);
        QVERIFY(lines.contains("DEBUG: Application cleanup completed"));
        QVERIFY(!w.audio_cleanup->cleanup_timer.isActive());
        f.worker->release("success", "After closing.");
        QTRY_COMPARE(f.worker->runs.load(), 1);
        QTest::qWait(800);
        QVERIFY(f.clipboard_writes.isEmpty());
        QVERIFY(f.keystrokes->events.isEmpty());
    }

    void closing_while_recording_writes_no_file() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recording_workflow->handle_record_click();
        f.speak();
        QVERIFY(w.close());
        QVERIFY(!w.visualizer->isVisible());
        QCOMPARE(recordings(), QStringList());
        f.window.reset();
        QCOMPARE(recordings(), QStringList());
    }
};

QTEST_MAIN(TestDictationWorkflow)
#include "test_dictation_workflow.moc"
