// The command line against the real running program, in each of its states,
// as a desktop's key binding or a script uses it: the real sonavel binary on
// the test session's X server, the fake Gemini server, the API key in the real
// Secret Service, and a second sonavel process as the command.
#include "support/dictation_scene.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStyleHints>
#include <QThread>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel command line target");
const QString PILL = QStringLiteral("^Sonavel$");
const QString NOT_RUNNING = QStringLiteral("Sonavel is not running");

// Where the running program listens, as the program itself finds it.
QString socket_path() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("sonavel/command"));
}

}  // namespace

class TestEndToEndCommandLine : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;

    QString diagnostics() { return scene->diagnostics(12); }

    bool pill_shown(int timeout_ms = 5000) {
        return find_window(PILL, timeout_ms, scene->sonavel->pid()).has_value();
    }

    // A fresh program, brought to `state` as a user would bring it there.
    QString reach(const QString &state) {
        if (const QString error = scene->restart_program({}); !error.isEmpty()) return error;
        if (!scene->server.clear_requests()) return QStringLiteral("the fake server does not answer");
        if (state == QLatin1String("idle")) return {};
        if (state == QLatin1String("hidden")) {
            if (scene->run_program_command({QStringLiteral("--show-hide")}) != 0) return QStringLiteral("--show-hide");
            return window_gone(PILL, 5000, scene->sonavel->pid()) ? QString() : QStringLiteral("the pill stayed");
        }
        if (state == QLatin1String("recording")) {
            if (!scene->focus_target() || scene->run_program_command({QStringLiteral("--start")}) != 0) {
                return QStringLiteral("--start failed");
            }
            return scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000)
                       ? QString()
                       : QStringLiteral("the recording did not start");
        }
        // Processing and retry: a spoken take, and the server stalls or fails.
        const bool stall = state == QLatin1String("processing");
        if (!scene->server.set_script({fake_answer_of_kind(stall ? QStringLiteral("never") : QStringLiteral("overloaded"))})) {
            return QStringLiteral("the fake server does not take the script");
        }
        if (!scene->record(QStringLiteral("One two three."))) return scene->last_error();
        if (stall) return scene->server.wait_for_requests(1, 30000) ? QString() : QStringLiteral("no request");
        return find_window(QStringLiteral("^Failed: .* \\(click to retry\\)$"), 30000, scene->sonavel->pid())
                   ? QString()
                   : QStringLiteral("no retry offered:\n") + diagnostics();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<DictationScene>(work.path(), TARGET_TITLE);
        const QString error = scene->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase() {
        if (scene) {
            scene->server.release_held();
            scene->stop();
        }
    }

    void cleanup() { scene->server.release_held(); }

    // Each command in each state: what the program did, seen in its own
    // diagnostic lines and on the screen; the command's status is 0 whenever
    // the program took it, whether or not the state let it act.
    void command_in_each_state_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("printed");  // by the running program, afterwards
        QTest::addColumn<bool>("pill_visible");

        QTest::newRow("idle, --toggle") << "idle" << "--toggle" << "DEBUG: Recording started" << true;
        QTest::newRow("idle, --start") << "idle" << "--start" << "DEBUG: Recording started" << true;
        QTest::newRow("idle, --stop") << "idle" << "--stop" << "DEBUG: Stop command ignored: not recording" << true;
        QTest::newRow("idle, --show-hide") << "idle" << "--show-hide" << "DEBUG: Command received: show-hide" << false;
        QTest::newRow("hidden, --show-hide") << "hidden" << "--show-hide" << "DEBUG: Command received: show-hide"
                                             << true;
        QTest::newRow("hidden, --toggle") << "hidden" << "--toggle" << "DEBUG: Recording started" << true;
        QTest::newRow("recording, --toggle") << "recording" << "--toggle" << "DEBUG: Recorded new audio file" << true;
        QTest::newRow("recording, --stop") << "recording" << "--stop" << "DEBUG: Recorded new audio file" << true;
        QTest::newRow("recording, --start") << "recording" << "--start"
                                            << "DEBUG: Start command ignored: already recording" << true;
        QTest::newRow("processing, --toggle") << "processing" << "--toggle"
                                              << "DEBUG: Dictation shortcut ignored while transcribing" << true;
        QTest::newRow("processing, --start") << "processing" << "--start"
                                             << "DEBUG: Start command ignored: transcribing" << true;
        QTest::newRow("processing, --stop") << "processing" << "--stop"
                                            << "DEBUG: Stop command ignored: not recording" << true;
        QTest::newRow("retry, --toggle") << "retry" << "--toggle" << "DEBUG: Retrying with audio file" << true;
        QTest::newRow("retry, --start") << "retry" << "--start" << "DEBUG: Retrying with audio file" << true;
        QTest::newRow("retry, --stop") << "retry" << "--stop" << "DEBUG: Stop command ignored: not recording" << true;
    }

    void command_in_each_state() {
        QFETCH(QString, state);
        QFETCH(QString, option);
        QFETCH(QString, printed);
        QFETCH(bool, pill_visible);
        const QString error = reach(state);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const int before = scene->sonavel->count_output(printed);
        const int recordings_started = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));

        QString said;
        QCOMPARE(scene->run_program_command({option}, &said), 0);
        QVERIFY2(scene->sonavel->wait_for_output(printed, 10000, before + 1), qPrintable(diagnostics()));
        QVERIFY(pill_visible ? pill_shown() : window_gone(PILL, 5000, scene->sonavel->pid()));
        // A command that was refused started nothing on the side.
        if (!printed.contains(QLatin1String("Recording started"))) {
            QTest::qWait(300);
            QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started")), recordings_started);
        }
        // The user's application kept the keyboard throughout.
        if (state != QLatin1String("idle") && state != QLatin1String("hidden")) {
            QCOMPARE(scene->focus.active(), scene->target_window.id);
        }
    }

    // --quit ends the program as its own close does, in every state of the
    // pill and without asking (a script cannot answer): its socket goes with
    // it, also when a transcription was still waiting on the network, and the
    // next command finds nobody.
    void quit_ends_the_program_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("open");  // a dialog opened on top of the state, or empty
        QTest::newRow("idle") << "idle" << "";
        QTest::newRow("hidden") << "hidden" << "";
        QTest::newRow("the settings open") << "idle" << "^Sonavel Settings$";
        QTest::newRow("recording") << "recording" << "";
        QTest::newRow("processing") << "processing" << "";
        QTest::newRow("the cancel question open") << "processing" << "^Processing$";
    }

    void quit_ends_the_program() {
        QFETCH(QString, state);
        QFETCH(QString, open);
        const QString error = reach(state);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo::exists(socket_path()));
        if (!open.isEmpty()) {
            // A person's click comes well after the double-click interval of the last one.
            QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
            QVERIFY(click_at(open.contains(QLatin1String("Settings")) ? scene->gear_centre() : scene->mic_centre()));
            QVERIFY2(find_window(open, 10000, scene->sonavel->pid()), qPrintable(diagnostics()));
        }
        QCOMPARE(scene->run_program_command({QStringLiteral("--quit")}), 0);
        QCOMPARE(scene->sonavel->wait_for_exit(15000).value_or(-1), 0);
        QVERIFY(scene->sonavel->output().contains(QStringLiteral("DEBUG: Application cleanup completed")));
        QVERIFY(!QFileInfo::exists(socket_path()));
        QString said;
        QCOMPARE(scene->run_program_command({QStringLiteral("--toggle")}, &said), 1);
        QCOMPARE(said.trimmed(), NOT_RUNNING);
    }

    // A key bound to --start on its press and --stop on its release, tapped:
    // two clients started 0 to 30 ms apart race to the program. However they
    // arrive, no take is left recording: after each tap a further --stop
    // finds nothing to stop.
    void a_quick_tap_leaves_no_recording() {
        QVERIFY(reach(QStringLiteral("idle")).isEmpty());
        QVERIFY(scene->focus_target());
        const QString started = QStringLiteral("DEBUG: Recording started");
        const QString dropped = QStringLiteral("DEBUG: Start command dropped");
        const QString ignored = QStringLiteral("DEBUG: Start command ignored");
        const QString nothing_to_stop = QStringLiteral("DEBUG: Stop command ignored: not recording");
        constexpr int TAPS = 50;
        int left_recording = 0;
        int stop_first = 0;
        for (int tap = 0; tap < TAPS; ++tap) {
            const int started_before = scene->sonavel->count_output(started);
            const int dropped_before = scene->sonavel->count_output(dropped);
            const int ignored_before = scene->sonavel->count_output(ignored);
            const int gap_ms = tap * 30 / (TAPS - 1);
            const auto press = scene->start_program_command({QStringLiteral("--start")});
            if (gap_ms > 0) QThread::msleep(gap_ms);
            const auto release = scene->start_program_command({QStringLiteral("--stop")});
            QVERIFY(QTest::qWaitFor(
                [&] { return press->state() == QProcess::NotRunning && release->state() == QProcess::NotRunning; },
                20000));
            QCOMPARE(press->exitCode(), 0);
            QCOMPARE(release->exitCode(), 0);
            // The press came to something: a take, or a start the stop had already ended.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return scene->sonavel->count_output(started) > started_before ||
                                    scene->sonavel->count_output(dropped) > dropped_before ||
                                    scene->sonavel->count_output(ignored) > ignored_before;
                         },
                         10000),
                     qPrintable(diagnostics()));
            if (scene->sonavel->count_output(dropped) > dropped_before) ++stop_first;
            QTest::qWait(300);
            const int nothing_before = scene->sonavel->count_output(nothing_to_stop);
            QCOMPARE(scene->run_program_command({QStringLiteral("--stop")}), 0);
            if (!scene->sonavel->wait_for_output(nothing_to_stop, 5000, nothing_before + 1)) ++left_recording;
        }
        qInfo("%d taps of --start and --stop 0-30 ms apart: %d left recording; %d stops arrived first", TAPS,
              left_recording, stop_first);
        QCOMPARE(left_recording, 0);
    }

    // One program per session: a second start brings the hidden pill back and
    // ends at once.
    void a_second_start_shows_the_pill() {
        QVERIFY(reach(QStringLiteral("hidden")).isEmpty());
        QString said;
        QCOMPARE(scene->run_program_command({}, &said), 0);
        QVERIFY2(said.contains(QStringLiteral("Sonavel is already running: its pill is shown")), qPrintable(said));
        QVERIFY(pill_shown());
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Command received: show\n")), 1);
    }

    // A crash leaves the socket behind; commands then say nothing runs, and
    // the next start takes over the place.
    void a_crash_does_not_stop_the_next_start() {
        QVERIFY(reach(QStringLiteral("idle")).isEmpty());
        scene->sonavel->kill();
        QVERIFY(QFileInfo::exists(socket_path()));
        QString said;
        QCOMPARE(scene->run_program_command({QStringLiteral("--toggle")}, &said), 1);
        QCOMPARE(said.trimmed(), NOT_RUNNING);

        QVERIFY(reach(QStringLiteral("idle")).isEmpty());
        QCOMPARE(scene->run_program_command({QStringLiteral("--show-hide")}), 0);
        QVERIFY(window_gone(PILL, 5000, scene->sonavel->pid()));
    }
};

QTEST_MAIN(TestEndToEndCommandLine)
#include "test_e2e_command_line.moc"
