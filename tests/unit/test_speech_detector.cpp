// The speech check on recordings made by espeak-ng and sox at the recorder's
// three rates, conditioned by the recorder as a take is before it is written.
#include "app/core/audio_manager.h"
#include "app/core/speech_detector.h"
#include "app/utils/wav_file.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/programs.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

const QString SENTENCE = QStringLiteral("Please send the quarterly report to the finance team before Friday.");

QString num(double value) { return QString::number(value, 'f', 4); }

// Makes recordings at one rate in a folder of its own. sox runs without
// dither, so that silence stays digital silence. Levels are in dBFS: of noise
// and hum as RMS, of speech as peaks.
class Studio {
public:
    explicit Studio(int rate) : _rate(rate) {
        if (!_dir.isValid()) throw std::runtime_error("cannot make a temporary folder for recordings");
    }

    // `effects` applied to sox's null input, e.g. {"synth", "3", "pinknoise"}.
    QString make(const QString &name, const QStringList &effects) {
        const QString out = path(name);
        sox(QStringList{QStringLiteral("-n")} + format() + QStringList{out} + effects);
        return out;
    }

    // The text spoken by espeak-ng with `voice`, at this rate, its peak at `peak_db`,
    // with `before` and `after` seconds of silence.
    QString speech(const QString &name, const QString &text, double peak_db, double before, double after,
                   const QString &voice = QStringLiteral("en")) {
        const QString spoken = _dir.filePath(name + QStringLiteral(".espeak.wav"));
        run_program(QStringLiteral("espeak-ng"),
                    {QStringLiteral("-v"), voice, QStringLiteral("--stdin"), QStringLiteral("-w"), spoken},
                    text.toUtf8());
        const QString out = path(name);
        sox(QStringList{spoken} + format() +
            QStringList{out, QStringLiteral("norm"), num(peak_db), QStringLiteral("pad"), num(before), num(after)});
        return out;
    }

    // The recording played at the level that puts its RMS at `rms_db`.
    QString at_rms(const QString &name, const QString &from, double rms_db) {
        const QString out = path(name);
        sox({from, out, QStringLiteral("gain"), num(rms_db - this->rms_db(from))});
        return out;
    }

    QString noise_at(const QString &name, double seconds, const QStringList &kind, double rms_db) {
        return at_rms(name,
                      make(name + QStringLiteral("-raw"), QStringList{QStringLiteral("synth"), num(seconds)} + kind),
                      rms_db);
    }

    // Quiet room tone: pink noise without its highest part, as a microphone in a room hears.
    QString room(const QString &name, double seconds, double rms_db) {
        return noise_at(name, seconds, {QStringLiteral("pinknoise"), QStringLiteral("lowpass"), QStringLiteral("2000")},
                        rms_db);
    }

    // The recording with room tone under it, as long as the recording.
    QString in_room(const QString &name, const QString &recording, double room_db) {
        return mix(name, recording, room(name + QStringLiteral("-room"), seconds(recording), room_db));
    }

    // A 50 Hz mains hum with its harmonics up to 400 Hz.
    QString hum(const QString &name, double seconds, double rms_db, int hz = 50) {
        return noise_at(
            name, seconds,
            {QStringLiteral("sawtooth"), QString::number(hz), QStringLiteral("lowpass"), QStringLiteral("400")},
            rms_db);
    }

    // Both recordings at once, each at its own level; the shorter is followed by silence.
    QString mix(const QString &name, const QString &a, const QString &b) {
        const QString out = path(name);
        sox({QStringLiteral("-m"), QStringLiteral("-v"), QStringLiteral("1"), a, QStringLiteral("-v"),
             QStringLiteral("1"), b, out});
        return out;
    }

    // The recordings one after the other.
    QString join(const QString &name, const QStringList &parts) {
        const QString out = path(name);
        sox(parts + QStringList{out});
        return out;
    }

    // Speech over a noise of the same length, `snr_db` below the speech (RMS of
    // the spoken part, without its pauses before and after).
    QString speech_over(const QString &name, const QStringList &noise_kind, double snr_db) {
        const QString words = speech(name + QStringLiteral("-words"), SENTENCE, -6, 0, 0);
        const QString padded = speech(name + QStringLiteral("-padded"), SENTENCE, -6, 0.5, 0.5);
        const QString noise =
            noise_at(name + QStringLiteral("-noise"), seconds(padded), noise_kind, rms_db(words) - snr_db);
        return mix(name, padded, noise);
    }

    std::vector<qint16> samples(const QString &file) const {
        const WavData wav = read_wav_file(file);
        if (wav.frame_rate != _rate || wav.channels != 1 || wav.sample_width != 2) {
            throw std::runtime_error("sox made " + file.toStdString() + " in another format");
        }
        return samples_of(wav.frames);
    }

    double rms_db(const QString &file) const {
        const auto s = samples(file);
        double sum = 0;
        for (qint16 v : s) sum += double(v) * v;
        return 10 * std::log10(sum / double(std::max<size_t>(1, s.size())) / (32768.0 * 32768.0));
    }

    double seconds(const QString &file) const { return double(samples(file).size()) / _rate; }

private:
    QString path(const QString &name) const { return _dir.filePath(name + QStringLiteral(".wav")); }
    QStringList format() const {
        return {QStringLiteral("-r"), QString::number(_rate), QStringLiteral("-c"), QStringLiteral("1"),
                QStringLiteral("-b"), QStringLiteral("16"),   QStringLiteral("-e"), QStringLiteral("signed")};
    }
    void sox(const QStringList &args) {
        // Repeatable: the noise generators start from the same seed every time.
        run_program(QStringLiteral("sox"),
                    QStringList{QStringLiteral("-q"), QStringLiteral("-D"), QStringLiteral("-R")} + args);
    }

    int _rate;
    QTemporaryDir _dir;
};

struct Recipe {
    QString name;
    bool speech;
    // Set where the check is known to answer wrongly: why it does.
    const char *known_wrong;
    std::function<QString(Studio &)> make;
};

const QStringList PINK = {QStringLiteral("pinknoise")};

const std::vector<Recipe> &recipes() {
    static const std::vector<Recipe> all = {
        // The table every detector must pass.
        {"digital silence", false, nullptr,
         [](Studio &s) {
             return s.make("silence", {"trim", "0", "3"});
         }},
        {"50 Hz hum with harmonics at -30 dBFS", false, nullptr, [](Studio &s) { return s.hum("hum", 3, -30); }},
        {"pink noise at -50 dBFS", false, nullptr, [](Studio &s) { return s.noise_at("pink", 3, PINK, -50); }},
        {"brown noise at -35 dBFS", false, nullptr,
         [](Studio &s) { return s.noise_at("brown", 3, {"brownnoise"}, -35); }},
        {"a single click", false, nullptr,
         [](Studio &s) {
             const QString click =
                 s.make("click", {"synth", "0.001", "square", "1000", "pad", "1.5", "1.499", "norm", "-3"});
             return s.in_room("click-in-room", click, -65);
         }},
        {"normal speech", true, nullptr,
         [](Studio &s) {
             const QString words = s.speech("speech", SENTENCE, -6, 0.5, 0.5);
             return s.in_room("speech-in-room", words, -65);
         }},
        {"quiet speech, peak -35 dBFS", true, nullptr,
         [](Studio &s) {
             const QString words = s.speech("quiet", SENTENCE, -35, 0.5, 0.5);
             return s.in_room("quiet-in-room", words, -65);
         }},
        {"speech under pink noise at 10 dB SNR", true, nullptr,
         [](Studio &s) { return s.speech_over("under-pink", PINK, 10); }},
        {"speech under a hum", true, nullptr,
         [](Studio &s) {
             const QString words = s.speech("speech", SENTENCE, -6, 0.5, 0.5);
             return s.mix("under-hum", words, s.hum("hum", s.seconds(words), -30));
         }},
        {"two words after 8 s of room noise", true, nullptr,
         [](Studio &s) {
             const QString words = s.speech("two", QStringLiteral("Hello there."), -6, 8, 0.5);
             return s.in_room("two-after-room", words, -50);
         }},

        // Beyond the table: other sounds a microphone picks up when nobody speaks.
        {"keyboard typing", false, nullptr,
         [](Studio &s) {
             const QString keys =
                 s.make("keys", {"synth", "0.012", "whitenoise", "vol", "0.5", "highpass", "800", "fade", "q", "0.001",
                                 "0.012", "0.010", "pad", "0", "0.1", "repeat", "23", "norm", "-12"});
             return s.in_room("typing", keys, -60);
         }},
        {"heavy keystrokes that ring for 60 ms", false, "a keystroke that rings as long as a syllable is sent",
         [](Studio &s) {
             const QString keys =
                 s.make("thocks", {"synth", "0.06", "pinknoise", "highpass", "300", "fade", "q", "0.001", "0.06",
                                   "0.055", "pad", "0", "0.15", "repeat", "20", "norm", "-12"});
             return s.in_room("heavy-typing", keys, -60);
         }},
        {"a cough", false, "a cough is as loud and lasts as long as a syllable: it is sent",
         [](Studio &s) {
             const QString cough = s.make("cough", {"synth", "0.35", "pinknoise", "bandpass", "1200", "1.5k", "fade",
                                                    "q", "0.01", "0.35", "0.3", "pad", "0.8", "0.8", "norm", "-6"});
             return s.in_room("cough-in-room", cough, -60);
         }},
        {"a door falling shut", false, "the boom of a door lasts as long as a syllable: it is sent",
         [](Studio &s) {
             const QString boom = s.make("boom", {"synth", "0.5", "sine", "70", "fade", "q", "0.002", "0.5", "0.48",
                                                  "norm", "-6", "pad", "0.8", "0.8"});
             const QString knock = s.make("knock", {"synth", "0.03", "brownnoise", "fade", "q", "0.001", "0.03",
                                                    "0.025", "norm", "-10", "pad", "0.8", "1.27"});
             return s.in_room("door-in-room", s.mix("door", boom, knock), -60);
         }},
        {"plucked chords", false, nullptr,
         [](Studio &s) {
             const QString a =
                 s.make("chord-a", {"synth", "0.5", "pluck", "C4", "pluck", "E4", "pluck", "G4", "remix", "-"});
             const QString b =
                 s.make("chord-b", {"synth", "0.5", "pluck", "A3", "pluck", "C4", "pluck", "E4", "remix", "-"});
             return s.join("chords", {a, b, a, b, a, b});
         }},
        {"an organ melody", false, nullptr,
         [](Studio &s) {
             const QString a = s.make("note-a", {"synth", "0.3", "sine", "440", "sine", "550", "remix", "-"});
             const QString b = s.make("note-b", {"synth", "0.3", "sine", "494", "sine", "587", "remix", "-"});
             return s.join("melody", {a, b, a, b, a, b, a, b});
         }},
        {"60 Hz hum at -30 dBFS", false, nullptr, [](Studio &s) { return s.hum("hum60", 3, -30, 60); }},
        {"a fan", false, nullptr,
         [](Studio &s) {
             const QString air = s.noise_at("air", 4, {"pinknoise", "lowpass", "2000", "tremolo", "0.7", "30"}, -40);
             return s.mix("fan", air, s.noise_at("blades", 4, {"sine", "120"}, -50));
         }},
        // Many devices deliver zeros until they have settled: here a fifth of a short take.
        {"a fan after 0.3 s of digital silence", false, nullptr,
         [](Studio &s) {
             const QString air = s.noise_at("air", 1.2, {"pinknoise", "lowpass", "2000", "tremolo", "0.7", "30"}, -40);
             return s.join("settling", {s.make("zeros", {"trim", "0", "0.3"}), air});
         }},
        {"a muted microphone's faint hiss", false, nullptr,
         [](Studio &s) {
             return s.make("faint", {"synth", "3", "whitenoise", "vol", "0.00006"});
         }},
        {"a muted microphone's constant offset", false, nullptr,
         [](Studio &s) {
             return s.make("offset", {"trim", "0", "3", "dcshift", "0.0001"});
         }},

        // Speech that must never be lost.
        {"a single word", true, nullptr,
         [](Studio &s) {
             const QString word = s.speech("word", QStringLiteral("Yes."), -6, 0.3, 0.3);
             return s.in_room("word-in-room", word, -65);
         }},
        {"whispered speech", true, nullptr,
         [](Studio &s) { return s.speech("whisper", SENTENCE, -20, 0.3, 0.3, "en+whisper"); }},
        {"quiet speech on a laptop microphone's hiss", true, nullptr,
         [](Studio &s) {
             const QString words = s.speech("quiet", SENTENCE, -35, 0.5, 0.5);
             return s.mix("quiet-on-hiss", words, s.noise_at("hiss", s.seconds(words), PINK, -60));
         }},
        {"speech under pink noise at 0 dB SNR", true, nullptr,
         [](Studio &s) { return s.speech_over("under-loud-pink", PINK, 0); }},
        {"speech under a hum as loud as the speech", true, nullptr,
         [](Studio &s) {
             return s.speech_over("under-loud-hum", {"sawtooth", "50", "lowpass", "400"}, 0);
         }},
    };
    return all;
}

// The samples as the recorder conditions them: captured in its chunks at the
// preset of `rate`, then trimmed and normalised.
std::vector<qint16> conditioned(const std::vector<qint16> &captured, int rate) {
    const QString preset = rate == 8000    ? QStringLiteral("Fast")
                           : rate == 16000 ? QStringLiteral("Balanced")
                                           : QStringLiteral("High");
    CapturedStdout quiet;
    RecorderRig rig;
    rig.recorder->set_quality(preset);
    if (rig.recorder->rate != rate) throw std::runtime_error("no preset records at this rate");
    rig.recorder->start_recording();
    const QByteArray bytes = pcm16(captured);
    const qsizetype chunk_bytes = qsizetype(rig.recorder->chunk) * 2;
    for (qsizetype at = 0; at < bytes.size(); at += chunk_bytes) rig.state->deliver(bytes.mid(at, chunk_bytes));
    return samples_of(rig.recorder->_process_audio());
}

QString yes_no(bool speech) { return speech ? QStringLiteral("speech") : QStringLiteral("no speech"); }

}  // namespace

class TestSpeechDetector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recordings_data() {
        QTest::addColumn<int>("recipe");
        QTest::addColumn<int>("rate");
        for (size_t i = 0; i < recipes().size(); ++i) {
            for (int rate : {8000, 16000, 32000}) {
                QTest::addRow("%s at %d Hz", qPrintable(recipes()[i].name), rate) << int(i) << rate;
            }
        }
    }

    // Each recording is judged as the recorder writes it, and as the microphone
    // handed it over: the answer must not hang on trimming or level.
    void recordings() {
        QFETCH(int, recipe);
        QFETCH(int, rate);
        const Recipe &r = recipes()[size_t(recipe)];
        Studio studio(rate);
        const std::vector<qint16> captured = studio.samples(r.make(studio));
        const std::vector<qint16> written = conditioned(captured, rate);

        const bool as_written = contains_speech(written.data(), qsizetype(written.size()), rate);
        const bool as_captured = contains_speech(captured.data(), qsizetype(captured.size()), rate);
        const QString said =
            QStringLiteral("as written: %1; as captured: %2").arg(yes_no(as_written), yes_no(as_captured));
        if (r.known_wrong) QEXPECT_FAIL("", r.known_wrong, Continue);
        QVERIFY2(as_written == r.speech && as_captured == r.speech, qPrintable(said));
    }

    // Doubt sends: what the rule was not made for counts as speech.
    void unjudged_input_data() {
        QTest::addColumn<QByteArray>("samples");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("speech");
        const QByteArray silence = pcm16(std::vector<qint16>(8000, 0));
        QTest::newRow("a rate below 8000 Hz is sent unjudged") << silence << 4000 << true;
        QTest::newRow("no rate at all is sent unjudged") << silence << 0 << true;
        QTest::newRow("no samples are no speech") << QByteArray() << 8000 << false;
    }

    void unjudged_input() {
        QFETCH(QByteArray, samples);
        QFETCH(int, rate);
        QFETCH(bool, speech);
        const auto values = samples_of(samples);
        QCOMPARE(contains_speech(values.empty() ? nullptr : values.data(), qsizetype(values.size()), rate), speech);
    }
};

QTEST_GUILESS_MAIN(TestSpeechDetector)
#include "test_speech_detector.moc"
