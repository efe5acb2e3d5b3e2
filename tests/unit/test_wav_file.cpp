#include "app/utils/wav_file.h"
#include "support/fake_audio_backend.h"
#include "support/thrown.h"

#include <QtEndian>
#include <QtTest>

namespace {

void set_u32(QByteArray &b, int pos, quint32 v) { qToLittleEndian(v, reinterpret_cast<uchar *>(b.data()) + pos); }
void set_u16(QByteArray &b, int pos, quint16 v) { qToLittleEndian(v, reinterpret_cast<uchar *>(b.data()) + pos); }

}  // namespace

class TestWavFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void header_of_11200_samples_byte_for_byte() {
        const QByteArray h = wav_header(1, 8000, 2, 22400);
        const QByteArray expected = QByteArray::fromHex(
            "52494646"   // RIFF
            "a4570000"   // 36 + 22400 = 22436
            "57415645"   // WAVE
            "666d7420"   // "fmt "
            "10000000"   // 16
            "0100"       // PCM
            "0100"       // mono
            "401f0000"   // 8000
            "803e0000"   // 16000 bytes per second
            "0200"       // block alignment
            "1000"       // 16 bits
            "64617461"   // data
            "80570000"); // 22400
        QCOMPARE(h, expected);
    }

    void round_trip() {
        const QByteArray data = pcm16({0, 1, -1, 32767, -32768});
        const WavData wav = read_wav(encode_wav(1, 16000, 2, data));
        QCOMPARE(wav.channels, 1);
        QCOMPARE(wav.sample_width, 2);
        QCOMPARE(wav.frame_rate, 16000);
        QCOMPARE(wav.frame_count, qint64(5));
        QCOMPARE(wav.frames, data);
    }

    void skips_unknown_chunks_with_padding() {
        QByteArray wav = encode_wav(1, 8000, 2, pcm16({7, 8}));
        // A LIST chunk of odd length (3 bytes + 1 pad byte) between fmt and data.
        wav.insert(36, QByteArray("LIST\x03\x00\x00\x00" "abc\x00", 12));
        set_u32(wav, 4, quint32(wav.size() - 8));
        const WavData parsed = read_wav(wav);
        QCOMPARE(parsed.frames, pcm16({7, 8}));
    }

    void rejects_malformed_files_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray good = encode_wav(1, 8000, 2, pcm16({1, 2, 3, 4}));

        QTest::newRow("empty") << QByteArray() << "not a WAV file";
        QTest::newRow("not riff") << QByteArray("hello world, this is text") << "no RIFF/WAVE header";
        QTest::newRow("truncated data") << good.left(good.size() - 3) << "truncated WAV file";
        QByteArray lying = good;
        set_u32(lying, 40, 0xFFFFFFF0u);
        QTest::newRow("lying data size") << lying << "truncated WAV file";
        QByteArray odd = encode_wav(1, 8000, 2, QByteArray("\x01\x02\x03", 3));
        QTest::newRow("odd data length") << odd << "not a whole number";
        QByteArray no_channels = good;
        set_u16(no_channels, 22, 0);
        QTest::newRow("zero channels") << no_channels << "zero channels";
        QByteArray no_rate = good;
        set_u32(no_rate, 24, 0);
        QTest::newRow("zero rate") << no_rate << "zero sample rate";
        QByteArray not_pcm = good;
        set_u16(not_pcm, 20, 3);
        QTest::newRow("float format") << not_pcm << "only PCM";
        QTest::newRow("header only") << good.left(36) << "no \"data\" chunk";
        QByteArray short_fmt = good;
        set_u32(short_fmt, 16, 8);
        QTest::newRow("short fmt chunk") << short_fmt << "\"fmt \" chunk of 8 bytes";
    }

    void rejects_malformed_files() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const auto thrown = thrown_message<WavError>([&] { read_wav(bytes); });
        QVERIFY2(thrown, "a malformed file was accepted");
        QVERIFY2(thrown->contains(message), qPrintable(*thrown));
    }

    void missing_file_is_an_error() {
        QVERIFY_THROWS_EXCEPTION(WavError, read_wav_file(QStringLiteral("/nonexistent/rec.wav")));
    }
};

QTEST_GUILESS_MAIN(TestWavFile)
#include "test_wav_file.moc"
