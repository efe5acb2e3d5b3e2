// Delivery into foot on a real Wayland desktop (headless sway): the focused
// view's app_id comes through sway's IPC, picks the terminal's Ctrl+Shift+V,
// and the transcript and its Enter reach the shell foot runs.

#include "app/core/delivery.h"
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "app/platform/focused_application.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/wayland/wayland_session.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"
#include "support/sway_session.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <algorithm>

class TestTerminalPasteSway : public QObject {
    Q_OBJECT
    QTemporaryDir work;
    SwaySession sway;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        qputenv("HOME", work.path().toUtf8());
        const QString error = sway.start(work.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void foot_receives_transcript_and_enter() {
        // foot runs as the session's programs do; it writes where its user may.
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::WriteOther | QFile::ExeOther);
        const QString out = dir.filePath("line");
        QProcess foot;
        foot.setProcessEnvironment(sway.session_environment());
        foot.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        foot.start("foot", {"sh", "-c", R"(IFS= read -r line; printf %s "$line" > "$0")", out});
        QVERIFY(foot.waitForStarted(5000));

        // The test is now a program of that desktop.
        qputenv("WAYLAND_DISPLAY", sway.wayland_display().toUtf8());
        qputenv("SWAYSOCK", sway.ipc_socket().toUtf8());
        FocusedApplication focused;
        QTRY_VERIFY2_WITH_TIMEOUT((focused = focused_application()).names.contains("foot"),
                                  qPrintable(focused.names.join(',') + "\n" + sway.log()), 15000);
        QCOMPARE(focused.source, QString("sway"));
        QList<qint64> took;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(focused_application().names.contains("foot"));
            took << clock.nsecsElapsed() / 1000;
        }
        std::sort(took.begin(), took.end());
        qInfo("sway IPC look-up: median %lld us, slowest %lld us", took.at(10), took.last());

        QWidget pill;
        SettingsManager settings(std::make_shared<FakeCredentialStore>());
        settings.auto_enter_after_paste = true;
        HotkeyManager hotkeys;
        Delivery delivery(&pill, &settings, &hotkeys);
        delivery.keystroke_sender = wayland_keystroke_sender();
        // The Wayland clipboard is the one foot reads.
        delivery.clipboard_writer = set_wayland_clipboard;
        const QString text = QStringLiteral(R"(echo 'a b' "$HOME" ü)");
        CapturedStdout log;
        QVERIFY(delivery.copy_to_clipboard(text));
        delivery.schedule_paste();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out) && QFile(out).size() > 0, 15000);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), text);
        QVERIFY2(log.text().contains("paste with ctrl+shift+v"), qPrintable(log.text()));
        foot.kill();
        foot.waitForFinished(5000);
    }

    // Where the desktop does not say (no IPC socket named: GNOME, KDE), the
    // accessibility bus is asked, within a bound: the paste never waits long
    // on it, whoever answers.
    void without_ipc_the_accessibility_bus_is_asked_briefly() {
        qputenv("WAYLAND_DISPLAY", sway.wayland_display().toUtf8());
        qunsetenv("SWAYSOCK");
        qunsetenv("I3SOCK");
        qunsetenv("HYPRLAND_INSTANCE_SIGNATURE");
        QList<qint64> took;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer clock;
            clock.start();
            const FocusedApplication found = focused_application();
            took << clock.elapsed();
            QVERIFY2(found.source == "at-spi" || found.source == "unknown", qPrintable(found.source));
        }
        std::sort(took.begin(), took.end());
        qInfo("AT-SPI look-up: median %lld ms, slowest %lld ms", took.at(2), took.last());
        QVERIFY2(took.last() < 1000, qPrintable(QString::number(took.last())));
    }
};

QTEST_MAIN(TestTerminalPasteSway)
#include "test_terminal_paste_sway.moc"
