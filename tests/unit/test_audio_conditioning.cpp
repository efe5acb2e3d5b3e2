// Trimming, normalising and the WAV file a recording becomes.
#include "app/core/audio_manager.h"
#include "app/utils/wav_file.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/thrown.h"

#include <QFile>
#include <QtEndian>
#include <QtTest>

namespace {

using Rig = RecorderRig;

// `count` silent samples with `value` from `from` (inclusive) to `to` (exclusive).
std::vector<qint16> burst(qsizetype count, qsizetype from, qsizetype to, qint16 value) {
    std::vector<qint16> s(static_cast<size_t>(count), 0);
    for (qsizetype i = from; i < to; ++i) s[static_cast<size_t>(i)] = value;
    return s;
}

// A window of 160 samples whose absolute values sum to `sum` (values near 300).
void put_window(std::vector<qint16> &s, qsizetype at, int sum) {
    for (int i = 0; i < 160; ++i) s[static_cast<size_t>(at + i)] = static_cast<qint16>(sum / 160);
    for (int i = 0; i < sum % 160; ++i) s[static_cast<size_t>(at + i)] += 1;
    for (int i = sum % 160; i < 0; ++i) s[static_cast<size_t>(at - i - 1)] -= 1;
}

// Splits samples into chunks of 1024 (the last one shorter) and records them.
std::optional<QString> record(Rig &rig, const QByteArray &bytes) {
    rig.recorder->start_recording();
    for (qsizetype at = 0; at < bytes.size(); at += 2048) rig.state->deliver(bytes.mid(at, 2048));
    return rig.recorder->stop_recording();
}

}  // namespace

class TestAudioConditioning : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void trim_silence_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("kept_from");  // -1: returned unchanged
        QTest::addColumn<int>("kept_to");
        QTest::addColumn<QStringList>("lines");

        const QString reduced = QStringLiteral("DEBUG: _trim_silence reduced duration from %1ms to %2ms");
        const QString too_short =
            QStringLiteral("DEBUG: Trimmed audio too short; reverting to original to avoid empty payload");

        QTest::newRow("3 s, speech from 1.0 to 2.0 s")
            << 8000 << pcm16(burst(24000, 8000, 16000, 1000)) << 6400 << 17600
            << QStringList{reduced.arg(3000).arg(1400)};
        QTest::newRow("80 more silent samples: backward windows end-aligned")
            << 8000 << pcm16(burst(24080, 8000, 16000, 1000)) << 6400 << 17680
            << QStringList{reduced.arg(3010).arg(1410)};
        QTest::newRow("speech of -32768 counts as 32768")
            << 8000 << pcm16(burst(24000, 8000, 16000, -32768)) << 6400 << 17600
            << QStringList{reduced.arg(3000).arg(1400)};
        QTest::newRow("speech at 16000 Hz: windows of 320, margins of 3200")
            << 16000 << pcm16(burst(48000, 16000, 32000, 1000)) << 12800 << 35200
            << QStringList{reduced.arg(3000).arg(1400)};
        QTest::newRow("speech fills everything: whole, still reported")
            << 8000 << pcm16(burst(24000, 0, 24000, 1000)) << 0 << 24000 << QStringList{reduced.arg(3000).arg(3000)};
        QTest::newRow("never voiced: 299 everywhere")
            << 8000 << pcm16(burst(24000, 0, 24000, 299)) << -1 << 0 << QStringList{};
        QTest::newRow("all zeros") << 8000 << pcm16(burst(24000, 0, 0, 0)) << -1 << 0 << QStringList{};
        QTest::newRow("one voiced window: below the 500 ms minimum")
            << 8000 << pcm16(burst(24000, 8000, 8160, 1000)) << -1 << 0 << QStringList{too_short};
        QTest::newRow("one sample") << 8000 << pcm16({5000}) << -1 << 0 << QStringList{too_short};

        std::vector<qint16> exact(24000, 0);
        put_window(exact, 8000, 48000);   // mean exactly 300
        put_window(exact, 15840, 48000);
        QTest::newRow("windows of mean exactly 300 are voiced")
            << 8000 << pcm16(exact) << 6400 << 17600 << QStringList{reduced.arg(3000).arg(1400)};
        std::vector<qint16> below(24000, 0);
        put_window(below, 8000, 47998);   // mean 299.9875
        put_window(below, 15840, 47998);
        QTest::newRow("windows just below 300 are not") << 8000 << pcm16(below) << -1 << 0 << QStringList{};
    }

    void trim_silence() {
        QFETCH(int, rate);
        QFETCH(QByteArray, input);
        QFETCH(int, kept_from);
        QFETCH(int, kept_to);
        QFETCH(QStringList, lines);
        Rig rig;
        rig.recorder->rate = rate;
        CapturedStdout out;
        const QByteArray result = rig.recorder->_trim_silence(input);
        QCOMPARE(out.finish(), lines);
        if (kept_from < 0) {
            QCOMPARE(result, input);
        } else {
            QCOMPARE(result.size(), qsizetype(kept_to - kept_from) * 2);
            QVERIFY(result == input.mid(kept_from * 2, (kept_to - kept_from) * 2));
        }
    }

    void trim_silence_leaves_other_formats_alone_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("format");
        QTest::newRow("stereo") << 2 << int(SampleFormat::Int16);
        QTest::newRow("32-bit") << 1 << int(SampleFormat::Int32);
        QTest::newRow("float") << 1 << int(SampleFormat::Float32);
    }

    void trim_silence_leaves_other_formats_alone() {
        QFETCH(int, channels);
        QFETCH(int, format);
        Rig rig;
        rig.recorder->channels = channels;
        rig.recorder->format = static_cast<SampleFormat>(format);
        const QByteArray input = pcm16(burst(24000, 8000, 16000, 1000));
        CapturedStdout out;
        QCOMPARE(rig.recorder->_trim_silence(input), input);
        QCOMPARE(out.finish(), QStringList{});
    }

    void trim_silence_refuses_odd_length() {
        Rig rig;
        QVERIFY_THROWS_EXCEPTION(std::exception, rig.recorder->_trim_silence(QByteArray(4001, '\x10')));
    }

    void voiced_window_data() {
        QTest::addColumn<QByteArray>("samples");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("window");
        QTest::addColumn<bool>("voiced");
        std::vector<qint16> exact(160, 0);
        put_window(exact, 0, 48000);
        std::vector<qint16> below(160, 0);
        put_window(below, 0, 47999);
        QTest::newRow("mean exactly 300") << pcm16(exact) << 0 << 160 << true;
        QTest::newRow("mean 299.99375") << pcm16(below) << 0 << 160 << false;
        // A last window cut short at the end of the data: 100 samples.
        std::vector<qint16> tail(260, 0);
        for (int i = 160; i < 260; ++i) tail[size_t(i)] = 300;
        tail[259] = 299;  // 29999 / 100 = 299.99
        QTest::newRow("short last window, mean 299.99") << pcm16(tail) << 160 << 160 << false;
        tail[259] = 300;
        QTest::newRow("short last window, mean 300") << pcm16(tail) << 160 << 160 << true;
        QTest::newRow("negative values count by size") << pcm16(std::vector<qint16>(160, -300)) << 0 << 160 << true;
        QTest::newRow("-32768 alone") << pcm16({-32768}) << 0 << 1 << true;
        QTest::newRow("window beginning at the end") << pcm16(std::vector<qint16>(160, 1000)) << 160 << 160 << false;
    }

    void voiced_window() {
        QFETCH(QByteArray, samples);
        QFETCH(int, start);
        QFETCH(int, window);
        QFETCH(bool, voiced);
        const auto values = samples_of(samples);
        QCOMPARE(Recorder::is_voiced(values.data(), qsizetype(values.size()), start, window), voiced);
    }

    void normalize_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("peak 45 falls just short") << pcm16({45, -45, 10, 0}) << pcm16({26212, -26212, 5825, 0});
        QTest::newRow("peak 1000") << pcm16({1000, -500, 1}) << pcm16({26213, -13106, 26});
        QTest::newRow("-32768 is the peak") << pcm16({-32768, 32767, 16384}) << pcm16({-26213, 26212, 13106});
        QTest::newRow("quiet noise is raised") << pcm16({100, -7, 3}) << pcm16({26213, -1834, 786});
        QTest::newRow("all zeros stay zeros") << pcm16({0, 0, 0, 0}) << pcm16({0, 0, 0, 0});
    }

    void normalize() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        Rig rig;
        QCOMPARE(samples_of(rig.recorder->_normalize_audio(input)), samples_of(expected));
    }

    void normalize_never_exceeds_the_target() {
        // Every possible peak lands on 26213 or 26212, never beyond either sign.
        Rig rig;
        for (int peak = 1; peak <= 32768; ++peak) {
            const qint16 hi = static_cast<qint16>(std::min(peak, 32767));
            const qint16 lo = static_cast<qint16>(-peak);
            const auto out = samples_of(rig.recorder->_normalize_audio(pcm16({lo, hi, 0})));
            if (out[0] != -26213 && out[0] != -26212) QFAIL(qPrintable(QStringLiteral("peak %1 -> %2").arg(peak).arg(out[0])));
            if (out[1] > 26213 || out[1] < 0) QFAIL(qPrintable(QStringLiteral("peak %1 -> %2").arg(peak).arg(out[1])));
        }
    }

    void normalize_works_in_place() {
        Rig rig;
        QByteArray data = pcm16(burst(100000, 10, 20, 321));
        const char *before = data.constData();
        const QByteArray out = rig.recorder->_normalize_audio(std::move(data));
        QCOMPARE(out.constData(), before);
        QCOMPARE(samples_of(out)[15], qint16(26213));
    }

    void normalize_refuses_odd_length() {
        Rig rig;
        QVERIFY_THROWS_EXCEPTION(std::exception, rig.recorder->_normalize_audio(QByteArray(3, '\x01')));
    }

    void three_second_recording_becomes_the_expected_file() {
        Rig rig;
        CapturedStdout out;
        const auto path = record(rig, pcm16(burst(24000, 8000, 16000, 1000)));
        const QStringList lines = out.finish();
        QVERIFY(path);
        QVERIFY(lines.contains(QStringLiteral("DEBUG: _trim_silence reduced duration from 3000ms to 1400ms")));
        QCOMPARE(rig.recorder->current_filename, *path);
        QVERIFY(QFileInfo(*path).fileName().contains(QRegularExpression(QStringLiteral("^rec_\\d+\\.wav$"))));

        QFile file(*path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.size(), qsizetype(44 + 22400));
        QCOMPARE(bytes.left(44), wav_header(1, 8000, 2, 22400));
        QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 4), 22436u);
        QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 28), 16000u);
        QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 32), quint16(2));

        const auto samples = samples_of(bytes.mid(44));
        QCOMPARE(samples.size(), size_t(11200));
        for (size_t i = 0; i < samples.size(); ++i) {
            const qint16 want = (i >= 1600 && i < 9600) ? 26213 : 0;
            if (samples[i] != want) QFAIL(qPrintable(QStringLiteral("sample %1 is %2").arg(i).arg(samples[i])));
        }
    }

    void chunking_does_not_change_the_result_data() {
        QTest::addColumn<std::vector<int>>("chunk_bytes");  // repeated until the data runs out
        QTest::newRow("one piece") << std::vector<int>{48000};
        QTest::newRow("chunks of 7 samples") << std::vector<int>{14};
        QTest::newRow("irregular even chunks") << std::vector<int>{2, 666, 2000, 320, 4098};
        QTest::newRow("odd chunks that pair up") << std::vector<int>{3, 1, 2047, 2049};
    }

    void chunking_does_not_change_the_result() {
        QFETCH(std::vector<int>, chunk_bytes);
        const QByteArray input = pcm16(burst(24000, 8000, 16000, 1000));
        Rig rig;
        rig.recorder->start_recording();
        qsizetype at = 0;
        for (size_t i = 0; at < input.size(); ++i) {
            const int n = chunk_bytes[i % chunk_bytes.size()];
            rig.state->deliver(input.mid(at, n));
            at += n;
        }
        CapturedStdout out;
        const QByteArray processed = rig.recorder->_process_audio();
        const auto path = rig.recorder->stop_recording();
        const QStringList lines = out.finish();
        QVERIFY(path);
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frames, processed);
        QCOMPARE(wav.frame_count, qint64(11200));
        const auto samples = samples_of(wav.frames);
        QCOMPARE(std::count(samples.begin(), samples.end(), qint16(26213)), std::ptrdiff_t(8000));
        QCOMPARE(std::count(samples.begin(), samples.end(), qint16(0)), std::ptrdiff_t(3200));
        QCOMPARE(lines.count(QStringLiteral("DEBUG: _trim_silence reduced duration from 3000ms to 1400ms")),
                 qsizetype(2));
    }

    void short_recording_is_padded_and_kept_whole() {
        Rig rig;
        CapturedStdout out;
        const auto path = record(rig, pcm16(std::vector<qint16>(100, 5000)));
        const QStringList lines = out.finish();
        QVERIFY(path);
        QVERIFY(lines.contains(QStringLiteral("DEBUG: Audio data too short, padding with silence")));
        QVERIFY(lines.contains(
            QStringLiteral("DEBUG: Trimmed audio too short; reverting to original to avoid empty payload")));
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frame_count, qint64(512));
        const auto samples = samples_of(wav.frames);
        QCOMPARE(samples[0], qint16(26213));
        QCOMPARE(samples[99], qint16(26213));
        QCOMPARE(samples[100], qint16(0));
        QCOMPARE(samples[511], qint16(0));
    }

    void silent_recording_is_written_as_zeros() {
        Rig rig;
        const auto path = record(rig, pcm16(std::vector<qint16>(24000, 0)));
        QVERIFY(path);
        const WavData wav = read_wav_file(*path);
        QCOMPARE(wav.frame_count, qint64(24000));
        QCOMPARE(wav.frames, QByteArray(48000, '\0'));
    }

    void noise_below_threshold_is_raised_not_trimmed() {
        Rig rig;
        std::vector<qint16> noise(24000);
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<qint16>((i * 7919) % 401) - 200;
        CapturedStdout out;
        const auto path = record(rig, pcm16(noise));
        const QStringList lines = out.finish();
        QVERIFY(path);
        QVERIFY(std::none_of(lines.begin(), lines.end(), [](const QString &l) { return l.contains("_trim_silence"); }));
        const auto samples = samples_of(read_wav_file(*path).frames);
        QCOMPARE(samples.size(), noise.size());
        QCOMPARE(*std::max_element(samples.begin(), samples.end()), qint16(26213));
    }

    void odd_data_fails_the_stop_after_reporting_the_trim() {
        Rig rig;
        rig.recorder->start_recording();
        rig.state->deliver(pcm16(burst(2048, 0, 2048, 1000)));
        rig.state->deliver(QByteArray(1, '\x01'));
        CapturedStdout out;
        const auto thrown = thrown_message<std::exception>([&] { rig.recorder->stop_recording(); });
        const QStringList lines = out.finish();
        QVERIFY2(thrown && thrown->contains(QStringLiteral("4097 bytes")), qPrintable(thrown.value_or("no failure")));
        QVERIFY(lines.filter(QStringLiteral("DEBUG: _trim_silence failed: ")).size() == 1);
        QVERIFY(!rig.recorder->is_recording);
        QCOMPARE(QDir(rig.dir.path()).entryList(QDir::Files), QStringList{});
    }

    void unwritable_folder_fails_the_stop_with_the_path() {
        Rig rig;
        rig.recorder->audios_dir = rig.dir.filePath(QStringLiteral("missing"));
        rig.recorder->start_recording();
        rig.state->deliver(pcm16(burst(1024, 0, 0, 0)));
        const QString message =
            thrown_message<std::exception>([&] { rig.recorder->stop_recording(); }).value_or(QString());
        QVERIFY2(message.contains(rig.recorder->audios_dir), qPrintable(message));
        QVERIFY(!rig.recorder->is_recording);
        QVERIFY(rig.recorder->current_filename.startsWith(rig.recorder->audios_dir));
    }
};

QTEST_GUILESS_MAIN(TestAudioConditioning)
#include "test_audio_conditioning.moc"
