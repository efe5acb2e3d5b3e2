// The user's microphones in the headless session's real sound server: the list
// the settings dialog offers, a take from the chosen one through the real
// PortAudio path, a microphone unplugged (its module unloaded) before and
// during a take, the live level, and the whole way from the dialog's choice to
// the model's request. Two virtual microphones are there: the default one
// ("Sonavel Test Microphone"), silent unless a test speaks into it, and a
// second one ("Sonavel Test Headset"); tests plug in more of their own.
#include "app/components/microphone_meter.h"
#include "app/components/status_popup.h"
#include "app/core/audio_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/delivery.h"
#include "app/main.h"
#include "app/platform/linux/core/pulse_sources_core.h"
#include "app/platform/microphones.h"
#include "fakes/fake_gemini_server.h"
#include "support/settings_dialog_driver.h"
#include "support/virtmic.h"
#include "support/window_fixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>

namespace {

const QString SPEECH = QStringLiteral("Please send the quarterly report to the whole team by Friday.");

struct ChunkCounter : FrameListener {
    std::atomic<long> chunks{0};
    void on_frame(const QByteArray &) override { ++chunks; }
};

// The highest level the meter shows while `during` runs and for a moment
// after, looked at as often as the bar is drawn.
int highest_level(MicrophoneMeter &meter, const std::function<void()> &during, int after_ms) {
    int highest = 0;
    QTimer look;
    look.setInterval(MicrophoneMeter::REFRESH_MS);
    QObject::connect(&look, &QTimer::timeout, &meter, [&] { highest = std::max(highest, meter.value()); });
    look.start();
    during();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < after_ms) QTest::qWait(MicrophoneMeter::REFRESH_MS);
    return highest;
}

// Speech played into a microphone's queue, waited for with events running,
// so that a meter or the window goes on working meanwhile.
void speak_and_wait(const QByteArray &samples, const QString &queue) {
    const VirtmicSpeech speech = queue_virtmic_samples(samples, queue);
    QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(speech.done_marker); },
                             int(speech.seconds * 3000) + 10000),
             "the virtual microphone did not play the speech");
}

}  // namespace

class TestMicrophones : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    QByteArray speech;
    // Both microphones hear on, recorded or not, as real ones do.
    std::unique_ptr<SourceDrain> default_drain;
    std::unique_ptr<SourceDrain> headset_drain;

    // A take as a user makes one, begun by `start` and ended by `stop`: the
    // microphone's chunks flow first, then the speech is played into `queue`,
    // then comes a second of the microphone after it.
    void around_speech(Recorder &recorder, const QString &queue, const std::function<void()> &start,
                       const std::function<void()> &stop) {
        ChunkCounter counter;
        recorder.add_frame_listener(&counter);
        start();
        if (recorder.is_recording && QTest::qWaitFor([&] { return counter.chunks >= 4; }, 10000)) {
            speak_and_wait(speech, queue);
            const long after = counter.chunks;
            // A stall shows in the take that the caller checks; this says where.
            if (!QTest::qWaitFor([&] { return counter.chunks >= after + 8; }, 10000)) {
                qWarning("no capture for a while after the speech");
            }
        }
        recorder.remove_frame_listener(&counter);
        stop();
    }

    std::optional<QString> take(Recorder &recorder, const QString &queue) {
        std::optional<QString> path;
        around_speech(
            recorder, queue, [&] { recorder.start_recording(); }, [&] { path = recorder.stop_recording(); });
        return path;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!headset_available()) QSKIP("needs the two microphones of the headless test session (scripts/test.sh)");
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        speech = synthesize_speech(SPEECH);
        default_drain = std::make_unique<SourceDrain>(VIRTMIC_SOURCE);
        headset_drain = std::make_unique<SourceDrain>(HEADSET_SOURCE);
    }

    void cleanupTestCase() {
        default_drain.reset();
        headset_drain.reset();
    }

    // The list is the sound server's inputs by their descriptions; the null
    // sink's monitor, which the server has too, is no microphone.
    void the_servers_inputs_by_name() {
        const std::vector<PulseSource> sources = list_pulse_sources();
        QStringList names;
        for (const PulseSource &source : sources) names << QString::fromStdString(source.name);
        QVERIFY2(names.contains(VIRTMIC_SOURCE) && names.contains(HEADSET_SOURCE), qPrintable(names.join(", ")));
        // The monitor is there to leave out.
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
        QVERIFY(pactl.waitForFinished(10000));
        QVERIFY(pactl.readAllStandardOutput().contains("nullsink.monitor"));
        QVERIFY(!names.contains(QStringLiteral("nullsink.monitor")));

        auto audio = make_portaudio_backend();
        const std::vector<Microphone> listed = system_microphones()->list(*audio);
        QList<QPair<QString, QString>> pairs;
        for (const Microphone &mic : listed) pairs << qMakePair(mic.id, mic.name);
        QVERIFY(pairs.contains(qMakePair(VIRTMIC_SOURCE, VIRTMIC_DESCRIPTION)));
        QVERIFY(pairs.contains(qMakePair(HEADSET_SOURCE, HEADSET_DESCRIPTION)));
        for (const Microphone &mic : listed) QVERIFY2(!mic.name.startsWith("Monitor of"), qPrintable(mic.name));

        // What a start with a chosen microphone adds: one listing (a
        // connection to the server and its answer).
        QElapsedTimer timer;
        qint64 slowest = 0, total = 0;
        for (int i = 0; i < 20; ++i) {
            timer.start();
            list_pulse_sources();
            const qint64 took = timer.nsecsElapsed();
            total += took;
            slowest = std::max(slowest, took);
        }
        qInfo("listing the sound server's sources: %.2f ms on average, %.2f ms at most (20 listings)",
              total / 20 / 1e6, slowest / 1e6);
    }

    // The take comes from the microphone chosen, and only from it: speech
    // into the other one leaves it silent.
    void a_take_comes_from_the_chosen_microphone_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("speak_into_headset");
        QTest::addColumn<bool>("speech_expected");
        QTest::newRow("headset chosen, headset speaks") << HEADSET_SOURCE << true << true;
        QTest::newRow("headset chosen, the default speaks") << HEADSET_SOURCE << false << false;
        QTest::newRow("system default, headset speaks") << QString() << true << false;
        QTest::newRow("system default, the default speaks") << QString() << false << true;
        QTest::newRow("the default chosen by name, headset speaks") << VIRTMIC_SOURCE << true << false;
    }
    void a_take_comes_from_the_chosen_microphone() {
        QFETCH(QString, chosen);
        QFETCH(bool, speak_into_headset);
        QFETCH(bool, speech_expected);
        QTemporaryDir dir;
        Recorder recorder;
        recorder.audios_dir = dir.path();
        recorder.microphone = chosen;
        const auto path = take(recorder, speak_into_headset ? headset_queue() : QString());
        QVERIFY(path);
        QVERIFY(recorder.missing_microphone.isEmpty());
        QCOMPARE(recording_holds_speech(*path), speech_expected);
        // The recorder's own parameters, whichever microphone it was.
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frame_rate, 8000);
        QCOMPARE(wav.channels, 1);
        // No variable is left behind for the next stream of the process.
        QVERIFY(!qEnvironmentVariableIsSet("PULSE_SOURCE"));
    }

    // Unplugged before a take: the take comes from the default microphone and
    // the recorder names the missing one; plugged in again, it is used again.
    void unplugged_before_a_take() {
        QTemporaryDir dir;
        Recorder recorder;
        recorder.audios_dir = dir.path();
        recorder.microphone = QStringLiteral("sonavel_usb");
        {
            PluggableMicrophone usb(QStringLiteral("sonavel_usb"), QStringLiteral("Sonavel USB Microphone"));
            QVERIFY(recorder.microphones->find(QStringLiteral("sonavel_usb"), *recorder.audio));
            usb.unplug();
        }
        const auto path = take(recorder, QString());
        QVERIFY(path);
        QCOMPARE(recorder.missing_microphone, QStringLiteral("Sonavel USB Microphone"));
        QVERIFY(recording_holds_speech(*path));

        PluggableMicrophone usb(QStringLiteral("sonavel_usb"), QStringLiteral("Sonavel USB Microphone"));
        const auto again = take(recorder, usb.queue());
        QVERIFY(again);
        QVERIFY(recorder.missing_microphone.isEmpty());
        QCOMPARE(recorder.microphone_in_use, QStringLiteral("Sonavel USB Microphone"));
        QVERIFY(recording_holds_speech(*again));
    }

    // Unplugged during a take: the recorder hears of it from the sound server
    // and ends the capture there; what was said before is in the file.
    void unplugged_during_a_take() {
        QTemporaryDir dir;
        Recorder recorder;
        recorder.audios_dir = dir.path();
        PluggableMicrophone usb(QStringLiteral("sonavel_usb"), QStringLiteral("Sonavel USB Microphone"));
        recorder.microphone = QStringLiteral("sonavel_usb");
        std::atomic<int> told{0};
        recorder.on_microphone_lost = [&told] { ++told; };
        ChunkCounter counter;
        recorder.add_frame_listener(&counter);
        recorder.start_recording();
        QVERIFY(recorder.is_recording);
        QCOMPARE(recorder.microphone_in_use, QStringLiteral("Sonavel USB Microphone"));
        QVERIFY(QTest::qWaitFor([&] { return counter.chunks >= 4; }, 10000));
        speak_and_wait(speech, usb.queue());
        QVERIFY(QTest::qWaitFor([&] { return counter.chunks >= 8; }, 5000));

        QElapsedTimer since_unplug;
        since_unplug.start();
        usb.unplug();
        QVERIFY2(QTest::qWaitFor([&] { return told.load() == 1; }, 10000), "the recorder did not hear of the unplug");
        qInfo("the watch told of the unplug %lld ms after pactl unload-module returned", since_unplug.elapsed());
        QVERIFY(recorder.microphone_lost);
        // Nothing more is captured once it is gone.
        const long at_loss = counter.chunks;
        QTest::qWait(500);
        QVERIFY(counter.chunks <= at_loss + 1);
        recorder.remove_frame_listener(&counter);
        const auto path = recorder.stop_recording();
        QVERIFY(path);
        QVERIFY(recording_holds_speech(*path));
        QCOMPARE(told.load(), 1);
    }

    // The level meter: a screen reader's "Microphone level" from 0 to 100,
    // above 10 while its microphone speaks, under 3 while it is silent; it
    // follows the microphone it is given and stops when told.
    void level_meter() {
        auto audio = make_portaudio_backend();
        MicrophoneMeter meter(audio.get(), system_microphones());
        meter.show();
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&meter);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Microphone level"));
        QCOMPARE(accessible->role(), QAccessible::ProgressBar);
        QAccessibleValueInterface *value = accessible->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->minimumValue().toInt(), 0);
        QCOMPARE(value->maximumValue().toInt(), 100);

        meter.listen_to(HEADSET_SOURCE);
        QVERIFY(meter.is_listening());
        const int silent_headset = highest_level(meter, [] {}, 1500);
        QVERIFY2(silent_headset < 3, qPrintable(QString::number(silent_headset)));
        const int speaking = highest_level(meter, [&] { speak_and_wait(speech, headset_queue()); }, 200);
        QVERIFY2(speaking > 10, qPrintable(QString::number(speaking)));
        qInfo("meter: %d while the headset was silent, %d at most while it spoke", silent_headset, speaking);
        QCOMPARE(value->currentValue().toInt(), meter.value());

        // The default microphone hears nothing of the headset's speech.
        meter.listen_to(QString());
        const int default_meanwhile =
            highest_level(meter, [&] { speak_and_wait(speech, headset_queue()); }, 200);
        QVERIFY2(default_meanwhile < 3, qPrintable(QString::number(default_meanwhile)));

        meter.stop();
        QVERIFY(!meter.is_listening());
        QCOMPARE(meter.value(), 0);
        // A microphone that is not there: no level, and said so.
        meter.listen_to(QStringLiteral("no_such_source"));
        QVERIFY(!meter.is_listening());
        QVERIFY(!meter.isEnabled());
        QCOMPARE(meter.toolTip(), QStringLiteral("Not connected"));
    }

    // The way a user goes: the settings dialog lists both microphones by name
    // and shows the level of the one chosen; with the speaking one chosen a
    // dictation reaches the model once, with the system default (the silent
    // one) it does not reach it at all.
    void choosing_the_speaking_microphone_in_the_dialog() {
        FakeGeminiServer server;
        QVERIFY(server.listen());
        qputenv("SONAVEL_GEMINI_BASE_URL", server.base_url().toUtf8());
        auto keys = std::make_shared<FakeCredentialStore>();
        keys->entries.insert(QStringLiteral("Sonavel/api_key"), QStringLiteral("test-key"));
        DictationWindow window(nullptr, keys);
        window.delivery->keystroke_sender = std::make_unique<RecordingKeystrokes>();
        QStringList clipboard;
        window.delivery->clipboard_writer = [&clipboard](const QString &text) {
            clipboard << text;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 5000);

        int level_while_speaking = 0;
        const auto choose = [&](const QString &id, bool watch_level) {
            return run_settings_dialog(
                window,
                [&](QDialog *d) {
                    auto *combo = child<QComboBox>(d, "microphoneCombo");
                    QVERIFY(combo);
                    QStringList offered;
                    for (int i = 0; i < combo->count(); ++i) offered << combo->itemText(i);
                    QCOMPARE(offered.first(), QStringLiteral("System default"));
                    QVERIFY2(offered.contains(VIRTMIC_DESCRIPTION) && offered.contains(HEADSET_DESCRIPTION),
                             qPrintable(offered.join(", ")));
                    for (const QString &name : offered) QVERIFY(!name.startsWith(QStringLiteral("Monitor of")));
                    combo->setCurrentIndex(combo->findData(id));
                    QCOMPARE(combo->currentData().toString(), id);
                    auto *meter = d->findChild<MicrophoneMeter *>();
                    QVERIFY(meter && meter->is_listening());
                    if (watch_level) {
                        level_while_speaking =
                            highest_level(*meter, [&] { speak_and_wait(speech, headset_queue()); }, 200);
                    }
                    click(child<QPushButton>(d, "okButton"));
                },
                60000);
        };
        const auto dictate = [&] {
            const auto click_record = [&] { window.recording_workflow->handle_record_click(); };
            around_speech(*window.recorder, headset_queue(), click_record, click_record);
        };

        SettingsRun run = choose(HEADSET_SOURCE, true);
        QVERIFY(run.opened && run.result == QDialog::Accepted);
        QVERIFY2(level_while_speaking > 10, qPrintable(QString::number(level_while_speaking)));
        QCOMPARE(window.settings->microphone, HEADSET_SOURCE);
        QVERIFY(read_config().value("microphone").toString() == HEADSET_SOURCE);
        dictate();
        QVERIFY(server.wait_for_requests(1, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.is_processing, 10000);

        run = choose(QString(), false);
        QVERIFY(run.opened && run.result == QDialog::Accepted);
        QCOMPARE(window.settings->microphone, QString());
        QVERIFY(!read_config().contains("microphone"));
        dictate();
        QTRY_VERIFY_WITH_TIMEOUT(window.retry_mode, 10000);
        QCOMPARE(window.status_popup->text(), QStringLiteral("No speech detected (click to send anyway)"));
        QTest::qWait(500);
        QCOMPARE(server.request_count(), 1);
        qunsetenv("SONAVEL_GEMINI_BASE_URL");
    }
};

QTEST_MAIN(TestMicrophones)
#include "test_microphones.moc"
