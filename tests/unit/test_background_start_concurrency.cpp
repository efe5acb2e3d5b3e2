// The audio library started on a thread of its own, as the window starts
// PortAudio, against the recorder's calls on the GUI thread: every call waits
// for the start and reaches the library it made, the backend destroyed while
// the start still runs releases that library once, and a start that fails
// fails every call with its own words. The start is held back until another
// thread lets it go at a random moment, so that the calls land before, during
// and after it. The real PortAudio can neither be held nor be made to fail on
// demand, so the library here is the scripted one, made by the same starter.
// Meant to run under ThreadSanitizer as well.
#include "app/core/audio_manager.h"
#include "app/platform/audio_backend.h"
#include "support/fake_audio_backend.h"
#include "support/thrown.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace {

// A start the test lets go of: it runs on the starter's thread, waits for
// `release`, then makes the scripted library or throws `failure`.
struct HeldStart {
    std::shared_ptr<FakeAudioState> state = std::make_shared<FakeAudioState>();
    std::optional<std::string> failure;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> runs{0};
    std::atomic<int> libraries_alive{0};
    std::atomic<int> libraries_made{0};
    std::thread::id ran_on;

    HeldStart() {
        state->devices = {{QStringLiteral("pulse"), 2}, {QStringLiteral("hdmi"), 0}};
        state->default_input = 0;
    }

    std::function<std::unique_ptr<AudioBackend>()> start() {
        return [this]() -> std::unique_ptr<AudioBackend> {
            ++runs;
            ran_on = std::this_thread::get_id();
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return released; });
            }
            if (failure) throw AudioBackendError(*failure);
            ++libraries_made;
            return std::make_unique<Library>(make_fake_audio_backend(state), libraries_alive);
        };
    }

    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

    // Lets the start go after `delay`, from a thread of its own.
    std::thread release_after(std::chrono::microseconds delay) {
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            release();
        });
    }

    // The scripted library, counted while it lives.
    struct Library : AudioBackend {
        Library(std::unique_ptr<AudioBackend> inner, std::atomic<int> &alive) : inner(std::move(inner)), alive(alive) {
            ++alive;
        }
        ~Library() override { --alive; }
        int host_api_device_count() override { return inner->host_api_device_count(); }
        AudioDeviceInfo device_info(int index) override { return inner->device_info(index); }
        int default_input_device() override { return inner->default_input_device(); }
        std::unique_ptr<AudioInputStream> open_input_stream(std::optional<int> device, SampleFormat format,
                                                            int channels, int rate, int frames_per_buffer,
                                                            CaptureCallback callback) override {
            return inner->open_input_stream(device, format, channels, rate, frames_per_buffer, std::move(callback));
        }
        void terminate() override { inner->terminate(); }
        std::unique_ptr<AudioBackend> inner;
        std::atomic<int> &alive;
    };
};

}  // namespace

class TestBackgroundStartConcurrency : public QObject {
    Q_OBJECT
    std::mt19937 random{17};
    std::chrono::microseconds random_delay() {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    }

private Q_SLOTS:
    // Each of the recorder's calls, made while the start is held: it waits for
    // the start and answers from the library the start made.
    void a_call_waits_for_the_start_data() {
        QTest::addColumn<QString>("call");
        for (const char *call : {"wait_until_started", "host_api_device_count", "device_info",
                                 "default_input_device", "open_input_stream", "terminate"}) {
            QTest::newRow(call) << QString::fromLatin1(call);
        }
    }
    void a_call_waits_for_the_start() {
        QFETCH(QString, call);
        for (int round = 0; round < 40; ++round) {
            HeldStart held;
            auto backend = start_backend_in_background(held.start());
            std::thread releaser = held.release_after(random_delay());
            if (call == QLatin1String("wait_until_started")) {
                backend->wait_until_started();
            } else if (call == QLatin1String("host_api_device_count")) {
                QCOMPARE(backend->host_api_device_count(), 2);
            } else if (call == QLatin1String("device_info")) {
                QCOMPARE(backend->device_info(1).name, QStringLiteral("hdmi"));
            } else if (call == QLatin1String("default_input_device")) {
                QCOMPARE(backend->default_input_device(), 0);
            } else if (call == QLatin1String("open_input_stream")) {
                auto stream = backend->open_input_stream(
                    0, SampleFormat::Int16, 1, 8000, 1024,
                    [](const char *, qsizetype, unsigned long) { return CaptureResult::Continue; });
                QVERIFY(stream);
                QCOMPARE(held.state->opens.size(), size_t(1));
            } else {
                backend->terminate();
                QVERIFY(held.state->terminated);
            }
            releaser.join();
            QCOMPARE(held.runs.load(), 1);
            QVERIFY(held.ran_on != std::this_thread::get_id());
            QCOMPARE(held.libraries_alive.load(), 1);
            backend.reset();
            QCOMPARE(held.libraries_alive.load(), 0);
        }
    }

    // A recording started while the library is still starting: the recorder
    // waits, then captures from the capture thread as ever; or, when the
    // start fails, it does not record and closes quietly.
    void a_recording_started_during_the_start_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the start succeeds") << false;
        QTest::newRow("the start fails") << true;
    }
    void a_recording_started_during_the_start() {
        QFETCH(bool, fails);
        for (int round = 0; round < 20; ++round) {
            HeldStart held;
            if (fails) held.failure = "PortAudio error: Device unavailable";
            held.state->feed = [](int) { return pcm16_constant(1024, 700); };
            held.state->feed_limit = 50;
            QTemporaryDir dir;
            Recorder recorder(start_backend_in_background(held.start()));
            recorder.audios_dir = dir.path();
            std::thread releaser = held.release_after(random_delay());
            recorder.start_recording();
            releaser.join();
            QCOMPARE(bool(recorder.is_recording), !fails);
            if (!fails) {
                QVERIFY(held.state->wait_feed_finished(20000));
                QVERIFY(recorder.stop_recording());
                QCOMPARE(recorder.frames.size(), qsizetype(50));
            }
            recorder.close();
            QVERIFY(!recorder.audio);
            QCOMPARE(held.state->terminated, !fails);
        }
    }

    // Destroyed while the start is held, or just as it is let go: the
    // destruction waits for the start and releases the library it made, once.
    void destroyed_while_the_start_runs() {
        for (int round = 0; round < 60; ++round) {
            HeldStart held;
            auto backend = start_backend_in_background(held.start());
            std::thread releaser = held.release_after(random_delay());
            if (round % 2) std::this_thread::sleep_for(random_delay());
            backend.reset();
            releaser.join();
            QCOMPARE(held.runs.load(), 1);
            QCOMPARE(held.libraries_made.load(), 1);
            QCOMPARE(held.libraries_alive.load(), 0);
        }
    }

    // A start that fails: every call throws the start's own words, from the
    // first to the last; a failed start that is destroyed unasked goes quietly.
    void a_start_that_fails() {
        const std::string why = "PortAudio error: Device unavailable";
        for (int round = 0; round < 20; ++round) {
            HeldStart held;
            held.failure = why;
            auto backend = start_backend_in_background(held.start());
            std::thread releaser = held.release_after(random_delay());
            if (round % 2) {
                backend.reset();
                releaser.join();
                QCOMPARE(held.runs.load(), 1);
                continue;
            }
            for (const auto &call : std::initializer_list<std::function<void()>>{
                     [&] { backend->wait_until_started(); }, [&] { backend->host_api_device_count(); },
                     [&] { backend->open_input_stream(std::nullopt, SampleFormat::Int16, 1, 8000, 1024, {}); },
                     [&] { backend->terminate(); }, [&] { backend->wait_until_started(); }}) {
                QCOMPARE(thrown_message<AudioBackendError>(call), std::optional<QString>(QString::fromStdString(why)));
            }
            releaser.join();
            QCOMPARE(held.runs.load(), 1);
            QCOMPARE(held.libraries_made.load(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestBackgroundStartConcurrency)
#include "test_background_start_concurrency.moc"
