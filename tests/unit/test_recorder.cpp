// Recorder behaviour against a scripted audio backend: device choice, the three
// start attempts, the duration cap, presets, listeners and the stop paths.
#include "app/core/audio_manager.h"
#include "app/utils/wav_file.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_microphones.h"
#include "tests/support/full_disk.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <thread>

Q_DECLARE_METATYPE(std::vector<AudioDeviceInfo>)

namespace {

using Rig = RecorderRig;

QByteArray speech_chunk() { return pcm16(std::vector<qint16>(1024, 1000)); }

struct Recording : FrameListener {
    QList<QByteArray> chunks;
    QString tag;
    QStringList *order = nullptr;
    void on_frame(const QByteArray &chunk) override {
        chunks.append(chunk);
        if (order) order->append(tag);
    }
};

struct Throwing : FrameListener {
    bool std_error = true;
    int calls = 0;
    void on_frame(const QByteArray &) override {
        ++calls;
        if (std_error) throw std::runtime_error("listener broke");
        throw 42;
    }
};

}  // namespace

class TestRecorder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stop_without_start_does_nothing() {
        Rig rig;
        CapturedStdout out;
        QCOMPARE(rig.recorder->stop_recording(), std::nullopt);
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(rig.state->opens.empty());
        QVERIFY(rig.files().isEmpty());
        QVERIFY(rig.recorder->current_filename.isEmpty());
    }

    void second_start_leaves_the_recording_alone() {
        Rig rig;
        rig.recorder->start_recording();
        rig.state->deliver(speech_chunk());
        rig.state->deliver(speech_chunk());
        CapturedStdout out;
        rig.recorder->start_recording();
        QCOMPARE(out.finish(), QStringList{});
        QCOMPARE(rig.state->opens.size(), size_t(1));
        QCOMPARE(rig.recorder->frames.size(), qsizetype(2));
        QVERIFY(rig.state->deliver(speech_chunk()).has_value());  // the first stream still runs
        QCOMPARE(rig.recorder->frames.size(), qsizetype(3));
    }

    void stop_before_first_chunk_writes_nothing() {
        Rig rig;
        rig.recorder->start_recording();
        QVERIFY(rig.recorder->is_recording);
        QCOMPARE(rig.recorder->stop_recording(), std::nullopt);
        QVERIFY(!rig.recorder->is_recording);
        QCOMPARE(rig.state->stops, 1);
        QCOMPARE(rig.state->closes, 1);
        QVERIFY(rig.files().isEmpty());
        QVERIFY(!rig.state->deliver(speech_chunk()).has_value());  // nothing arrives after stop
    }

    // A stream that errs while it is stopped or closed: each error is a line,
    // the other step still runs, and the take is saved all the same.
    void stop_with_a_failing_stream_data() {
        QTest::addColumn<QString>("stop_error");
        QTest::addColumn<QString>("close_error");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("stop fails") << "device lost" << ""
                                    << QStringList{"DEBUG: Error stopping audio stream: device lost"};
        QTest::newRow("close fails") << "" << "busy" << QStringList{"DEBUG: Error closing audio stream: busy"};
        QTest::newRow("both fail") << "device lost" << "busy"
                                   << QStringList{"DEBUG: Error stopping audio stream: device lost",
                                                  "DEBUG: Error closing audio stream: busy"};
    }
    void stop_with_a_failing_stream() {
        QFETCH(QString, stop_error);
        QFETCH(QString, close_error);
        QFETCH(QStringList, lines);
        Rig rig;
        if (!stop_error.isEmpty()) rig.state->stop_error = stop_error.toStdString();
        if (!close_error.isEmpty()) rig.state->close_error = close_error.toStdString();
        rig.recorder->start_recording();
        for (int i = 0; i < 40; ++i) rig.state->deliver(speech_chunk());
        CapturedStdout out;
        const std::optional<QString> saved = rig.recorder->stop_recording();
        QCOMPARE(out.finish().filter(QStringLiteral("DEBUG: Error")), lines);
        QCOMPARE(rig.state->stops, 1);
        QCOMPARE(rig.state->closes, 1);
        QVERIFY(saved);
        QCOMPARE(rig.files(), QStringList{QFileInfo(*saved).fileName()});
    }

    // Windows and macOS: microphones are PortAudio's input devices by name.
    // Outputs are left out and a name twice over is listed once; a chosen one
    // is opened by its index, and one that is gone gives the default input.
    void device_microphones_by_name_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<int>("opened");  // -1: the default input
        QTest::addColumn<QString>("missing");
        QTest::newRow("no choice") << "" << -1 << "";
        QTest::newRow("the USB microphone") << "USB Mic" << 2 << "";
        QTest::newRow("the built-in one") << "Built-in Mic" << 1 << "";
        QTest::newRow("unplugged") << "Gone Mic" << -1 << "Gone Mic";
        QTest::newRow("an output by that name") << "Speakers" << -1 << "Speakers";
    }
    void device_microphones_by_name() {
        QFETCH(QString, chosen);
        QFETCH(int, opened);
        QFETCH(QString, missing);
        Rig rig({{QStringLiteral("Speakers"), 0},
                 {QStringLiteral("Built-in Mic"), 1},
                 {QStringLiteral("USB Mic"), 2},
                 {QStringLiteral("USB Mic"), 1}},
                1);
        const std::shared_ptr<Microphones> mics = portaudio_device_microphones();
        QStringList listed;
        for (const Microphone &mic : mics->list(*rig.recorder->audio)) listed << mic.id + "=" + mic.name;
        QCOMPARE(listed, (QStringList{"Built-in Mic=Built-in Mic", "USB Mic=USB Mic"}));

        rig.recorder->microphones = mics;
        rig.recorder->microphone = chosen;
        CapturedStdout out;
        rig.recorder->start_recording();
        out.finish();
        QVERIFY(rig.recorder->is_recording);
        QCOMPARE(rig.state->opens.front().device, std::optional<int>(opened < 0 ? 1 : opened));
        QCOMPARE(rig.recorder->missing_microphone, missing);
        QCOMPARE(rig.recorder->microphone_in_use, opened < 0 ? QString() : chosen);
        rig.recorder->stop_recording();
    }

    void device_microphones_when_the_backend_fails() {
        Rig rig;
        rig.state->device_query_error = "host error";
        const std::shared_ptr<Microphones> mics = portaudio_device_microphones();
        QVERIFY_THROWS_EXCEPTION(MicrophoneError, mics->list(*rig.recorder->audio));
        QVERIFY_THROWS_EXCEPTION(MicrophoneError, mics->route({QStringLiteral("USB Mic"), QStringLiteral("USB Mic")},
                                                              *rig.recorder->audio));
    }

    void next_start_forgets_the_last_recording() {
        Rig rig;
        rig.recorder->start_recording();
        for (int i = 0; i < 40; ++i) rig.state->deliver(speech_chunk());
        QVERIFY(rig.recorder->stop_recording());
        QCOMPARE(rig.recorder->frames.size(), qsizetype(40));  // kept until the next start
        rig.recorder->start_recording();
        QCOMPARE(rig.recorder->frames.size(), qsizetype(0));
        QCOMPARE(rig.recorder->stop_recording(), std::nullopt);
    }

    void device_choice_data() {
        QTest::addColumn<std::vector<AudioDeviceInfo>>("devices");
        QTest::addColumn<int>("default_input");
        QTest::addColumn<QString>("query_error");
        QTest::addColumn<int>("chosen");  // -1: none, the default is opened
        QTest::addColumn<QStringList>("lines");

        const auto dev = [](const char *name, int inputs) { return AudioDeviceInfo{QString::fromUtf8(name), inputs}; };
        QTest::newRow("capitalised USB MICROPHONE beats the default")
            << std::vector{dev("HDA Intel PCH: ALC257 Analog", 2), dev("USB MICROPHONE", 1)} << 0 << QString() << 1
            << QStringList{"DEBUG: Selected microphone device: usb microphone",
                           "DEBUG: Recording started with device index 1"};
        QTest::newRow("a mic without input channels is passed over")
            << std::vector{dev("Mic Monitor", 0), dev("Line In", 2), dev("Webcam Mic", 1)} << 1 << QString() << 2
            << QStringList{"DEBUG: Selected microphone device: webcam mic",
                           "DEBUG: Recording started with device index 2"};
        QTest::newRow("the first match wins")
            << std::vector{dev("pulse", 32), dev("Mic A", 1), dev("Microphone B", 1)} << 0 << QString() << 1
            << QStringList{"DEBUG: Selected microphone device: mic a",
                           "DEBUG: Recording started with device index 1"};
        QTest::newRow("plain substring: Dynamic Input matches")
            << std::vector{dev("pulse", 32), dev("Dynamic Input", 1)} << 0 << QString() << 1
            << QStringList{"DEBUG: Selected microphone device: dynamic input",
                           "DEBUG: Recording started with device index 1"};
        QTest::newRow("no match: the default, named as reported")
            << std::vector{dev("pulse", 32), dev("Default", 32), dev("Mic Out", 0)} << 1 << QString() << 1
            << QStringList{"DEBUG: Using default input device: Default",
                           "DEBUG: Recording started with device index 1"};
        QTest::newRow("enumeration fails: no device chosen")
            << std::vector{dev("pulse", 32)} << 0 << QStringLiteral("Host API not found") << -1
            << QStringList{"DEBUG: Error finding input device: Host API not found",
                           "DEBUG: Recording started with device index None"};
        QTest::newRow("no default input device")
            << std::vector{dev("HDMI out", 0)} << -1 << QString() << -1
            << QStringList{"DEBUG: Error finding input device: No Default Input Device Available",
                           "DEBUG: Recording started with device index None"};
    }

    void device_choice() {
        QFETCH(std::vector<AudioDeviceInfo>, devices);
        QFETCH(int, default_input);
        QFETCH(QString, query_error);
        QFETCH(int, chosen);
        QFETCH(QStringList, lines);
        Rig rig(devices, default_input);
        if (!query_error.isEmpty()) rig.state->device_query_error = query_error.toStdString();
        CapturedStdout out;
        rig.recorder->start_recording();
        QCOMPARE(out.finish(), lines);
        QCOMPARE(rig.state->opens.size(), size_t(1));
        QCOMPARE(rig.state->opens[0].device, chosen < 0 ? std::nullopt : std::optional<int>(chosen));
        QVERIFY(rig.recorder->is_recording);
    }

    void start_attempts_data() {
        QTest::addColumn<int>("failing_opens");
        QTest::addColumn<int>("failing_starts");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("rate_after");
        QTest::addColumn<int>("chunk_after");
        QTest::addColumn<int>("max_frames_after");

        const QString picked = QStringLiteral("DEBUG: Selected microphone device: usb mic");
        const QString err1 = QStringLiteral("DEBUG: Error starting recording: fake: open failed (attempt 1)");
        const QString err2 =
            QStringLiteral("DEBUG: Error starting recording with default device: fake: open failed (attempt 2)");
        QTest::newRow("first attempt") << 0 << 0 << true
                                       << QStringList{picked, "DEBUG: Recording started with device index 1"}
                                       << 32000 << 2048 << 14062;
        QTest::newRow("second attempt: default device")
            << 1 << 0 << true << QStringList{picked, err1, "DEBUG: Recording started with default device"} << 32000
            << 2048 << 14062;
        QTest::newRow("third attempt: safe parameters adopted")
            << 2 << 0 << true
            << QStringList{picked, err1, err2, "DEBUG: Recording started with safe fallback parameters (8kHz mono)"}
            << 8000 << 1024 << 7031;
        QTest::newRow("a stream that opens but won't start counts as failed")
            << 0 << 1 << true
            << QStringList{picked, "DEBUG: Error starting recording: fake: stream refused to start",
                           "DEBUG: Recording started with default device"}
            << 32000 << 2048 << 14062;
        QTest::newRow("all three fail")
            << 3 << 0 << false
            << QStringList{picked, err1, err2,
                           "DEBUG: Critical error starting recording even with safe params: fake: open failed "
                           "(attempt 3)"}
            << 32000 << 2048 << 14062;
    }

    void start_attempts() {
        QFETCH(int, failing_opens);
        QFETCH(int, failing_starts);
        QFETCH(bool, recording);
        QFETCH(QStringList, lines);
        QFETCH(int, rate_after);
        QFETCH(int, chunk_after);
        QFETCH(int, max_frames_after);
        Rig rig({{QStringLiteral("pulse"), 32}, {QStringLiteral("USB Mic"), 2}}, 0);
        rig.recorder->set_quality(QStringLiteral("High"));
        rig.recorder->channels = 2;  // so the fallback's mono shows
        rig.state->failing_opens = failing_opens;
        rig.state->failing_starts = failing_starts;
        CapturedStdout out;
        rig.recorder->start_recording();
        QCOMPARE(out.finish(), lines);
        QCOMPARE(bool(rig.recorder->is_recording), recording);
        QCOMPARE(rig.recorder->rate, rate_after);
        QCOMPARE(rig.recorder->chunk, chunk_after);
        QCOMPARE(int(rig.recorder->max_recording_frames), max_frames_after);

        const auto &opens = rig.state->opens;
        QVERIFY(!opens.empty());
        QCOMPARE(opens[0].device, std::optional<int>(1));
        for (const auto &call : opens) QCOMPARE(call.format, SampleFormat::Int16);
        QCOMPARE(opens[0].rate, 32000);
        QCOMPARE(opens[0].channels, 2);
        QCOMPARE(opens[0].frames_per_buffer, 2048);
        if (opens.size() > 1) {
            QCOMPARE(opens[1].device, std::nullopt);
            QCOMPARE(opens[1].rate, 32000);
            QCOMPARE(opens[1].channels, 2);
        }
        if (opens.size() > 2) {
            QCOMPARE(opens[2].device, std::nullopt);
            QCOMPARE(opens[2].rate, 8000);
            QCOMPARE(opens[2].channels, 1);
            QCOMPARE(opens[2].frames_per_buffer, 1024);
        }
        // A stream that opened but failed to start was closed again.
        QCOMPARE(rig.state->closes, failing_starts);
        if (!recording) QCOMPARE(rig.recorder->stop_recording(), std::nullopt);
    }

    // The chosen microphone: reached through its route when it is plugged in
    // (the route lives through all three attempts) and watched while the take
    // runs; otherwise the default input, chosen as ever, with the name of the
    // one missing for the user. Without a choice nothing is asked.
    void microphone_choice_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("plugged");      // the headset is plugged in at the start
        QTest::addColumn<bool>("seen_before");  // ...and was listed earlier in the run
        QTest::addColumn<QString>("list_error");
        QTest::addColumn<QString>("route_error");
        QTest::addColumn<int>("failing_opens");
        QTest::addColumn<QList<int>>("devices");  // opened, in order; -1: the default
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("in_use");
        QTest::addColumn<QStringList>("lines");
        const QString routed = QStringLiteral("DEBUG: Recording from microphone Sonavel Headset (headset)");
        const QString by_default = QStringLiteral("DEBUG: Using default input device: pulse");
        QTest::newRow("no choice: nothing is asked")
            << "" << true << false << "" << "" << 0 << QList<int>{0} << "" << ""
            << QStringList{by_default, "DEBUG: Recording started with device index 0"};
        QTest::newRow("plugged in: its route, then watched")
            << "headset" << true << false << "" << "" << 0 << QList<int>{5} << "" << "Sonavel Headset"
            << QStringList{routed, "DEBUG: Recording started with device index 5"};
        QTest::newRow("plugged in, first open fails: the fallback still goes through the route")
            << "headset" << true << false << "" << "" << 1 << QList<int>{5, -1} << "" << "Sonavel Headset"
            << QStringList{routed, "DEBUG: Error starting recording: fake: open failed (attempt 1)",
                           "DEBUG: Recording started with default device"};
        QTest::newRow("unplugged: the default, named as last listed")
            << "headset" << false << true << "" << "" << 0 << QList<int>{0} << "Sonavel Headset" << ""
            << QStringList{"DEBUG: Microphone Sonavel Headset (headset) is not connected; recording from the default "
                           "input",
                           by_default, "DEBUG: Recording started with device index 0"};
        QTest::newRow("never listed in this run: named by its id")
            << "headset" << false << false << "" << "" << 0 << QList<int>{0} << "headset" << ""
            << QStringList{"DEBUG: Microphone headset (headset) is not connected; recording from the default input",
                           by_default, "DEBUG: Recording started with device index 0"};
        QTest::newRow("the list cannot be had")
            << "headset" << true << false << "no sound server" << "" << 0 << QList<int>{0} << "headset" << ""
            << QStringList{"DEBUG: Error listing microphones: no sound server",
                           "DEBUG: Microphone headset (headset) is not connected; recording from the default input",
                           by_default, "DEBUG: Recording started with device index 0"};
        QTest::newRow("plugged in but out of reach")
            << "headset" << true << false << "" << "no pulse device" << 0 << QList<int>{0} << "" << ""
            << QStringList{"DEBUG: Error reaching microphone Sonavel Headset: no pulse device", by_default,
                           "DEBUG: Recording started with device index 0"};
    }

    void microphone_choice() {
        QFETCH(QString, chosen);
        QFETCH(bool, plugged);
        QFETCH(bool, seen_before);
        QFETCH(QString, list_error);
        QFETCH(QString, route_error);
        QFETCH(int, failing_opens);
        QFETCH(QList<int>, devices);
        QFETCH(QString, missing);
        QFETCH(QString, in_use);
        QFETCH(QStringList, lines);
        Rig rig;
        auto mics = std::make_shared<FakeMicrophones>();
        mics->route_device = 5;
        mics->count_opens = [state = rig.state] { return int(state->opens.size()); };
        const Microphone headset{QStringLiteral("headset"), QStringLiteral("Sonavel Headset")};
        mics->plugged = {{QStringLiteral("builtin"), QStringLiteral("Built-in Audio Analog Stereo")}, headset};
        if (seen_before) mics->list(*rig.recorder->audio);
        if (!plugged) mics->plugged.pop_back();
        if (!list_error.isEmpty()) mics->list_error = list_error.toStdString();
        if (!route_error.isEmpty()) mics->route_error = route_error.toStdString();
        rig.state->failing_opens = failing_opens;
        rig.recorder->microphones = mics;
        rig.recorder->microphone = chosen;

        CapturedStdout out;
        rig.recorder->start_recording();
        QCOMPARE(out.finish(), lines);
        QVERIFY(rig.recorder->is_recording);
        QList<int> opened;
        for (const auto &call : rig.state->opens) opened << call.device.value_or(-1);
        QCOMPARE(opened, devices);
        QCOMPARE(rig.recorder->missing_microphone, missing);
        QCOMPARE(rig.recorder->microphone_in_use, in_use);
        if (chosen.isEmpty()) QCOMPARE(mics->lists, 0);
        // A route covers every open of the start and is gone once it has started.
        QCOMPARE(mics->live_routes.load(), 0);
        for (const auto &[born, gone] : mics->route_spans) {
            QCOMPARE(born, 0);
            QCOMPARE(gone, int(rig.state->opens.size()));
        }
        const bool watched = !in_use.isEmpty();
        QCOMPARE(mics->watched, watched ? QStringList{chosen} : QStringList());
        QCOMPARE(mics->live_watches.load(), watched ? 1 : 0);

        rig.state->deliver(speech_chunk());
        QVERIFY(rig.recorder->stop_recording());
        QCOMPARE(mics->live_watches.load(), 0);
        // The choice stays for the next take, which finds it plugged in again.
        QCOMPARE(rig.recorder->microphone, chosen);
    }

    // A microphone unplugged during a take ends the capture there: what came
    // before is kept, nothing after (the sound server would hand the stream
    // to another microphone), the owner hears of it once, and the take is
    // stopped and saved as usual.
    void microphone_lost_during_a_take() {
        Rig rig;
        auto mics = std::make_shared<FakeMicrophones>();
        mics->plugged = {{QStringLiteral("headset"), QStringLiteral("Sonavel Headset")}};
        rig.recorder->microphones = mics;
        rig.recorder->microphone = QStringLiteral("headset");
        std::atomic<int> told{0};
        rig.recorder->on_microphone_lost = [&told] { ++told; };
        rig.recorder->start_recording();
        for (int i = 0; i < 3; ++i) QCOMPARE(rig.state->deliver(speech_chunk()), CaptureResult::Continue);

        CapturedStdout out;
        // From another thread, as libpulse's would.
        bool first = false, second = false;
        std::thread([&] {
            first = mics->unplug_watched();
            second = mics->unplug_watched();  // a second event is not a second notice
        }).join();
        QVERIFY(first && second);
        QCOMPARE(told.load(), 1);
        QVERIFY(rig.recorder->microphone_lost);
        QVERIFY(rig.recorder->is_recording);
        QCOMPARE(out.finish(),
                 QStringList{"DEBUG: Microphone Sonavel Headset was disconnected during the recording"});
        QCOMPARE(rig.state->deliver(pcm16_constant(1024, 7)), CaptureResult::Complete);

        const auto path = rig.recorder->stop_recording();
        QVERIFY(path);
        QCOMPARE(rig.recorder->frames.size(), qsizetype(3));
        QCOMPARE(mics->live_watches.load(), 0);
        QVERIFY(!mics->unplug_watched());
        QCOMPARE(told.load(), 1);

        // The next take starts afresh.
        rig.recorder->start_recording();
        QVERIFY(!rig.recorder->microphone_lost);
        QCOMPARE(rig.state->deliver(speech_chunk()), CaptureResult::Continue);
        rig.recorder->stop_recording();
    }

    void recording_is_capped_at_7032_chunks() {
        Rig rig;
        // The owner hears of the cap once, on the capture thread.
        int notices = 0;
        std::thread::id noticed_on;
        rig.recorder->on_duration_cap = [&] {
            ++notices;
            noticed_on = std::this_thread::get_id();
        };
        rig.recorder->start_recording();
        const QByteArray silent(2048, '\0');
        CapturedStdout out;
        int delivered = 0;
        std::optional<CaptureResult> result;
        while ((result = rig.state->deliver(silent)) && *result == CaptureResult::Continue) ++delivered;
        ++delivered;  // the one that completed
        const QStringList lines = out.finish();
        QCOMPARE(delivered, 7032);
        QVERIFY(!rig.state->deliver(silent).has_value());  // the stream has ended
        QCOMPARE(rig.recorder->frames.size(), qsizetype(7032));
        QCOMPARE(lines, QStringList{"DEBUG: Maximum recording duration reached (900s)"});
        QVERIFY(rig.recorder->is_recording);  // only the stream ended
        QCOMPARE(notices, 1);
        QVERIFY(noticed_on == std::this_thread::get_id());  // deliver() plays the capture thread
        QVERIFY(rig.recorder->cap_reached);

        const auto path = rig.recorder->stop_recording();
        QVERIFY(path);
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frame_count, qint64(7032) * 1024);  // 900.096 s
        QCOMPARE(rig.state->stops, 0);                     // already inactive: closed, not stopped
        QCOMPARE(rig.state->closes, 1);

        // The next recording starts uncapped.
        rig.recorder->start_recording();
        QVERIFY(!rig.recorder->cap_reached);
        QCOMPARE(notices, 1);
    }

    // A take that cannot be written: the system's reason, no file cut short,
    // and the chunks kept so the same take can be saved once there is room. A
    // short take fits in one write; a long one fails part-way through.
    void full_disk_keeps_the_take_data() {
        QTest::addColumn<int>("chunks");
        QTest::newRow("short take") << 4;
        QTest::newRow("long take") << 40;
    }
    void full_disk_keeps_the_take() {
        QFETCH(int, chunks);
        Rig rig;
        rig.recorder->start_recording();
        for (int i = 0; i < chunks; ++i) rig.state->deliver(speech_chunk());
        const QByteArray expected = rig.recorder->_process_audio();
        FullDisk disk(rig.dir.path());
        QVERIFY(disk.ok());
        const int links_before = disk.links().size();

        QString reason;
        QString message;
        try {
            rig.recorder->stop_recording();
        } catch (const RecordingWriteError &e) {
            reason = e.reason;
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(reason, QStringLiteral("No space left on device"));
        QVERIFY2(message.startsWith(QStringLiteral("cannot write %1/rec_").arg(rig.dir.path())), qPrintable(message));
        QVERIFY(message.endsWith(QStringLiteral(".wav: No space left on device")));
        // The file it tried (a link here) is gone, and no other was written.
        QCOMPARE(disk.links().size(), links_before - 1);
        QVERIFY(!rig.recorder->is_recording);
        QCOMPARE(rig.recorder->frames.size(), qsizetype(chunks));

        // Still full: the same again, and the take still held.
        disk.fill();
        QVERIFY_THROWS_EXCEPTION(RecordingWriteError, rig.recorder->save_recording());
        QCOMPARE(rig.recorder->frames.size(), qsizetype(chunks));

        disk.make_room();
        const auto path = rig.recorder->save_recording();
        QVERIFY(path);
        QCOMPARE(rig.recorder->current_filename, *path);
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frames, expected);
    }

    // The system accepts part of a write and then refuses the rest, as a disk
    // does when it fills up in the middle of the file. A size limit on the
    // process does the same without root: the reason of the refusal is still
    // named and the part written is removed.
    void write_refused_part_way_names_the_reason() {
        Rig rig;
        rig.recorder->start_recording();
        for (int i = 0; i < 40; ++i) rig.state->deliver(speech_chunk());  // 80 KiB
        rig.recorder->stop_recording();
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // refused with EFBIG instead
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = 50000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        QString reason;
        try {
            rig.recorder->save_recording();
        } catch (const RecordingWriteError &e) {
            reason = e.reason;
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        QCOMPARE(reason, QStringLiteral("File too large"));
        QVERIFY(rig.files().isEmpty());
    }

    void quality_presets_data() {
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("used");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("max_frames");
        QTest::newRow("High") << "High" << "High" << 32000 << 2048 << 14062;
        QTest::newRow("Balanced") << "Balanced" << "Balanced" << 16000 << 1024 << 14062;
        QTest::newRow("Fast") << "Fast" << "Fast" << 8000 << 1024 << 7031;
        QTest::newRow("empty means Fast") << "" << "Fast" << 8000 << 1024 << 7031;
        QTest::newRow("unknown means Fast") << "Ultra" << "Fast" << 8000 << 1024 << 7031;
        QTest::newRow("names are exact") << "high" << "Fast" << 8000 << 1024 << 7031;
    }

    void quality_presets() {
        QFETCH(QString, quality);
        QFETCH(QString, used);
        QFETCH(int, rate);
        QFETCH(int, chunk);
        QFETCH(int, max_frames);
        Rig rig;
        rig.recorder->set_quality(QStringLiteral("Balanced"));  // start away from the defaults
        rig.recorder->channels = 2;
        CapturedStdout out;
        rig.recorder->set_quality(quality);
        QCOMPARE(out.finish(), QStringList{QStringLiteral("DEBUG: Applied audio quality '%1' -> rate=%2, channels=1, "
                                                          "chunk=%3")
                                               .arg(used)
                                               .arg(rate)
                                               .arg(chunk)});
        QCOMPARE(rig.recorder->rate, rate);
        QCOMPARE(rig.recorder->channels, 1);
        QCOMPARE(rig.recorder->chunk, chunk);
        QCOMPARE(int(rig.recorder->max_recording_frames), max_frames);

        rig.recorder->start_recording();
        QCOMPARE(rig.state->opens.back().rate, rate);
        QCOMPARE(rig.state->opens.back().frames_per_buffer, chunk);
    }

    void quality_is_refused_while_recording() {
        Rig rig;
        rig.recorder->start_recording();
        CapturedStdout out;
        rig.recorder->set_quality(QStringLiteral("High"));
        QCOMPARE(out.finish(),
                 QStringList{"DEBUG: Cannot change audio quality while recording; keeping current params"});
        QCOMPARE(rig.recorder->rate, 8000);
        QCOMPARE(rig.recorder->chunk, 1024);
        QCOMPARE(int(rig.recorder->max_recording_frames), 7031);
    }

    void listener_identity() {
        Rig rig;
        QStringList order;
        Recording a, b, stranger;
        a.tag = "a";
        b.tag = "b";
        a.order = b.order = &order;
        rig.recorder->add_frame_listener(&a);
        rig.recorder->add_frame_listener(&b);
        rig.recorder->add_frame_listener(&a);  // held once
        rig.recorder->add_frame_listener(nullptr);
        rig.recorder->remove_frame_listener(&stranger);
        rig.recorder->remove_frame_listener(nullptr);
        QCOMPARE(rig.recorder->_frame_listeners.size(), size_t(2));

        // Registered before the start: sees the very first chunk.
        rig.recorder->start_recording();
        const QByteArray first = pcm16({1, 2, 3});
        rig.state->deliver(first);
        QCOMPARE(order, (QStringList{"a", "b"}));
        QCOMPARE(a.chunks, QList<QByteArray>{first});

        rig.recorder->remove_frame_listener(&a);
        rig.state->deliver(pcm16({4}));
        QCOMPARE(a.chunks.size(), qsizetype(1));
        QCOMPARE(b.chunks.size(), qsizetype(2));
        QCOMPARE(order, (QStringList{"a", "b", "b"}));
        QVERIFY(stranger.chunks.isEmpty());
    }

    void throwing_listeners_are_contained_data() {
        QTest::addColumn<bool>("std_error");
        QTest::newRow("std::exception") << true;
        QTest::newRow("anything else") << false;
    }

    void throwing_listeners_are_contained() {
        QFETCH(bool, std_error);
        Rig rig;
        Throwing bad;
        bad.std_error = std_error;
        Recording good;
        rig.recorder->add_frame_listener(&bad);
        rig.recorder->add_frame_listener(&good);
        rig.recorder->start_recording();
        QCOMPARE(rig.state->deliver(speech_chunk()), std::optional<CaptureResult>(CaptureResult::Continue));
        QCOMPARE(rig.state->deliver(speech_chunk()), std::optional<CaptureResult>(CaptureResult::Continue));
        QCOMPARE(bad.calls, 2);
        QCOMPARE(good.chunks.size(), qsizetype(2));
        QCOMPARE(rig.recorder->frames.size(), qsizetype(2));
    }

    void callback_status_is_reported() {
        Rig rig;
        rig.recorder->start_recording();
        CapturedStdout out;
        rig.state->deliver(speech_chunk(), 2);
        rig.state->deliver(speech_chunk(), 0);
        QCOMPARE(out.finish(), QStringList{"DEBUG: Audio callback status: 2"});
        QCOMPARE(rig.recorder->frames.size(), qsizetype(2));
    }

    void close_releases_everything() {
        Rig rig;
        rig.recorder->start_recording();
        rig.state->deliver(speech_chunk());
        CapturedStdout out;
        rig.recorder->close();
        QCOMPARE(out.finish(), QStringList{});
        QCOMPARE(rig.state->stops, 1);
        QCOMPARE(rig.state->closes, 1);
        QVERIFY(rig.state->terminated);
        QVERIFY(!rig.recorder->audio);
        QVERIFY(!rig.recorder->stream);
        QVERIFY(!rig.state->deliver(speech_chunk()).has_value());
    }

    void close_reports_a_failed_terminate() {
        Rig rig;
        rig.state->terminate_error = "device busy";
        CapturedStdout out;
        rig.recorder->close();
        QCOMPARE(out.finish(), QStringList{"Error closing audio resources: device busy"});
        QVERIFY(!rig.recorder->audio);
    }

    void start_after_close_fails_cleanly() {
        Rig rig;
        rig.recorder->close();
        CapturedStdout out;
        rig.recorder->start_recording();
        const QStringList lines = out.finish();
        QVERIFY(!rig.recorder->is_recording);
        QVERIFY(lines.last().startsWith("DEBUG: Critical error starting recording even with safe params: "));
        QVERIFY(rig.state->opens.empty());
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "test_recorder.moc"
