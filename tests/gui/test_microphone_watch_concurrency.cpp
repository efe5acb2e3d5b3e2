// The chosen microphone unplugged during a recording, as the sound server's
// thread tells it, while the capture thread appends chunks and the GUI thread
// stops the take, starts the next one or closes the window: each loss stops
// its own take once, nothing the capture delivers after the loss is kept, and
// no notice reaches a recorder or a window that has gone. The window and its
// workflow are the real ones; the sound server and the audio library are
// fakes. Meant to run under ThreadSanitizer as well.
#include "app/components/status_popup.h"
#include "app/core/audio_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/main.h"
#include "app/utils/constants.h"
#include "support/fake_audio_backend.h"
#include "support/fake_microphones.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace {

const Microphone HEADSET{QStringLiteral("headset"), QStringLiteral("Sonavel Headset")};

// Counts the chunks the recorder keeps: it is called under the recorder's
// lock, right after each chunk is appended.
struct Kept : FrameListener {
    std::mutex lock;
    long count = 0;
    void on_frame(const QByteArray &) override {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
    }
    long now() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
};

// The sound server's side of a loss: after `delay` it unplugs the watched
// microphone on a thread of its own, and notes how many chunks were kept the
// moment the watch's callback had returned.
struct Unplug {
    std::thread thread;
    std::atomic<bool> told{false};
    std::atomic<long> kept_at_loss{-1};

    Unplug(FakeMicrophones &mics, Kept &kept, std::chrono::microseconds delay) {
        thread = std::thread([this, &mics, &kept, delay] {
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (mics.unplug_watched()) {
                kept_at_loss = kept.now();
                told = true;
            }
        });
    }
    ~Unplug() {
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }
};

// Chunks paced about as a sound card delivers them, each `voiced` or silent;
// the first waits until the recorder counts itself recording, as a real
// stream's first buffer takes longer to fill than that.
std::function<QByteArray(int)> paced_feed(Recorder &recorder, bool voiced) {
    return [&recorder, voiced](int i) {
        while (i == 0 && !recorder.is_recording) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return voiced ? pcm16_voice(qsizetype(i) * 1024, 1024, 8000) : pcm16_constant(1024, 0);
    };
}

void wait_for_chunks(Kept &kept, long count) {
    QVERIFY(QTest::qWaitFor([&] { return kept.now() >= count; }, 20000));
}

// The posted notices, all of them, the way the window's event loop runs them.
void run_posted_events() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace

class TestMicrophoneWatchConcurrency : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    std::mt19937 random{23};

    std::chrono::microseconds random_delay(int max_us) {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(random));
    }

    // A window whose recordings come from the headset, watched by `mics`, with
    // chunks fed from the capture thread.
    static void choose_headset(WindowFixture &f, const std::shared_ptr<FakeMicrophones> &mics, bool voiced) {
        DictationWindow &w = *f.window;
        mics->plugged = {HEADSET};
        w.recorder->microphones = mics;
        w.settings->microphone = HEADSET.id;
        f.audio->feed = paced_feed(*w.recorder, voiced);
        f.audio->feed_limit = 3000;  // the cap (7031) stays out of the way
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        QDir().mkpath(AUDIOS_DIR());
    }

    // The recorder alone, many times: the loss comes while chunks stream in.
    // Once the watch's callback has returned, no chunk is appended any more;
    // the owner hears of it once.
    void nothing_captured_after_the_loss_is_kept() {
        constexpr int ROUNDS = 300;
        int late = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            RecorderRig rig;
            Recorder &recorder = *rig.recorder;
            auto mics = std::make_shared<FakeMicrophones>();
            mics->plugged = {HEADSET};
            recorder.microphones = mics;
            recorder.microphone = HEADSET.id;
            std::atomic<int> notices{0};
            recorder.on_microphone_lost = [&notices] { ++notices; };
            rig.state->feed = [&recorder](int i) {
                while (i == 0 && !recorder.is_recording) std::this_thread::yield();
                return pcm16_constant(64, qint16(i % 2 ? 900 : -900));
            };
            rig.state->feed_limit = 1000000;
            recorder.max_recording_frames = 2000000;
            Kept kept;
            recorder.add_frame_listener(&kept);
            recorder.start_recording();
            QVERIFY(recorder.is_recording);
            // The loss comes after a few chunks, at any point of one.
            wait_for_chunks(kept, 1 + round % 20);
            {
                Unplug unplug(*mics, kept, random_delay(300));
                unplug.join();
                QVERIFY(unplug.told);
                // The capture ends at the next buffer after the loss.
                QVERIFY(rig.state->wait_feed_finished(20000));
                if (kept.now() != unplug.kept_at_loss) ++late;
            }
            QVERIFY(recorder.microphone_lost);
            QVERIFY(recorder.stop_recording());
            QCOMPARE(notices.load(), 1);
            recorder.remove_frame_listener(&kept);
        }
        QCOMPARE(late, 0);
    }

    // The loss against the GUI thread's own moves, through the real window and
    // its workflow. "loss alone": the notice stops the take. "stop click": the
    // click and the loss come together; the take stops once. "new take": the
    // take was silent, so the stop ends in the retry and the dictation
    // shortcut at once starts the next take, before the window's events run;
    // the next take stops only if the loss was its own. "window closed": the
    // window goes while the loss is told.
    void loss_against_the_window_data() {
        QTest::addColumn<QString>("move");
        QTest::newRow("loss alone") << "loss alone";
        QTest::newRow("stop click") << "stop click";
        QTest::newRow("new take") << "new take";
        QTest::newRow("window closed") << "window closed";
    }
    void loss_against_the_window() {
        QFETCH(QString, move);
        constexpr int ROUNDS = 12;
        Kept kept;  // outlives every recorder that calls it
        auto f = std::make_unique<WindowFixture>();
        auto mics = std::make_shared<FakeMicrophones>();
        const bool voiced = move != QLatin1String("new take");
        choose_headset(*f, mics, voiced);
        int lost_first = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            if (!f) {
                f = std::make_unique<WindowFixture>();
                choose_headset(*f, mics, voiced);
            }
            DictationWindow &w = *f->window;
            Recorder &recorder = *w.recorder;
            recorder.add_frame_listener(&kept);
            const int made_before = f->worker->made;
            const long kept_before = kept.now();
            w.recording_workflow->handle_record_click();
            QCOMPARE(state_name(w), QStringLiteral("Recording"));
            wait_for_chunks(kept, kept_before + 4);

            Unplug unplug(*mics, kept, random_delay(move == QLatin1String("loss alone") ? 2000 : 6000));
            if (move == QLatin1String("loss alone")) {
                unplug.join();
                QVERIFY(unplug.told);
                QTRY_VERIFY_WITH_TIMEOUT(!w.is_recording, 20000);
                QCOMPARE(state_name(w), QStringLiteral("Processing"));
                QCOMPARE(w.status_popup->text(), QStringLiteral("Recording stopped: Sonavel Headset was disconnected"));
            } else if (move == QLatin1String("stop click")) {
                std::this_thread::sleep_for(random_delay(6000));
                w.recording_workflow->handle_record_click();
                unplug.join();
                run_posted_events();
                QCOMPARE(state_name(w), QStringLiteral("Processing"));
            } else if (move == QLatin1String("new take")) {
                std::this_thread::sleep_for(random_delay(6000));
                w.recording_workflow->handle_record_click();
                QCOMPARE(state_name(w), QStringLiteral("Retry"));
                w.recording_workflow->handle_shortcut_press(false);
                QCOMPARE(state_name(w), QStringLiteral("Recording"));
                unplug.join();
                // The loss hit the first take, or missed both, or hit the
                // second: only then may the second stop.
                const bool second_lost = recorder.microphone_lost;
                run_posted_events();
                // Stopped, it is a silent take again, or nothing at all when
                // the loss came before its first chunk.
                if (second_lost) {
                    QVERIFY(!w.is_recording);
                } else {
                    QCOMPARE(state_name(w), QStringLiteral("Recording"));
                    // Its own loss still stops it, once.
                    QVERIFY(mics->unplug_watched());
                    QTRY_VERIFY_WITH_TIMEOUT(!w.is_recording, 20000);
                }
                lost_first += unplug.told && !second_lost;
            } else {
                std::this_thread::sleep_for(random_delay(6000));
                recorder.remove_frame_listener(&kept);
                f.reset();
                unplug.join();
                run_posted_events();
                // The watch went with the window: nothing is told any more.
                QVERIFY(!mics->unplug_watched());
                QCOMPARE(mics->live_watches.load(), 0);
                continue;
            }
            // Nothing captured after the loss was kept.
            if (unplug.told && recorder.microphone_lost && move != QLatin1String("new take")) {
                QCOMPARE(long(recorder.frames.size()), unplug.kept_at_loss - kept_before);
            }
            // One take, one stop: a speech take has one transcription.
            if (voiced) {
                QTRY_COMPARE(f->worker->made, made_before + 1);
                f->worker->release(QStringLiteral("success"), QStringLiteral("Said."));
                QTRY_COMPARE_WITH_TIMEOUT(state_name(w), QStringLiteral("Idle"), 20000);
            } else if (w.retry_mode) {
                w._cancel_retry_mode();
            }
            run_posted_events();
            QCOMPARE(state_name(w), QStringLiteral("Idle"));
            QCOMPARE(f->worker->made, made_before + (voiced ? 1 : 0));
            recorder.remove_frame_listener(&kept);
            QCOMPARE(mics->live_watches.load(), 0);
        }
        if (move == QLatin1String("new take")) qInfo("the loss hit the first take in %d of %d rounds", lost_first, ROUNDS);
    }

    // The recorder itself goes while the loss is told: its watch goes first,
    // so the notice is given before the destructor returns or not at all.
    void recorder_destroyed_while_the_loss_is_told() {
        for (int round = 0; round < 100; ++round) {
            RecorderRig rig;
            auto mics = std::make_shared<FakeMicrophones>();
            mics->plugged = {HEADSET};
            rig.recorder->microphones = mics;
            rig.recorder->microphone = HEADSET.id;
            std::atomic<bool> gone{false};
            std::atomic<int> notices{0};
            std::atomic<int> after_gone{0};
            rig.recorder->on_microphone_lost = [&] {
                ++notices;
                if (gone) ++after_gone;
            };
            rig.state->feed = paced_feed(*rig.recorder, true);
            rig.state->feed_limit = 3000;
            Kept kept;
            rig.recorder->add_frame_listener(&kept);
            rig.recorder->start_recording();
            QVERIFY(rig.recorder->is_recording);
            Unplug unplug(*mics, kept, random_delay(400));
            std::this_thread::sleep_for(random_delay(400));
            rig.recorder.reset();
            gone = true;
            unplug.join();
            QVERIFY(notices <= 1);
            QCOMPARE(after_gone.load(), 0);
            QCOMPARE(mics->live_watches.load(), 0);
        }
    }
};

QTEST_MAIN(TestMicrophoneWatchConcurrency)
#include "test_microphone_watch_concurrency.moc"
