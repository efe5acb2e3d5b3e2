// Delivery into real terminal emulators on X11: each runs a shell that reads
// one line and writes it to a file, so the transcript and its Enter must both
// arrive, pasted the way that terminal pastes (Ctrl+V would send a literal ^V
// to the shell instead).

#include "app/core/delivery.h"
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "app/platform/focused_application.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <algorithm>

namespace {

QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A terminal running `sh` that writes the first line it reads to `out`.
class Terminal {
public:
    Terminal(const QString &program, QStringList arguments, const QString &out) {
        arguments << "sh" << "-c" << R"(IFS= read -r line; printf %s "$line" > "$0")" << out;
        _process.setProgram(program);
        _process.setArguments(arguments);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
    }
    ~Terminal() {
        _process.kill();
        _process.waitForFinished(5000);
    }
    bool started() { return _process.waitForStarted(5000); }

private:
    QProcess _process;
};

}  // namespace

class TestTerminalPasteX11 : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void transcript_and_enter_reach_the_shell_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");  // those before the command to run
        QTest::addColumn<QString>("name");            // one of its WM_CLASS names
        QTest::addColumn<QString>("method");
        QTest::newRow("xterm") << "xterm" << QStringList{"-e"} << "XTerm" << "shift+insert";
        QTest::newRow("urxvt") << "urxvt" << QStringList{"-e"} << "URxvt" << "shift+insert";
        QTest::newRow("xfce4-terminal") << "xfce4-terminal" << QStringList{"--disable-server", "-x"}
                                        << "xfce4-terminal" << "ctrl+shift+v";
        QTest::newRow("st") << "stterm" << QStringList{"-e"} << "st-256color" << "ctrl+shift+v";
    }
    void transcript_and_enter_reach_the_shell() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, name);
        QFETCH(QString, method);
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            QFAIL(qPrintable(program + " is missing: run scripts/setup.sh --tests"));
        }
        QTemporaryDir dir;
        const QString out = dir.filePath("line");
        Terminal terminal(program, arguments, out);
        QVERIFY(terminal.started());

        // The window manager gives the new terminal the focus; the look-up must say so.
        FocusedApplication focused;
        QTRY_VERIFY_WITH_TIMEOUT((focused = focused_application()).names.contains(name), 15000);
        QCOMPARE(focused.source, QString("x11"));
        // It runs at every delivery: it must stay cheap.
        QList<qint64> took;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(focused_application().names.contains(name));
            took << clock.nsecsElapsed() / 1000;
        }
        std::sort(took.begin(), took.end());
        qInfo("X11 look-up of %s: median %lld us, slowest %lld us", qPrintable(program), took.at(10), took.last());

        QWidget pill;  // never shown: it is not the active window, so the Enter follows
        SettingsManager settings(std::make_shared<FakeCredentialStore>());
        settings.auto_enter_after_paste = true;
        HotkeyManager hotkeys;
        Delivery delivery(&pill, &settings, &hotkeys);
        // Quotes, a dollar and a backslash: the shell must see them as text.
        const QString text = QStringLiteral(R"(echo 'it''s' "$HOME" \n ü)");
        CapturedStdout log;
        QVERIFY(delivery.copy_to_clipboard(text));
        delivery.schedule_paste();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out) && !read_file(out).isEmpty(), 15000);
        QSignalSpy finished(&delivery, &Delivery::finished);
        QVERIFY(finished.wait(5000) || !delivery.busy());
        const QString said = log.text();
        QCOMPARE(QString::fromUtf8(read_file(out)), text);
        QVERIFY2(said.contains("paste with " + method), qPrintable(said));
    }
};

QTEST_MAIN(TestTerminalPasteX11)
#include "test_terminal_paste_x11.moc"
