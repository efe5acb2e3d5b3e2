// Real capture: PortAudio through ALSA's PulseAudio plugin from the headless
// session's virtual microphone, with speech spoken into it between silences.
#include "app/core/audio_manager.h"
#include "app/utils/wav_file.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/thrown.h"
#include "tests/support/virtmic.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

namespace {

struct ChunkCounter : FrameListener {
    std::atomic<long> chunks{0};
    std::atomic<long> bytes{0};
    void on_frame(const QByteArray &chunk) override {
        ++chunks;
        bytes += chunk.size();
    }
};

bool wait_for_chunks(const ChunkCounter &counter, long at_least, int timeout_ms) {
    return QTest::qWaitFor([&] { return counter.chunks >= at_least; }, timeout_ms);
}

}  // namespace

class TestAudioCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void records_trims_and_normalises_real_speech() {
        if (!virtmic_available()) QSKIP("needs the virtual microphone of the headless test session (scripts/test.sh)");
        QTemporaryDir dir;
        Recorder recorder;
        recorder.audios_dir = dir.path();
        ChunkCounter counter;
        recorder.add_frame_listener(&counter);

        recorder.start_recording();
        QVERIFY(recorder.is_recording);
        // About a second of the microphone's silence first.
        QVERIFY2(wait_for_chunks(counter, 8, 10000), "no audio arrives from the virtual microphone");
        const double speech = speak_into_virtmic(QStringLiteral("The quick brown fox jumps over the lazy dog."), true);
        QVERIFY(speech > 1.0);
        // And a second after it, allowing for the sound server's buffering.
        const long after_speech = counter.chunks;
        QVERIFY(wait_for_chunks(counter, after_speech + 8, 10000));
        recorder.remove_frame_listener(&counter);
        const auto path = recorder.stop_recording();
        QVERIFY(path);
        QVERIFY(!recorder.is_recording);

        // Chunks of 1024 mono 16-bit frames; the listener saw them all until it left.
        QVERIFY(recorder.frames.size() >= counter.chunks);
        qint64 captured_samples = 0;
        for (const QByteArray &chunk : recorder.frames) {
            QCOMPARE(chunk.size(), qsizetype(2048));
            captured_samples += chunk.size() / 2;
        }
        QCOMPARE(counter.bytes.load(), counter.chunks * 2048);

        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.channels, 1);
        QCOMPARE(wav.frame_rate, 8000);
        QCOMPARE(wav.sample_width, 2);
        // Trimmed: the silences around the speech are gone, the speech and its margins stay.
        QVERIFY2(wav.frame_count < captured_samples - 8000,
                 qPrintable(QStringLiteral("%1 of %2 samples kept").arg(wav.frame_count).arg(captured_samples)));
        QVERIFY2(wav.frame_count > qint64(speech * 8000 * 0.6),
                 qPrintable(QStringLiteral("%1 samples for %2 s of speech").arg(wav.frame_count).arg(speech)));
        const auto samples = samples_of(wav.frames);
        qint32 peak = 0;
        for (qint16 s : samples) peak = std::max(peak, std::abs(qint32(s)));
        QVERIFY2(peak == 26213 || peak == 26212, qPrintable(QString::number(peak)));
    }

    // PortAudio started here, or on a thread of its own as the window starts
    // it: the second forwards every call, failures included, once started.
    void portaudio_backend_reports_devices_and_refuses_bad_streams_data() {
        QTest::addColumn<bool>("background");
        QTest::newRow("started here") << false;
        QTest::newRow("started in the background") << true;
    }
    void portaudio_backend_reports_devices_and_refuses_bad_streams() {
        QFETCH(bool, background);
        if (!virtmic_available()) QSKIP("needs the virtual microphone of the headless test session (scripts/test.sh)");
        std::unique_ptr<AudioBackend> backend = background ? start_portaudio_backend() : make_portaudio_backend();
        const int count = backend->host_api_device_count();
        QVERIFY(count > 0);
        QStringList names;
        for (int i = 0; i < count; ++i) names << backend->device_info(i).name;
        const int default_input = backend->default_input_device();
        QVERIFY(default_input >= 0);
        QVERIFY(backend->device_info(default_input).max_input_channels > 0);
        QVERIFY2(names.contains(QStringLiteral("pulse")) || names.contains(QStringLiteral("default")),
                 qPrintable(names.join(", ")));
        QVERIFY_THROWS_EXCEPTION(AudioBackendError, backend->device_info(100000));

        const auto never = [](const char *, qsizetype, unsigned long) { return CaptureResult::Continue; };
        for (const auto &open : std::initializer_list<std::function<void()>>{
                 [&] { backend->open_input_stream(100000, SampleFormat::Int16, 1, 8000, 1024, never); },
                 [&] { backend->open_input_stream(default_input, SampleFormat::Int16, 4096, 8000, 1024, never); }}) {
            const QString message = thrown_message<AudioBackendError>(open).value_or(QString());
            QVERIFY2(message.contains(QStringLiteral("PortAudio error")), qPrintable(message));
        }

        // A stream that is open but never started is inactive, closes cleanly, twice.
        auto stream = backend->open_input_stream(std::nullopt, SampleFormat::Int16, 1, 8000, 1024, never);
        QVERIFY(!stream->is_active());
        stream->close();
        stream->close();
        QVERIFY(!stream->is_active());
        QVERIFY_THROWS_EXCEPTION(AudioBackendError, stream->start());

        // After terminate nothing more is opened, and streams left over are inert.
        auto leftover = backend->open_input_stream(std::nullopt, SampleFormat::Int16, 1, 8000, 1024, never);
        backend->terminate();
        backend->terminate();
        QVERIFY_THROWS_EXCEPTION(AudioBackendError,
                                 backend->open_input_stream(std::nullopt, SampleFormat::Int16, 1, 8000, 1024, never));
        QVERIFY(!leftover->is_active());
        leftover.reset();
    }
};

QTEST_GUILESS_MAIN(TestAudioCapture)
#include "test_audio_capture.moc"
