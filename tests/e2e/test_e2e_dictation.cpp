// The whole program as a user meets it: the real sonavel binary on the test
// session's X server, a text window of another process holding focus, speech on
// the virtual microphone, the API key in the real Secret Service and the fake
// Gemini server as its own process. Everything is driven from outside with
// xdotool clicks, as a person would.
#include "app/platform/credential_store.h"
#include "support/desktop_driver.h"
#include "support/fake_server_process.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QStyleHints>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel E2E target");

QString read_text(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QJsonObject text_answer(const QString &text) {
    return {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
}

QJsonObject answer_of_kind(const QString &kind) { return {{QStringLiteral("kind"), kind}}; }

}  // namespace

class TestEndToEndDictation : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    QString home;
    QString target_file;
    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    XWindow target_window;
    XWindow pill;
    qint64 last_stop_click_ms = 0;

    QStringList recordings() const {
        return QDir(QDir(home).filePath(QStringLiteral(".sonavel/audios")))
            .entryList({QStringLiteral("*.wav")}, QDir::Files);
    }

    void clear_target() {
        QVERIFY(focus_window(target_window.id));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a"),
                         QStringLiteral("BackSpace")}));
        QTRY_COMPARE_WITH_TIMEOUT(read_text(target_file), QString(), 5000);
    }

    // The program's own diagnostics, without the audio libraries' noise.
    QString diagnostics() {
        QStringList lines;
        for (const QString &line : sonavel->output().split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("DEBUG")) || line.startsWith(QLatin1String("Warning")) ||
                line.contains(QLatin1String(" - INFO - ")) || line.contains(QLatin1String(" - ERROR - ")) ||
                line.contains(QLatin1String(" - WARNING - "))) {
                lines << line;
            }
        }
        // QtTest cuts long messages: the latest lines say the most.
        return lines.mid(qMax(0, lines.size() - 12)).join(QLatin1Char('\n'));
    }

    QPoint mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }

    // One recording as a person makes it: the text window has focus, a click on
    // the microphone, speech, a click to stop. Returns the speech's length.
    double record(const QString &sentence) {
        const int started_before = sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
        if (!focus_window(target_window.id)) return -1;
        if (!click_at(mic_centre())) return -1;
        if (!sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000, started_before + 1)) return -1;
        QTest::qWait(400);  // a breath of silence before speaking
        const double seconds = speak_into_virtmic(sentence, true);
        QTest::qWait(600);  // and after
        // The pointer is still over the microphone (now the waveform): click
        // again. The time is taken just before the click is sent, so what is
        // measured from it includes the click's own way through the X server.
        last_stop_click_ms = QDateTime::currentMSecsSinceEpoch();
        if (!click_at(mic_centre())) return -1;
        // Clicking the pill gave it focus; the person goes back to the text
        // window while the transcription runs, and the paste lands there.
        if (!switch_to_target()) return -1;
        return seconds;
    }

    bool switch_to_target() {
        QTest::qWait(150);
        return click_at(target_window.geometry.center());
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        home = QDir(work.path()).filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        target_file = QDir(work.path()).filePath(QStringLiteral("target.txt"));

        QVERIFY(server.start(work.path()));

        // The key lives in the Secret Service, where the program looks for it.
        const auto stored = system_credential_store()->write(QStringLiteral("Sonavel"), QStringLiteral("api_key"),
                                                             QStringLiteral("e2e-test-key-0123456789"));
        QCOMPARE(int(stored.status), int(CredentialStore::Status::Ok));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                                  QStringList{TARGET_TITLE, target_file}, env);
        QVERIFY(target->start());
        auto found_target = find_window(QStringLiteral("^") + TARGET_TITLE + QStringLiteral("$"), 15000);
        QVERIFY(found_target);
        target_window = *found_target;

        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
        sonavel = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{},
                                                   env);
        QVERIFY(sonavel->start());
        auto found_pill = find_window(QStringLiteral("^Sonavel$"), 15000, sonavel->pid());
        QVERIFY2(found_pill, qPrintable(diagnostics()));
        pill = *found_pill;
        QCOMPARE(pill.geometry.size(), QSize(160, 70));
    }

    void cleanupTestCase() {
        if (sonavel) sonavel->terminate();
        if (target) target->terminate();
        system_credential_store()->remove(QStringLiteral("Sonavel"), QStringLiteral("api_key"));
    }

    void dictation_lands_in_the_focused_application() {
        const QString transcript = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QVERIFY(server.set_script({text_answer(transcript)}));
        QVERIFY(server.clear_requests());
        clear_target();

        const double speech = record(QStringLiteral("The quick brown fox jumps over the lazy dog."));
        QVERIFY(speech > 0);
        const qint64 stop_clicked = last_stop_click_ms;

        QTRY_VERIFY2_WITH_TIMEOUT(read_text(target_file) == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(read_clipboard(), transcript);

        const QJsonArray requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first().toObject();
        QVERIFY(request.value("hasApiKey").toBool());
        QVERIFY(!request.value("apiKeyInUrl").toBool());
        QCOMPARE(request.value("audioRate").toInt(), 16000);
        QCOMPARE(request.value("audioChannels").toInt(), 1);
        // Trimmed to the speech with a fifth of a second kept on either side.
        const double sent = request.value("audioFrames").toDouble() / 16000.0;
        QVERIFY2(sent > speech * 0.6 && sent < speech + 1.0,
                 qPrintable(QStringLiteral("sent %1 s of audio for %2 s of speech").arg(sent).arg(speech)));

        QVERIFY(sonavel->wait_for_output(QStringLiteral("DEBUG: Success - removing audio file"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(recordings().isEmpty(), 5000);
        // Idle again: the bubble goes after its 1.5 s and the next click records.
        QVERIFY(window_gone(QStringLiteral("^Copied to clipboard!$"), 5000, sonavel->pid()));

        const qint64 answered = qint64(request.value("answeredMs").toDouble());
        const qint64 arrived = qint64(request.value("arrivedMs").toDouble());
        const qint64 pasted = read_text(target_file + QStringLiteral(".time")).toLongLong();
        qInfo("speech %.2f s; stop click to request arrival %lld ms; answer to text in the target %lld ms",
              speech, arrived - stop_clicked, pasted - answered);
        // 500 ms is the delay before the paste; the rest is ours to keep small.
        QVERIFY(pasted - answered >= 500);
        QVERIFY2(pasted - answered < 1500, qPrintable(QString::number(pasted - answered)));
    }

    void failure_offers_a_retry_with_the_same_audio() {
        const QString transcript = QStringLiteral("Second time lucky.");
        QVERIFY(server.set_script({answer_of_kind("overloaded"), text_answer(transcript)}));
        QVERIFY(server.clear_requests());
        clear_target();

        QVERIFY(record(QStringLiteral("Please try this one again.")) > 0);
        QVERIFY2(find_window(QStringLiteral("^Failed: .* \\(click to retry\\)$"), 30000, sonavel->pid()),
                 qPrintable(diagnostics()));
        QCOMPARE(recordings().size(), 1);
        QCOMPARE(read_text(target_file), QString());

        QVERIFY(click_at(mic_centre()));
        QVERIFY(switch_to_target());
        QTRY_VERIFY2_WITH_TIMEOUT(read_text(target_file) == transcript, qPrintable(diagnostics()), 30000);

        const QJsonArray requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).toObject().value("audioBase64").toString(),
                 requests.at(0).toObject().value("audioBase64").toString());
        QTRY_VERIFY_WITH_TIMEOUT(recordings().isEmpty(), 5000);
    }

    void cancel_from_the_spinner_while_the_server_stalls() {
        QVERIFY(server.set_script({answer_of_kind("never")}));
        QVERIFY(server.clear_requests());
        clear_target();

        const int pastes_before = sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed"));
        QVERIFY(record(QStringLiteral("This one will be cancelled.")) > 0);
        QVERIFY(server.wait_for_requests(1, 30000));
        QCOMPARE(recordings().size(), 1);

        // The spinner sits where the microphone was. A person's second click on
        // the same spot comes well after the double-click interval.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QVERIFY(click_at(mic_centre()));
        const auto dialog = find_window(QStringLiteral("^Processing$"), 10000, sonavel->pid());
        QVERIFY2(dialog, qPrintable(diagnostics()));
        // "Continue" and "Cancel" share the bottom row; "Cancel" is on the right.
        const QRect box = dialog->geometry;
        QVERIFY(click_at(QPoint(box.left() + box.width() * 3 / 4, box.bottom() - 22)));
        QVERIFY2(sonavel->wait_for_output(QStringLiteral("DEBUG: Cancellation workflow completed"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY(switch_to_target());
        QVERIFY(sonavel->count_output(QStringLiteral("DEBUG: User canceled processing")) == 1);
        QTRY_VERIFY_WITH_TIMEOUT(recordings().isEmpty(), 5000);

        // The stalled answer arrives after all; nothing may be pasted.
        QVERIFY(server.release_held());
        QTest::qWait(2000);
        QCOMPARE(read_text(target_file), QString());
        QCOMPARE(sonavel->count_output(QStringLiteral("DEBUG: Paste operation performed")), pastes_before);
    }
};

QTEST_MAIN(TestEndToEndDictation)
#include "test_e2e_dictation.moc"
