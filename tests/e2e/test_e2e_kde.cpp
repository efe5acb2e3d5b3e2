// Dictation on KDE Plasma 5.27 as Debian 12 ships it (support/kwin_scene.h):
// kwin_wayland headless with XWayland, the real xdg-desktop-portal with only
// KDE's backend, a native Wayland text window holding the keyboard, and the
// real sonavel binary as a user starts it there. The paste goes through KDE's
// RemoteDesktop portal (for a program outside a sandbox KDE 5.27 asks nothing:
// it shows a notification), the shortcuts through its GlobalShortcuts portal,
// and a person's keys reach KWin through its fake-input protocol, so KWin's own
// global shortcuts see them. One KWin serves the whole program.
#include "support/desktop_driver.h"
#include "support/kwin_scene.h"
#include "support/private_session_bus.h"
#include "support/virtmic.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"


namespace {

const QString TRANSCRIPT = QStringLiteral("The quick brown fox jumps over the lazy dog.");
const QString RECORDING_STARTED = QStringLiteral("DEBUG: Recording started");

QJsonObject text_answer(const QString &text) { return {{"kind", "text"}, {"text", text}}; }

PrivateSessionBus *the_bus = nullptr;

}  // namespace

class TestEndToEndKde : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<KwinScene> scene;

    // When the text target last changed, in milliseconds since the epoch.
    qint64 target_changed_at() const {
        QFile file(work.filePath(QStringLiteral("target.txt.time")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<KwinScene>(work.path());
        const QString error = scene->start(QStringLiteral("Sonavel KDE target"), *the_bus);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString started =
            scene->start_program({{"dictation_shortcut", "Ctrl+Alt+P"}, {"dictation_hold", true}});
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void cleanupTestCase() { scene.reset(); }

    // At start both shortcuts are bound by KDE, with the keys the user chose
    // (KDE writes them its own way), and nothing is reported lost.
    void the_shortcuts_are_bound_at_start() {
        KwinScene &s = *scene;
        for (const QString &bound : {QStringLiteral("DEBUG: GlobalShortcuts portal bound ctrl+alt+p as Ctrl+Alt+P"),
                                     QStringLiteral("DEBUG: GlobalShortcuts portal bound alt+x as Alt+X")}) {
            QVERIFY2(s.sonavel->wait_for_output(bound, 20000), qPrintable(s.diagnostics()));
        }
        QCOMPARE(s.sonavel->count_output(QStringLiteral("DEBUG: Shortcut lost")), 0);
        QVERIFY(!find_window(QStringLiteral("^The desktop did not bind"), 500, s.sonavel->pid()));
    }

    void a_dictation_is_pasted_without_a_question_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("the run's first (KDE's remote control session starts)") << "first";
        QTest::newRow("a later one (the session is kept)") << "later";
    }

    // `sonavel --start`, speech, `sonavel --stop`: the transcript lands in the
    // native window through KDE's remote control, no dialog asked first, and
    // the window kept the keyboard.
    void a_dictation_is_pasted_without_a_question() {
        QFETCH(QString, which);
        KwinScene &s = *scene;
        QVERIFY(s.server.set_script(QJsonArray{text_answer(TRANSCRIPT)}));
        QVERIFY(s.clear_target());
        const int recordings = s.sonavel->count_output(RECORDING_STARTED);
        QCOMPARE(s.command(QStringLiteral("--start")), 0);
        QVERIFY2(s.sonavel->wait_for_output(RECORDING_STARTED, 10000, recordings + 1), qPrintable(s.diagnostics()));
        QTest::qWait(300);
        QVERIFY(speak_into_virtmic(TRANSCRIPT, true) > 0);
        QTest::qWait(500);
        const qint64 stopped_at = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(s.command(QStringLiteral("--stop")), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == TRANSCRIPT, qPrintable(s.target_text() + "\n" + s.diagnostics()),
                                  30000);
        std::printf("MEASURED: %s paste through KDE's RemoteDesktop portal: %lld ms from --stop to the text\n",
                    qPrintable(which), target_changed_at() - stopped_at);
        QVERIFY(s.sonavel->output().contains(QLatin1String("DEBUG: Paste on Wayland: RemoteDesktop portal")));
        // Nothing more follows, and the person's own keys still land there.
        QTest::qWait(300);
        QCOMPARE(s.target_text(), TRANSCRIPT);
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("x")));
    }

    // Hold to talk on Plasma: KWin's own shortcut handling sees the person
    // press Ctrl+Alt+P, the portal's Activated starts the take, it records
    // while the keys are held, and their release (Deactivated) ends it; the
    // take is pasted.
    void holding_the_shortcut_records_until_release() {
        KwinScene &s = *scene;
        QVERIFY(s.server.set_script(QJsonArray{text_answer(TRANSCRIPT)}));
        QVERIFY(s.clear_target());
        const int recordings = s.sonavel->count_output(RECORDING_STARTED);
        const int recorded = s.sonavel->count_output(QStringLiteral("DEBUG: Recorded new audio file"));
        QProcess hand;
        hand.setProcessEnvironment(s.session_environment());
        hand.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/wayland_input"),
                   {QStringLiteral("hold"), QStringLiteral("ctrl+alt+p")});
        QVERIFY(hand.waitForStarted(5000));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += hand.readAllStandardOutput()).contains("pressed") ||
                                     hand.state() != QProcess::Running,
                                 10000);
        QVERIFY2(hand.state() == QProcess::Running, said + hand.readAllStandardError());
        const qint64 pressed_at = said.split(' ').value(1).trimmed().toLongLong();
        QVERIFY(QTest::qWaitFor([&] { return s.sonavel->count_output(RECORDING_STARTED) > recordings; }, 10000));
        std::printf("MEASURED: shortcut press to \"Recording started\": at most %lld ms\n",
                    QDateTime::currentMSecsSinceEpoch() - pressed_at);
        QTest::qWait(300);
        QVERIFY(speak_into_virtmic(TRANSCRIPT, true) > 0);
        QTest::qWait(500);
        // Still held: still recording.
        QCOMPARE(s.sonavel->count_output(QStringLiteral("DEBUG: Recorded new audio file")), recorded);
        hand.write("\n");
        QVERIFY(hand.waitForFinished(5000));
        QCOMPARE(hand.exitCode(), 0);
        QVERIFY2(s.sonavel->wait_for_output(QStringLiteral("DEBUG: Recorded new audio file"), 10000, recorded + 1),
                 qPrintable(s.diagnostics()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == TRANSCRIPT, qPrintable(s.target_text() + "\n" + s.diagnostics()),
                                  30000);
        QCOMPARE(s.sonavel->count_output(RECORDING_STARTED), recordings + 1);
    }
};

int main(int argc, char **argv) {
    // The bus's only services: KWin, which the scene starts on it, the portals
    // it makes activatable, and the Secret Service holding the API key.
    PrivateSessionBus bus;
    if (!bus.start_as_session_bus()) return 1;
    the_bus = &bus;
    QApplication app(argc, argv);
    TestEndToEndKde test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_e2e_kde.moc"
