// The dictation workflow of the main window, driven on fakes: a scripted audio
// backend behind the real recorder, fake workers the test finishes at will, a
// recording keystroke sender and a clipboard the test can make fail.
#include "app/components/audio_visualizer.h"
#include "app/components/pill_menu.h"
#include "app/components/status_popup.h"
#include "app/core/audio_cleanup_manager.h"
#include "app/core/audio_manager.h"
#include "app/core/model_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/delivery.h"
#include "app/main.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"
#include "support/fake_microphones.h"
#include "support/full_disk.h"
#include "support/window_fixture.h"
#include "support/x11_tools.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

namespace {

QString icon_name(const DictationWindow &w) {
    const qint64 key = w.record_btn->icon().cacheKey();
    if (key == w.icon_mic_default.cacheKey()) return QStringLiteral("mic");
    if (key == w.icon_mic_red.cacheKey()) return QStringLiteral("red");
    if (key == w.icon_retry.cacheKey()) return QStringLiteral("retry");
    return QStringLiteral("other");
}

// The bubble's message while one is up: shown, or held back while the pill is
// hidden (several tests hide it to leave the focus with the user's application).
QString bubble(const DictationWindow &w) {
    return w.status_popup->holds_message() ? w.status_popup->text() : QString();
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
    // user's and the system's actions. A box that a click opens (the key
    // warning, the cancel question) is closed at once and its title noted, so
    // a box where none belongs fails the row instead of hanging it.
    void step(WindowFixture &f, const QString &what, std::shared_ptr<ModalRecord> modal) {
        DictationWindow &w = *f.window;
        if (what == "click") {
            answer_next_modal(modal, [](QWidget *box) { static_cast<QDialog *>(box)->reject(); });
            w.recording_workflow->handle_record_click();
            // Boxes open and close within the click: no watcher outlives it.
            forget_modal_watchers();
        } else if (what == "speak") {
            f.speak();
        } else if (what == "speak_quietly") {
            f.speak(20, 0.003);  // peaks of about 30 in 32767
        } else if (what == "stay_silent") {
            f.stay_silent();
        } else if (what == "room_noise") {
            f.room_noise();
        } else if (what == "unplug_microphone") {
            f.audio->failing_opens = 3;  // every one of the recorder's three attempts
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
        QTest::addColumn<int>("workers");  // transcription workers made, each for the one recording

        const QStringList rec{"click", "speak", "click"};
        const QStringList silent{"click", "stay_silent", "click"};
        const QString no_speech = QStringLiteral("No speech detected (click to send anyway)");
        QTest::newRow("idle, no key") << "" << QStringList{"click"} << "Idle" << "mic" << "" << "none"
                                      << false << "API Key" << 0;
        QTest::newRow("idle, key") << "k" << QStringList{"click"} << "Recording" << "red" << "Recording…" << "none"
                                   << false << "" << 0;
        QTest::newRow("idle, no microphone") << "k" << QStringList{"unplug_microphone", "click"} << "Idle" << "mic"
                                             << "Microphone not available" << "none" << false << "" << 0;
        QTest::newRow("recording, nothing captured") << "k" << QStringList{"click", "click"} << "Idle" << "mic"
                                                     << "Nothing was recorded" << "none" << false << "" << 0;
        QTest::newRow("recording, file cannot be written")
            << "k" << QStringList{"click", "speak", "break_folder", "click"} << "Retry" << "retry"
            << "Failed: Could not save the recording: No such file or directory (click to retry)" << "none" << false
            << "" << 0;
        QTest::newRow("recording, model not ready")
            << "k" << QStringList{"click", "speak", "drop_key", "click"} << "Idle" << "mic" << ""
            << "kept" << false << "API Key Missing" << 0;
        QTest::newRow("recording, model ready") << "k" << rec << "Processing" << "red" << "Transcribing… 0s" << "kept"
                                                << false << "" << 1;
        // A quiet microphone's speech is still speech.
        QTest::newRow("recording, quiet speech") << "k" << QStringList{"click", "speak_quietly", "click"}
                                                 << "Processing" << "red" << "Transcribing… 0s" << "kept" << false
                                                 << "" << 1;
        // Without speech nothing is sent; the take is kept for "send anyway".
        QTest::newRow("recording, silence") << "k" << silent << "Retry" << "retry" << no_speech << "kept" << false
                                            << "" << 0;
        QTest::newRow("recording, room noise") << "k" << QStringList{"click", "room_noise", "click"} << "Retry"
                                               << "retry" << no_speech << "kept" << false << "" << 0;
        // Asking for the model would show the box about the missing key.
        QTest::newRow("no speech, no model asked for")
            << "k" << QStringList{"click", "stay_silent", "drop_key", "click"} << "Retry" << "retry"
            << no_speech << "kept" << false << "" << 0;
        QTest::newRow("processing, success") << "k" << rec + QStringList{"succeed"} << "Idle" << "mic"
                                             << "Copied to clipboard!" << "deleted" << true << "" << 1;
        QTest::newRow("processing, failure") << "k" << rec + QStringList{"fail"} << "Retry" << "retry"
                                             << "Failed: HTTP 503: The model is overloaded. (click to retry)"
                                             << "kept" << false << "" << 1;
        QTest::newRow("processing, continue") << "k" << rec + QStringList{"spinner_continue"} << "Processing"
                                              << "red" << "Transcribing… 0s" << "kept" << false << "Processing" << 1;
        QTest::newRow("processing, cancel") << "k" << rec + QStringList{"spinner_cancel"} << "Idle" << "mic"
                                            << "Cancelled" << "deleted" << true << "Processing" << 1;
        QTest::newRow("retry, file held") << "k" << rec + QStringList{"fail", "click"} << "Processing" << "retry"
                                          << "Transcribing… 0s" << "kept" << false << "" << 2;
        QTest::newRow("retry, then success") << "k" << rec + QStringList{"fail", "click", "succeed"} << "Idle"
                                             << "mic" << "Copied to clipboard!" << "deleted" << true << "" << 2;
        QTest::newRow("retry, file missing") << "k" << rec + QStringList{"fail", "delete_file", "click"} << "Idle"
                                             << "mic" << "Original audio not found. Please record again." << "gone"
                                             << false << "" << 1;
        QTest::newRow("retry, model not ready")
            << "k" << rec + QStringList{"fail", "drop_key_and_model", "click"} << "Idle" << "mic" << ""
            << "kept" << false << "API Key Missing" << 1;
        QTest::newRow("retry abandoned") << "k" << rec + QStringList{"fail", "cancel_retry"} << "Idle" << "mic"
                                         << "Ready. Record new audio" << "deleted" << true << "" << 1;
        // "Send anyway" is the retry: the take goes out as it is, unjudged.
        QTest::newRow("no speech, send anyway") << "k" << silent + QStringList{"click"} << "Processing" << "retry"
                                                << "Transcribing… 0s" << "kept" << false << "" << 1;
        QTest::newRow("no speech, sent anyway, success")
            << "k" << silent + QStringList{"click", "succeed"} << "Idle" << "mic" << "Copied to clipboard!"
            << "deleted" << true << "" << 1;
        QTest::newRow("no speech, sent anyway, failure")
            << "k" << silent + QStringList{"click", "fail"} << "Retry" << "retry"
            << "Failed: HTTP 503: The model is overloaded. (click to retry)" << "kept" << false << "" << 1;
        QTest::newRow("no speech, file missing") << "k" << silent + QStringList{"delete_file", "click"} << "Idle"
                                                 << "mic" << "Original audio not found. Please record again."
                                                 << "gone" << false << "" << 0;
        QTest::newRow("no speech, abandoned") << "k" << silent + QStringList{"cancel_retry"} << "Idle" << "mic"
                                              << "Ready. Record new audio" << "deleted" << true << "" << 0;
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
        QFETCH(int, workers);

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
        QCOMPARE(f.worker->made, workers);
        if (workers > 0) QCOMPARE(f.worker->filename, recorded);
        // Each state shows its own controls and nothing else: during processing
        // only the spinner, in retry the retry "Cancel" in the support button's place.
        QCOMPARE(visible_controls(w), controls_of_state(state));
        QCOMPARE(w.center_stack->currentIndex(), state == "Recording" ? 1 : 0);
        QCOMPARE(bool(w.recording_workflow->record_pulse_anim), state == "Recording");
        QCOMPARE(w.recording_workflow->processing_timer->isActive(), state == "Processing");
    }

    // A take without speech says so in its diagnostics and is kept as written;
    // "send anyway" hands that same file to exactly one worker, without a second
    // look at it, and the stop that found no speech asked for no model.
    void no_speech_then_send_anyway() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        int models_made = 0;
        w.model_manager->reset_model();
        w.model_manager->set_model_factory([&models_made](const QString &key) {
            ++models_made;
            return ModelManager::create_gemini_model(key);
        });
        w.recording_workflow->handle_record_click();
        f.stay_silent(30);
        CapturedStdout stop;
        w.recording_workflow->handle_record_click();
        QStringList lines = stop.finish();
        const QString held = w.current_filename;
        QVERIFY(!held.isEmpty());
        const QStringList expected{"DEBUG: Recorded new audio file: " + held, "DEBUG: No speech detected in " + held};
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^DEBUG: (Recorded|No speech)"))), expected);
        QCOMPARE(models_made, 0);
        QCOMPARE(f.worker->made, 0);
        const QByteArray written = read_wav_bytes(held);
        QCOMPARE(read_wav(written).frame_count, qint64(30) * 1024);

        CapturedStdout retry;
        w.recording_workflow->handle_record_click();
        lines = retry.finish();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QVERIFY(lines.contains("DEBUG: Retrying with audio file: " + held));
        QCOMPARE(lines.filter(QStringLiteral("No speech detected")), QStringList());
        QCOMPARE(models_made, 1);
        QCOMPARE(f.worker->made, 1);
        QCOMPARE(f.worker->filename, held);
        QCOMPARE(read_wav_bytes(held), written);
        QTRY_COMPARE(f.worker->started.load(), 1);
    }

    // The check on a file: what it cannot judge is sent.
    void speech_in_a_file_data() {
        QTest::addColumn<QByteArray>("file");  // the file's bytes; empty: no file at all
        QTest::addColumn<bool>("speech");
        const QByteArray voice = pcm16_voice(0, 16000, 8000);
        const QByteArray zeros = pcm16_constant(16000, 0);
        QTest::newRow("voice, 8000 Hz mono") << encode_wav(1, 8000, 2, voice) << true;
        QTest::newRow("silence, 8000 Hz mono") << encode_wav(1, 8000, 2, zeros) << false;
        QTest::newRow("silence, 16000 Hz mono") << encode_wav(1, 16000, 2, zeros) << false;
        QTest::newRow("silence, stereo: sent unjudged") << encode_wav(2, 8000, 2, zeros) << true;
        QTest::newRow("silence, 8-bit: sent unjudged") << encode_wav(1, 8000, 1, zeros) << true;
        QTest::newRow("header cut short: sent") << encode_wav(1, 8000, 2, zeros).left(30) << true;
        QTest::newRow("not a WAV file: sent") << QByteArray(2000, '\0') << true;
        QTest::newRow("no file: sent") << QByteArray() << true;
    }
    void speech_in_a_file() {
        QFETCH(QByteArray, file);
        QFETCH(bool, speech);
        const QString path = QDir(home.path()).filePath(QStringLiteral("judged.wav"));
        QFile::remove(path);
        if (!file.isEmpty()) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(file), file.size());
        }
        CapturedStdout quiet;
        const bool judged = recording_holds_speech(path);
        quiet.finish();
        QCOMPARE(judged, speech);
    }

    // Without a microphone the window does not pretend to record: back to Idle
    // at once, the recorder's own lines kept, and the next click tries again.
    void no_microphone_returns_to_idle_at_once() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.audio->failing_opens = 3;
        CapturedStdout out;
        w.recording_workflow->handle_record_click();
        const QStringList lines = out.finish();
        QVERIFY(lines.contains("DEBUG: Critical error starting recording even with safe params: fake: open failed "
                               "(attempt 3)"));
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(bubble(w), QStringLiteral("Microphone not available"));
        QVERIFY(!w.visualizer->isVisible());

        // Plugged in again: the next click records.
        w.recording_workflow->handle_record_click();
        QCOMPARE(f.audio->opens.size(), size_t(4));
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        QCOMPARE(bubble(w), QStringLiteral("Recording…"));
        f.speak();
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
    }

    // At the cap the recording is stopped and sent as a stop click would, and the
    // bubble says why before the counter takes over. The chunks come from a
    // capture thread of the fake backend, as PortAudio's would.
    void recording_limit_stops_and_transcribes() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recorder->max_recording_frames = 10;
        Recorder *recorder = w.recorder.get();
        f.audio->feed = [recorder](int i) {
            // The stream runs before the recorder counts itself recording; a real
            // capture thread's first buffer takes longer than that to fill.
            while (i == 0 && !recorder->is_recording) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return pcm16_voice(qsizetype(i) * 1024, 1024, 8000);
        };
        // The counter ticks often, so that some ticks surely fall within the
        // hold, however long a slow machine takes to get there.
        w.recording_workflow->processing_timer->setInterval(100);
        CapturedStdout out;
        w.recording_workflow->handle_record_click();
        QTRY_COMPARE(state_name(w), QStringLiteral("Processing"));
        const QStringList lines = out.finish();
        const QString reason = QStringLiteral("Recording stopped at the 15-minute limit");
        QCOMPARE(bubble(w), reason);
        // Neither the worker's progress nor the counter's ticks replace the
        // reason while it is held (looked at after every short wait for as long
        // as the hold lasts, however late a slow machine gets here)...
        QVERIFY(w.recording_workflow->holds_notice());
        w._on_transcription_progress(QStringLiteral("Contacting model…"));
        int ticks_during_hold = 0;
        while (true) {
            const int ticks = w.recording_workflow->processing_elapsed;
            QTest::qWait(50);
            if (!w.recording_workflow->holds_notice()) break;
            QCOMPARE(bubble(w), reason);
            if (w.recording_workflow->processing_elapsed > ticks) ++ticks_during_hold;
        }
        QVERIFY(ticks_during_hold > 0);
        // ...but the counter takes over once the hold is over.
        QTRY_VERIFY_WITH_TIMEOUT(bubble(w).startsWith(QStringLiteral("Transcribing… ")), 10000);
        QVERIFY(lines.contains("DEBUG: Maximum recording duration reached (900s)"));
        QVERIFY(lines.contains("DEBUG: Recorded new audio file: " + w.current_filename));
        QTRY_COMPARE(f.worker->started.load(), 1);
        QCOMPARE(f.worker->filename, w.current_filename);
        // Everything up to the cap was kept: 11 chunks (the last one over the cap too).
        QCOMPARE(read_wav_file(w.current_filename).frame_count, qint64(11) * 1024);

        f.worker->release("success", "Fifteen minutes of it.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(f.clipboard_writes, QStringList{"Fifteen minutes of it."});
        QCOMPARE(icon_name(w), QStringLiteral("mic"));
    }

    // A stop click that comes before the cap's notice is handled: the notice
    // finds nothing to stop, and a new recording is not cut by an old notice.
    void cap_notice_after_a_stop_click_changes_nothing() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recorder->max_recording_frames = 10;
        w.recording_workflow->handle_record_click();
        // The notice is queued, not yet handled.
        for (int i = 0; i < 11; ++i) f.audio->deliver(pcm16_voice(qsizetype(i) * 1024, 1024, 8000));
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        f.worker->release("error", "HTTP 503");
        QTRY_COMPARE(state_name(w), QStringLiteral("Retry"));
        w.cancel_retry_btn->click();
        w.recording_workflow->handle_record_click();
        QTest::qWait(100);
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        QCOMPARE(f.worker->started.load(), 1);
    }

    // The chosen microphone unplugged before a recording: the take comes from
    // the default one, the bubble says so before the user speaks, and the
    // choice stays, so the microphone is used again once it is back.
    void unplugged_microphone_before_a_recording() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        auto mics = std::make_shared<FakeMicrophones>();
        mics->route_device = 7;
        const Microphone headset{QStringLiteral("headset"), QStringLiteral("Sonavel Headset")};
        mics->plugged = {headset};
        mics->list(*w.recorder->audio);
        mics->plugged.clear();
        w.recorder->microphones = mics;
        w.settings->microphone = headset.id;

        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        QCOMPARE(bubble(w), QStringLiteral("Using the default microphone: Sonavel Headset is not connected"));
        QCOMPARE(f.audio->opens.back().device, std::optional<int>(0));
        f.speak();
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QTRY_COMPARE(f.worker->started.load(), 1);
        f.worker->release("success", "From the default one.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(w.settings->microphone, headset.id);

        // Plugged back in: the next recording comes from it, without a word.
        mics->plugged = {headset};
        w.recording_workflow->handle_record_click();
        QCOMPARE(bubble(w), QStringLiteral("Recording…"));
        QCOMPARE(f.audio->opens.back().device, std::optional<int>(7));
        QCOMPARE(mics->watched, QStringList{"headset"});
        f.speak();
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
    }

    // Unplugged during a recording: the take ends as a stop click would, with
    // what was recorded, and the bubble says why. The notice comes from
    // another thread, as the sound server's does; a stop click that came first
    // leaves it nothing to do.
    void unplugged_microphone_during_a_recording() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        auto mics = std::make_shared<FakeMicrophones>();
        mics->plugged = {{QStringLiteral("headset"), QStringLiteral("Sonavel Headset")}};
        w.recorder->microphones = mics;
        w.settings->microphone = QStringLiteral("headset");
        w.recording_workflow->processing_timer->setInterval(100);

        w.recording_workflow->handle_record_click();
        QCOMPARE(bubble(w), QStringLiteral("Recording…"));
        f.speak();
        std::thread([&] { mics->unplug_watched(); }).join();
        QTRY_COMPARE(state_name(w), QStringLiteral("Processing"));
        QCOMPARE(bubble(w), QStringLiteral("Recording stopped: Sonavel Headset was disconnected"));
        QTRY_COMPARE(f.worker->started.load(), 1);
        QCOMPARE(f.worker->filename, w.current_filename);
        QVERIFY(read_wav_file(w.current_filename).frame_count > 0);
        f.worker->release("success", "What was said.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(f.clipboard_writes, QStringList{"What was said."});

        // A stop click first, then the notice: nothing more happens.
        w.recording_workflow->handle_record_click();
        f.speak();
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QVERIFY(!mics->unplug_watched());
        w.recording_workflow->on_microphone_lost();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QTRY_COMPARE(f.worker->started.load(), 2);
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
        w.settings->vocabulary = {QStringLiteral("Kubernetes"), QStringLiteral("Helm")};
        w.settings->compact_upload = true;
        w.recording_workflow->handle_record_click();
        QTRY_COMPARE(f.worker->started.load(), 1);
        QCOMPARE(w.worker->vocabulary(), (QStringList{"Kubernetes", "Helm"}));
        QCOMPARE(f.worker->filename, w.current_filename);
        QCOMPARE(f.worker->prompt, QStringLiteral("Transcribe this audio in Urdu."));
        QVERIFY(f.worker->enhance_mode);
        QVERIFY(f.worker->json_prompt_mode);
        QVERIFY(f.worker->compact_upload);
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

    // The worker finishes while the user looks at the "Processing" question.
    // Nothing is delivered while it is open; the answer decides: "Continue"
    // delivers the outcome afterwards, "Cancel" drops it with the recording.
    // Either way the window ends in exactly one state.
    void outcome_during_the_cancel_question_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("bubble_text");
        QTest::addColumn<bool>("pasted");
        QTest::addColumn<bool>("file_kept");
        QTest::newRow("success, continue") << "success" << "Continue" << "Idle" << "Copied to clipboard!" << true
                                           << false;
        QTest::newRow("failure, continue") << "error" << "Continue" << "Retry"
                                           << "Failed: HTTP 503 (click to retry)" << false << true;
        QTest::newRow("success, cancel") << "success" << "Cancel" << "Idle" << "Cancelled" << false << false;
        QTest::newRow("failure, cancel") << "error" << "Cancel" << "Idle" << "Cancelled" << false << false;
    }
    void outcome_during_the_cancel_question() {
        QFETCH(QString, status);
        QFETCH(QString, answer);
        QFETCH(QString, state);
        QFETCH(QString, bubble_text);
        QFETCH(bool, pasted);
        QFETCH(bool, file_kept);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.settings->auto_enter_after_paste = true;
        w.hide();  // the user's application has the focus, so Enter follows the paste
        f.record_and_stop();
        const QString recorded = w.current_filename;
        auto modal = std::make_shared<ModalRecord>();
        int keystrokes_while_open = -1;
        int clipboard_writes_while_open = -1;
        qint64 answered_at = -1;
        answer_next_modal(modal, [&](QWidget *dialog) {
            f.worker->release(status, status == "success" ? "Arrived meanwhile." : "HTTP 503");
            QVERIFY(QTest::qWaitFor([&f] { return f.worker->runs.load() == 1; }, 5000));
            // Longer than the paste and the Enter would take.
            QTest::qWait(900);
            keystrokes_while_open = f.keystrokes->events.size();
            clipboard_writes_while_open = f.clipboard_writes.size();
            answered_at = f.keystrokes->clock.elapsed();
            click_button_labelled(dialog, answer);
        });
        CapturedStdout out;
        click_spinner(w);
        const QStringList lines = out.finish();
        QCOMPARE(modal->seen, 1);
        QCOMPARE(keystrokes_while_open, 0);
        QCOMPARE(clipboard_writes_while_open, 0);
        if (answer == "Cancel") {
            QVERIFY(lines.contains("DEBUG: Worker thread terminated successfully"));
            QVERIFY(lines.contains("DEBUG: Cancellation workflow completed - end of function"));
        }

        if (pasted) {
            QTRY_COMPARE(f.keystrokes->events.size(), 2);
        } else {
            QTest::qWait(900);  // longer than a paste and its Enter would take
        }
        QCOMPARE(state_name(w), state);
        QCOMPARE(visible_controls(w), controls_of_state(state));
        QCOMPARE(icon_name(w), state == "Retry" ? QStringLiteral("retry") : QStringLiteral("mic"));
        QCOMPARE(bubble(w), bubble_text);
        QCOMPARE(QFile::exists(recorded), file_kept);
        if (pasted) {
            QCOMPARE(f.clipboard_writes, QStringList{"Arrived meanwhile."});
            QCOMPARE(f.keystrokes->events.size(), 2);
            QCOMPARE(f.keystrokes->events.at(0).keys, (QStringList{"ctrl", "v"}));
            QCOMPARE(f.keystrokes->events.at(1).keys, QStringList{"enter"});
            QVERIFY(f.keystrokes->events.at(0).at_ms >= answered_at);
        } else {
            QVERIFY(f.clipboard_writes.isEmpty());
            QVERIFY(f.keystrokes->events.isEmpty());
        }
        // The controls work: the record button of Idle starts, the one of Retry retries.
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), state == "Retry" ? QStringLiteral("Processing") : QStringLiteral("Recording"));
    }

    // A paste due while a dialog of ours is open (here the settings) waits for
    // it to close, so the text and the Enter reach the user's application.
    void paste_waits_for_our_dialog_to_close() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.settings->auto_enter_after_paste = true;
        w.hide();
        f.record_and_stop();
        auto modal = std::make_shared<ModalRecord>();
        int keystrokes_while_open = -1;
        qint64 closed_at = -1;
        answer_next_modal(modal, [&](QWidget *dialog) {
            QTest::qWait(1200);
            keystrokes_while_open = f.keystrokes->events.size();
            closed_at = f.keystrokes->clock.elapsed();
            static_cast<QDialog *>(dialog)->reject();
        });
        f.worker->release("success", "Into the editor.");
        QTRY_VERIFY(!w.is_processing);
        // The user opens the settings before the paste goes out.
        w.settings_btn->click();
        QCOMPARE(modal->title, QStringLiteral("Sonavel Settings"));
        QCOMPARE(keystrokes_while_open, 0);
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 2, 3000);
        QCOMPARE(f.keystrokes->events.at(0).keys, (QStringList{"ctrl", "v"}));
        QVERIFY(f.keystrokes->events.at(0).at_ms >= closed_at);
        QCOMPARE(f.keystrokes->events.at(1).keys, QStringList{"enter"});
    }

    // The bubble's one hide timer belongs to its latest message: a new recording
    // started right after a timed message keeps its "Recording…".
    void new_recording_keeps_its_bubble_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("before");  // the timed message
        const QStringList rec{"click", "speak", "click"};
        QTest::newRow("after a success") << rec + QStringList{"succeed"} << "Copied to clipboard!";
        QTest::newRow("after a cancel") << rec + QStringList{"spinner_cancel"} << "Cancelled";
        QTest::newRow("after an abandoned retry") << rec + QStringList{"fail", "cancel_retry"}
                                                  << "Ready. Record new audio";
        QTest::newRow("after nothing was recorded") << QStringList{"click", "click"} << "Nothing was recorded";
    }
    void new_recording_keeps_its_bubble() {
        QFETCH(QStringList, steps);
        QFETCH(QString, before);
        WindowFixture f;
        DictationWindow &w = *f.window;
        auto modal = std::make_shared<ModalRecord>();
        for (const QString &s : steps) {
            step(f, s, modal);
            if (QTest::currentTestFailed()) return;
        }
        QCOMPARE(bubble(w), before);
        w.recording_workflow->handle_record_click();
        QTest::qWait(2300);  // past every timed hide
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        QCOMPARE(bubble(w), QStringLiteral("Recording…"));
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

    // A click that waits in the queue while a stop is handled (a second click
    // on the waveform, a screen reader's press used twice) reaches the spinner
    // before the new run's worker has started. It must not ask about
    // cancelling a transcription that does not exist yet, least of all take
    // the previous run's finished worker for it.
    void click_queued_behind_the_stop_asks_nothing_data() {
        QTest::addColumn<QStringList>("before");
        const QStringList rec{"click", "speak", "click"};
        QTest::newRow("first dictation") << QStringList{};
        QTest::newRow("after a success") << rec + QStringList{"succeed"};
        QTest::newRow("after an abandoned retry") << rec + QStringList{"fail", "cancel_retry"};
    }
    void click_queued_behind_the_stop_asks_nothing() {
        QFETCH(QStringList, before);
        WindowFixture f;
        DictationWindow &w = *f.window;
        auto modal = std::make_shared<ModalRecord>();
        for (const QString &s : before) {
            step(f, s, modal);
            if (QTest::currentTestFailed()) return;
        }
        const int made_before = f.worker->made;
        w.recording_workflow->handle_record_click();
        f.speak();
        QCoreApplication::postEvent(w.spinner_lbl, new QMouseEvent(QEvent::MouseButtonPress, QPointF(30, 24),
                                                                   QPointF(30, 24), Qt::LeftButton, Qt::LeftButton,
                                                                   Qt::NoModifier));
        answer_next_modal(modal, [](QWidget *dialog) { click_button_labelled(dialog, QStringLiteral("Cancel")); },
                          1000);
        CapturedStdout out;
        w.recording_workflow->handle_record_click();
        QTest::qWait(300);
        const QStringList lines = out.finish();
        QCOMPARE(modal->seen, 0);
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QCOMPARE(f.worker->made, made_before + 1);
        QVERIFY(!w.current_filename.isEmpty());
        QCOMPARE(f.worker->filename, w.current_filename);
        f.worker->release("success", "The second take.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(f.clipboard_writes.last(), QStringLiteral("The second take."));
        QVERIFY2(lines.filter(QStringLiteral("Audio file not found")).isEmpty(), qPrintable(lines.join(u'\n')));
    }

    // "Cancel" answered as the transcript arrives: the worker's report is
    // already queued when the window lets the worker go. Nothing of the
    // cancelled run may reach the clipboard or the user's application.
    void cancel_answered_as_the_transcript_arrives() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.record_and_stop();
        const QString recorded = w.current_filename;
        auto modal = std::make_shared<ModalRecord>();
        bool reported = false;
        answer_next_modal(modal, [&](QWidget *dialog) {
            click_button_labelled(dialog, QStringLiteral("Cancel"));
            // The answer is given; before the window acts on it, the worker
            // reports (waited for without running events, so the report stays queued).
            f.worker->release("success", "Words that were cancelled.");
            reported = w.worker && w.worker->wait(5000);
        });
        CapturedStdout out;
        click_spinner(w);
        QTest::qWait(900);  // longer than a paste would take
        const QStringList lines = out.finish();
        QVERIFY(reported);
        QCOMPARE(f.worker->runs.load(), 1);
        QVERIFY2(f.clipboard_writes.isEmpty(), qPrintable(lines.join(u'\n')));
        QVERIFY(f.keystrokes->events.isEmpty());
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(bubble(w), QStringLiteral("Cancelled"));
        QVERIFY(!QFile::exists(recorded));
        QVERIFY2(lines.contains(QStringLiteral(
                     "DEBUG: Dropped the outcome of a transcription that is no longer current: success")),
                 qPrintable(lines.join(u'\n')));
    }

    // The question opens where the user has just clicked: a click on its
    // buttons in its first moments is the second click of a double click, not
    // an answer, whether it is handled at once or, on a busy machine, late.
    // Real clicks through the X server: one on the spinner opens the question,
    // the next ones aim at "Cancel".
    void question_ignores_clicks_while_new_data() {
        QTest::addColumn<bool>("handled_late");
        QTest::newRow("early click, handled at once") << false;
        QTest::newRow("early click, handled after the guard time") << true;
    }
    void question_ignores_clicks_while_new() {
        QFETCH(bool, handled_late);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.question_click_guard_ms = 3000;  // far longer than the clicks below take
        f.record_and_stop();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString recorded = w.current_filename;
        auto modal = std::make_shared<ModalRecord>();
        bool open_after_early_click = false;
        bool clicked = false;
        answer_next_modal(modal, [&](QWidget *dialog) {
            QElapsedTimer opened;
            opened.start();
            QPushButton *cancel = nullptr;
            for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
                if (button->text() == QLatin1String("Cancel")) cancel = button;
            }
            QVERIFY(cancel);
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            const QPoint spot = cancel->mapToGlobal(cancel->rect().center());
            QVERIFY(click_at(spot));
            QVERIFY2(opened.elapsed() < 2500, "too slow to click early");
            // Late: the click waits while the program is busy, past the guard time.
            if (handled_late) std::this_thread::sleep_for(std::chrono::milliseconds(3300 - opened.elapsed()));
            QTest::qWait(500);
            open_after_early_click = dialog->isVisible();
            QTest::qWait(int(qMax<qint64>(0, 3300 - opened.elapsed())));
            clicked = click_at(spot);
        });
        QVERIFY(click_at(w.spinner_lbl->mapToGlobal(w.spinner_lbl->rect().center())));
        QTRY_COMPARE_WITH_TIMEOUT(modal->seen, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 10000);
        QVERIFY(open_after_early_click);
        QVERIFY(clicked);
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(bubble(w), QStringLiteral("Cancelled"));
        QVERIFY(!QFile::exists(recorded));
    }

    // A real double click on the spinner, as a user aiming at the microphone
    // makes: the first click opens the question, the second must not answer it.
    void double_click_on_the_spinner_leaves_the_question_open_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("150 ms apart") << 150;
        QTest::newRow("250 ms apart") << 250;
        QTest::newRow("350 ms apart") << 350;
    }
    void double_click_on_the_spinner_leaves_the_question_open() {
        QFETCH(int, delay_ms);
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.record_and_stop();
        const QString recorded = w.current_filename;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QPoint spot = w.spinner_lbl->mapToGlobal(w.spinner_lbl->rect().center());
        auto modal = std::make_shared<ModalRecord>();
        bool still_open = false;
        answer_next_modal(modal, [&](QWidget *dialog) {
            QTest::qWait(1000);  // the second click has come and gone
            still_open = dialog->isVisible();
            click_button_labelled(dialog, QStringLiteral("Continue"));
        });
        // Not waited for: the program handles the first click while the
        // second is still to come, as with a person's double click.
        QProcess clicks;
        clicks.start(QStringLiteral("xdotool"),
                     {QStringLiteral("mousemove"), QString::number(spot.x()), QString::number(spot.y()),
                      QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                      QStringLiteral("--delay"), QString::number(delay_ms), QStringLiteral("1")});
        QTRY_COMPARE_WITH_TIMEOUT(modal->seen, 1, 5000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QTRY_COMPARE_WITH_TIMEOUT(clicks.state(), QProcess::NotRunning, 5000);
        QCOMPARE(clicks.exitCode(), 0);
        QVERIFY(still_open);
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QVERIFY(QFile::exists(recorded));
    }

    // The bubble goes with the pill: hidden during a transcription, the pill
    // leaves no counter behind on the screen; shown again, it brings the
    // counter back, up to date and above it.
    void bubble_goes_with_the_pill_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("text");  // the bubble's text's start when shown again
        QTest::newRow("transcribing") << "Processing" << "Transcribing… ";
        QTest::newRow("recording") << "Recording" << "Recording…";
        QTest::newRow("failed") << "Retry" << "Failed: ";
    }
    void bubble_goes_with_the_pill() {
        QFETCH(QString, state);
        QFETCH(QString, text);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(f.drive_to(state));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.status_popup->isVisible());
        w._toggle_window();
        QVERIFY(!w.isVisible());
        QVERIFY(!w.status_popup->isVisible());
        if (state == QLatin1String("Processing")) {
            // The counter goes on while hidden, out of sight.
            QTRY_VERIFY_WITH_TIMEOUT(w.status_popup->text() != QStringLiteral("Transcribing… 0s"), 5000);
            QVERIFY(!w.status_popup->isVisible());
        }
        w._toggle_window();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.status_popup->isVisible());
        QVERIFY2(w.status_popup->text().startsWith(text), qPrintable(w.status_popup->text()));
        if (state == QLatin1String("Processing")) QVERIFY(w.status_popup->text() != QStringLiteral("Transcribing… 0s"));
        QTRY_COMPARE(w.status_popup->geometry().bottom() + 1 + 10, w.frameGeometry().top());
        QCOMPARE(state_name(w), state);
    }

    // A real right-click anywhere on the pill opens its menu and nothing else:
    // on the spinner it must not also ask about cancelling, or the question
    // and then the menu would take the keys meant for each other. Closed, the
    // menu leaves the dictation as it was, and a transcript that comes then
    // is pasted.
    void right_click_opens_only_the_menu_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("where");
        QTest::newRow("spinner while transcribing") << "Processing" << "spinner";
        QTest::newRow("waveform while recording") << "Recording" << "waveform";
        QTest::newRow("microphone when idle") << "Idle" << "record";
        QTest::newRow("retry button after a failure") << "Retry" << "record";
    }
    void right_click_opens_only_the_menu() {
        QFETCH(QString, state);
        QFETCH(QString, where);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(f.drive_to(state));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QWidget *target = control_named(w, where);
        QVERIFY(target && target->isVisible());
        auto modal = std::make_shared<ModalRecord>();
        answer_next_modal(modal, [](QWidget *dialog) { static_cast<QDialog *>(dialog)->reject(); }, 3000);
        const QPoint spot = target->mapToGlobal(target->rect().center());
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(spot.x()), QString::number(spot.y()),
                         QStringLiteral("click"), QStringLiteral("3")}));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == w.menu.get(), 5000);
        QTest::qWait(500);
        QCOMPARE(modal->seen, 0);
        QCOMPARE(state_name(w), state);
        // The menu has the keyboard: Escape closes it, and answers nothing else.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 5000);
        QTest::qWait(300);
        QCOMPARE(modal->seen, 0);
        QCOMPARE(state_name(w), state);
        if (state != QLatin1String("Processing")) return;
        f.worker->release("success", "After the right-click.");
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 1, 5000);
        QCOMPARE(f.clipboard_writes, QStringList{QStringLiteral("After the right-click.")});
    }

    // Two transcripts within half a second of each other: each is pasted with
    // its own text, in order. The second takes the clipboard only once the
    // first one's paste (and its Enter) has gone out and had time to be taken.
    void each_transcript_pastes_its_own_text_data() {
        QTest::addColumn<bool>("auto_enter");
        QTest::addColumn<QStringList>("keys_before_second");
        QTest::newRow("paste only") << false << QStringList{"ctrl+v"};
        QTest::newRow("paste and Enter") << true << QStringList{"ctrl+v", "enter"};
    }
    void each_transcript_pastes_its_own_text() {
        QFETCH(bool, auto_enter);
        QFETCH(QStringList, keys_before_second);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.settings->auto_enter_after_paste = auto_enter;
        w.hide();  // the user's application has the focus
        // What had gone out when each text took the clipboard, and when.
        QList<QPair<QString, QStringList>> writes;
        QList<qint64> write_times;
        const auto sent = [&f] {
            QStringList keys;
            for (const auto &event : f.keystrokes->events) keys << event.keys.join(u'+');
            return keys;
        };
        w.delivery->clipboard_writer = [&](const QString &text) {
            writes.append({text, sent()});
            write_times.append(f.keystrokes->clock.elapsed());
            return true;
        };
        f.record_and_stop();
        f.worker->release("success", "First words.");
        QTRY_COMPARE(writes.size(), 1);
        // A short second take, answered before the first paste went out.
        w.recording_workflow->handle_record_click();
        f.speak();
        w.recording_workflow->handle_record_click();
        QTRY_COMPARE(f.worker->started.load(), 2);
        f.worker->release("success", "Second words.");
        QTRY_COMPARE(f.worker->runs.load(), 2);
        QVERIFY2(sent().isEmpty(), "the first paste went out before the second transcript came");
        QTRY_COMPARE_WITH_TIMEOUT(writes.size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(sent().count(QStringLiteral("ctrl+v")), 2, 5000);
        QCOMPARE(writes[0].first, QStringLiteral("First words."));
        QCOMPARE(writes[0].second, QStringList{});
        QCOMPARE(writes[1].first, QStringLiteral("Second words."));
        QCOMPARE(writes[1].second, keys_before_second);
        // Time for the application to take the first text before it is replaced.
        QVERIFY(write_times[1] >= f.keystrokes->events.at(keys_before_second.size() - 1).at_ms + 140);
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(bubble(w), QStringLiteral("Copied to clipboard!"));
        if (auto_enter) QTRY_COMPARE(sent(), (QStringList{"ctrl+v", "enter", "ctrl+v", "enter"}));
    }

    // When the key has to be fetched from a store that could not be read at
    // start-up, the store holds the user's clicks back until it answers. A
    // click made in doubt meanwhile must not stop the take it was meant to
    // start: the pill says it is waiting, and such clicks are dropped.
    void clicks_while_the_key_is_fetched_data() {
        QTest::addColumn<int>("clicks");
        QTest::newRow("one click meanwhile") << 1;
        QTest::newRow("two clicks meanwhile") << 2;
    }
    void clicks_while_the_key_is_fetched() {
        QFETCH(int, clicks);
        auto store = std::make_shared<FakeCredentialStore>();
        store->entries.insert(QStringLiteral("Sonavel/api_key"), QStringLiteral("stored-key"));
        store->failure = QStringLiteral("the keyring is locked");
        WindowFixture f(store);
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        store->failure.clear();
        store->read_wait_ms = 1500;
        const QPoint spot = w.record_btn->mapToGlobal(w.record_btn->rect().center());
        QString bubble_meanwhile;
        bool button_took_clicks = true;
        bool clicked = true;
        store->while_reading = [&] {
            bubble_meanwhile = bubble(w);
            button_took_clicks = w.record_btn->isEnabled();
            for (int i = 0; i < clicks; ++i) clicked = clicked && click_at(spot);
        };
        CapturedStdout out;
        QVERIFY(click_at(spot));
        QTRY_VERIFY_WITH_TIMEOUT(!bubble_meanwhile.isEmpty(), 5000);
        QTest::qWait(2500);
        store->while_reading = {};
        const QStringList lines = out.finish();
        QVERIFY(clicked);
        QCOMPARE(bubble_meanwhile, QStringLiteral("Waiting for the credential store…"));
        QVERIFY(!button_took_clicks);
        QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        QVERIFY(w.recorder->is_recording);
        QVERIFY(w.record_btn->isEnabled());
        QCOMPARE(bubble(w), QStringLiteral("Recording…"));
        QVERIFY2(lines.filter(QStringLiteral("Recording started")).size() == 1, qPrintable(lines.join(u'\n')));
        // The next click is the user's own, and stops the take.
        f.speak();
        QVERIFY(click_at(spot));
        QTRY_VERIFY(!w.is_recording);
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

    // A full disk: the user hears the system's reason, no file cut short is
    // left, and the take is kept for a retry that saves and sends it once
    // there is room.
    void full_disk_keeps_the_take_for_a_retry() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        FullDisk disk(AUDIOS_DIR());
        QVERIFY(disk.ok());
        const int links = disk.links().size();
        const QString bubble_text =
            QStringLiteral("Failed: Could not save the recording: No space left on device (click to retry)");
        CapturedStdout out;
        f.record_and_stop();
        QStringList lines = out.finish();
        QCOMPARE(state_name(w), QStringLiteral("Retry"));
        QCOMPARE(visible_controls(w), controls_of_state(QStringLiteral("Retry")));
        QCOMPARE(icon_name(w), QStringLiteral("retry"));
        QCOMPARE(bubble(w), bubble_text);
        QVERIFY(w.current_filename.isEmpty());
        QCOMPARE(disk.links().size(), links - 1);  // the file it tried is gone
        QCOMPARE(recordings().size(), links - 1);  // and no other was written
        const QStringList errors = lines.filter(QStringLiteral("DEBUG: Error stopping recording: cannot write "));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].endsWith(QStringLiteral(": No space left on device")));
        QCOMPARE(lines.filter(QStringLiteral("DEBUG: Recorded new audio file:")), QStringList());

        // Still full: the retry says so again and keeps the take.
        disk.fill();
        w.recording_workflow->handle_record_click();
        QCOMPARE(state_name(w), QStringLiteral("Retry"));
        QCOMPARE(bubble(w), bubble_text);
        QCOMPARE(f.worker->started.load(), 0);

        disk.make_room();
        CapturedStdout retried;
        w.recording_workflow->handle_record_click();
        lines = retried.finish();
        QCOMPARE(state_name(w), QStringLiteral("Processing"));
        QTRY_COMPARE(f.worker->started.load(), 1);
        const QString saved = w.current_filename;
        QCOMPARE(f.worker->filename, saved);
        QVERIFY(lines.contains("DEBUG: Recorded new audio file: " + saved));
        QVERIFY(lines.contains("DEBUG: Retrying with audio file: " + saved));
        QVERIFY(read_wav_file(saved).frame_count > 0);
        f.worker->release("success", "Saved after all.");
        QTRY_COMPARE(state_name(w), QStringLiteral("Idle"));
        QCOMPARE(f.clipboard_writes, QStringList{"Saved after all."});
        QVERIFY(!QFile::exists(saved));
    }

    // The transcript's diagnostic line is cut at 100 characters, never inside
    // a character that takes two UTF-16 units.
    void transcribed_text_line_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString face = QStringLiteral("\U0001F600");
        const QString a99(99, QLatin1Char('a'));
        QTest::newRow("100 plain characters, whole") << QString(100, QLatin1Char('x')) << QString(100, QLatin1Char('x'));
        QTest::newRow("101 plain characters, cut") << QString(101, QLatin1Char('x')) << QString(100, QLatin1Char('x')) + "...";
        QTest::newRow("100 emoji, whole") << face.repeated(100) << face.repeated(100);
        QTest::newRow("101 emoji, cut after 100") << face.repeated(101) << face.repeated(100) + "...";
        QTest::newRow("an emoji as the 100th character") << a99 + face + "b" << a99 + face + "...";
    }
    void transcribed_text_line() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        WindowFixture f;
        DictationWindow &w = *f.window;
        f.record_and_stop();
        CapturedStdout out;
        f.worker->release("success", text);
        QTRY_VERIFY(!w.is_processing);
        const QStringList lines = out.finish();
        QCOMPARE(lines.filter(QStringLiteral("DEBUG: Transcribed text: ")),
                 QStringList{QStringLiteral("DEBUG: Transcribed text: ") + shown});
        QCOMPARE(f.clipboard_writes, QStringList{text});
    }

    // A stop that gives no file says nothing about a file.
    void stop_without_a_file_names_none() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.recording_workflow->handle_record_click();
        CapturedStdout out;
        w.recording_workflow->handle_record_click();
        const QStringList lines = out.finish();
        QCOMPARE(lines.filter(QStringLiteral("Recorded new audio file")), QStringList());
        QCOMPARE(bubble(w), QStringLiteral("Nothing was recorded"));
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
        w.delivery->kernel_type = kernel;
        w.settings->auto_enter_after_paste = auto_enter;
        if (window_active) {
            // The pill never takes the focus itself; a system that gave it the
            // focus anyway is played by letting it take it here.
            w.setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
            w.show();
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
        QTRY_COMPARE_WITH_TIMEOUT(bubble(w), QString(), 2500);
    }

    // Where no keys can be sent (a Wayland desktop that offers no way to), no
    // keys go out and the bubble tells the user what to do; a way lost after
    // the copy (a refusal at the first paste) is told at the paste.
    void clipboard_only_tells_the_user_data() {
        QTest::addColumn<bool>("lost_after_copy");
        QTest::newRow("no way to paste from the start") << false;
        QTest::newRow("the way refused at the paste") << true;
    }

    void clipboard_only_tells_the_user() {
        QFETCH(bool, lost_after_copy);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.settings->auto_enter_after_paste = true;
        w.hide();
        f.keystrokes->can_paste = lost_after_copy;
        f.record_and_stop();
        CapturedStdout out;
        f.worker->release("success", "Text.");
        QTRY_VERIFY(!w.is_processing);
        QCOMPARE(f.clipboard_writes, QStringList{"Text."});
        QCOMPARE(bubble(w), lost_after_copy ? QStringLiteral("Copied to clipboard!")
                                            : QStringLiteral("Copied: press Ctrl+V to paste"));
        f.keystrokes->can_paste = false;
        QTRY_VERIFY(out.peek().contains("DEBUG: No paste: the text waits on the clipboard"));
        QCOMPARE(bubble(w), QStringLiteral("Copied: press Ctrl+V to paste"));
        QTest::qWait(400);
        QCOMPARE(f.keystrokes->events.size(), 0);
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
        out.finish();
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
        // The keys did not go, though the way to send them stays: this text
        // is for the user to paste.
        QVERIFY(f.keystrokes->pastes());
        QCOMPARE(bubble(w), QStringLiteral("Copied: press Ctrl+V to paste"));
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
