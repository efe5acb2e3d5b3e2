// The Wayland cores against a real compositor: headless sway started by the
// test (support/sway_session.h), with wl-paste and wl-copy as the other
// programs on its clipboard.
#include "app/platform/wayland/core/data_control_core.h"
#include "app/platform/wayland/core/keymap_core.h"
#include "app/platform/wayland/core/virtual_keyboard_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "app/platform/wayland/portal_global_shortcuts.h"
#include "app/platform/keystroke_sender.h"
#include "support/desktop_driver.h"
#include "support/sway_session.h"
#include "support/typed_transcript.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "test_paths.h"

namespace {

// Runs a clipboard tool while our connection's events are served, as the
// program's event loop serves them.
struct ToolRun {
    int status = -1;
    QByteArray out;
};
ToolRun run_serving(WaylandConnection &connection, const SwaySession &sway, const QString &program,
                    const QStringList &arguments, const QByteArray &input = {}) {
    QSocketNotifier notifier(connection.fd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { connection.dispatch_incoming(); });
    QProcess process;
    process.setProcessEnvironment(sway.session_environment());
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(5000)) return run;
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    if (!QTest::qWaitFor(
            [&] {
                run.out += process.readAllStandardOutput();
                return process.state() == QProcess::NotRunning;
            },
            15000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.out += process.readAllStandardOutput();
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

}  // namespace

class TestWaylandCores : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    SwaySession sway;
    std::unique_ptr<WaylandConnection> connection;

    ToolRun paste() { return run_serving(*connection, sway, QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")}); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        const QString error = sway.start(work.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        connection = std::make_unique<WaylandConnection>(sway.wayland_display().toStdString());
        QVERIFY(connection->seat());
        QVERIFY(connection->virtual_keyboard_version() >= 1);
        QVERIFY(connection->data_control_version() >= 1);
    }

    void cleanupTestCase() {
        connection.reset();
        sway.stop();
    }

    void a_missing_compositor_is_reported() {
        try {
            WaylandConnection nowhere(work.filePath(QStringLiteral("no-such-socket")).toStdString());
            QFAIL("connected to nothing");
        } catch (const WaylandError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("cannot connect to the Wayland compositor")),
                     e.what());
        }
    }

    void the_clipboard_holds_the_text_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("a sentence") << QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QTest::newRow("lines and JSON") << QStringLiteral("{\n  \"instruction\": \"Line one.\\nLine two.\"\n}\n");
        QTest::newRow("beyond ASCII") << QStringLiteral("Grüße, 東京, \U0001F600 done");
        // More than a pipe holds at once: the reader gets it in pieces.
        QTest::newRow("larger than a pipe") << QString(200000, QLatin1Char('x')) + QStringLiteral("end");
    }

    // Set from a program that never has the keyboard focus, as the pill.
    void the_clipboard_holds_the_text() {
        QFETCH(QString, text);
        WaylandClipboard clipboard(*connection);
        clipboard.set_text(text.toStdString());
        const ToolRun run = paste();
        QCOMPARE(run.status, 0);
        QCOMPARE(QString::fromUtf8(run.out), text);
    }

    // Another program copies: ours is let go, and the next text of ours is
    // taken again; nothing breaks on the way.
    void another_program_takes_the_clipboard_over() {
        WaylandClipboard clipboard(*connection);
        clipboard.set_text("ours");
        QCOMPARE(paste().out, QByteArray("ours"));
        QCOMPARE(run_serving(*connection, sway, QStringLiteral("wl-copy"), {}, "theirs").status, 0);
        QTRY_COMPARE_WITH_TIMEOUT(paste().out, QByteArray("theirs"), 5000);
        clipboard.set_text("ours again");
        QCOMPARE(paste().out, QByteArray("ours again"));
    }

    void keys_of_the_layout_data() {
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<int>("evdev");  // -1: no key gives it
        // The session's layout is the XKB default, us.
        QTest::newRow("v") << uint(XKB_KEY_v) << 47;
        QTest::newRow("Return") << uint(XKB_KEY_Return) << 28;
        QTest::newRow("Control_L") << uint(XKB_KEY_Control_L) << 29;
        QTest::newRow("a Cyrillic letter") << uint(XKB_KEY_Cyrillic_a) << -1;
    }

    void keys_of_the_layout() {
        QFETCH(uint, keysym);
        QFETCH(int, evdev);
        const XkbKeymap keymap(*connection);
        try {
            QCOMPARE(int(keymap.key_code(keysym)), evdev);
        } catch (const WaylandError &e) {
            QVERIFY2(evdev == -1, e.what());
            QVERIFY(QString::fromUtf8(e.what()).startsWith(QStringLiteral("no key gives ")));
        }
    }

    // The keymap a virtual keyboard hands to the seat is the whole layout,
    // and the seat takes it: a new keymap read afterwards is the same text.
    void the_virtual_keyboard_gives_the_seat_the_whole_keymap() {
        QVERIFY(!connection->seat_has_keyboard());
        const XkbKeymap defaults(*connection);
        QCOMPARE(QString::fromStdString(defaults.origin()), QStringLiteral("the XKB defaults"));
        const std::string given = defaults.text();
        WaylandVirtualKeyboard keyboard(*connection);
        QVERIFY(connection->seat_has_keyboard());
        const XkbKeymap seat(*connection);
        QCOMPARE(QString::fromStdString(seat.origin()), QStringLiteral("the seat's keyboard"));
        QCOMPARE(seat.text(), given);
        QCOMPARE(int(seat.key_code(XKB_KEY_v)), 47);
    }

    // Typed through the virtual keyboard into a native Wayland text window
    // (the text target on Qt's wayland platform): every character lands,
    // whatever the user's layout holds, and the layout is the seat's again
    // afterwards, so the paste keys still work.
    void typed_text_lands_in_a_wayland_window_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("shifted and plain keys") << QStringLiteral("Hello, World! {a:1} ~_|<>?");
        QTest::newRow("accents, sharp s, euro") << QStringLiteral("caf\u00e9 \u00c9t\u00e9 Stra\u00dfe 5\u20ac");
        QTest::newRow("emoji and CJK") << QStringLiteral("mic \U0001F3A4 \u6771\u4eac \u4f60\u597d \U0001F600");
        QTest::newRow("tabs and line breaks") << QStringLiteral("a\tb\nc\r\nd");
        QString many;  // more different characters than one keymap has keys
        for (char16_t c = 0x4e00; c < 0x4e00 + 300; ++c) many += QChar(c);
        QTest::newRow("three hundred different characters") << many + QStringLiteral(" end");
        QTest::newRow("a transcript of 2000 characters") << typing_transcript(2000);
    }

    void typed_text_lands_in_a_wayland_window() {
        QFETCH(QString, text);
        const QString title = QStringLiteral("Wayland typing target");
        const QString file = work.filePath(QStringLiteral("typed.txt"));
        QFile::remove(file);
        QProcessEnvironment env = sway.session_environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        ProgramProcess target(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"), {title, file}, env);
        QVERIFY(target.start());
        QVERIFY2(QTest::qWaitFor([&] { return sway.focused_window_title() == title; }, 15000), qPrintable(sway.log()));
        const auto typed = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        const std::string user_keymap = XkbKeymap(*connection).text();

        WaylandVirtualKeyboard keyboard(*connection);
        QElapsedTimer timer;
        timer.start();
        keyboard.type(characters_to_type(text), false);
        const qint64 sent_ms = timer.elapsed();
        QString expected = text;
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        const QString difference = first_difference(wait_for_text(typed, expected.size()), expected);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        const auto characters = characters_to_type(text).size();
        qInfo("%zu characters typed in %lld ms (%.0f characters per second)", characters, sent_ms,
              characters * 1000.0 / std::max<qint64>(sent_ms, 1));

        // The seat has the user's layout again: the paste keys are found and work.
        QCOMPARE(XkbKeymap(*connection).text(), user_keymap);
        keyboard.send({keyboard.key_code(XKB_KEY_Control_L), keyboard.key_code(XKB_KEY_a)});
        keyboard.send({keyboard.key_code(XKB_KEY_BackSpace)});
        QTRY_COMPARE(typed(), QString());
    }

    void portal_triggers_data() {
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<uint>("modifiers");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("Ctrl+Alt+D") << uint(XKB_KEY_d) << uint(HOTKEY_CTRL | HOTKEY_ALT) << "CTRL+ALT+d";
        QTest::newRow("Alt+X") << uint(XKB_KEY_x) << uint(HOTKEY_ALT) << "ALT+x";
        QTest::newRow("Meta+Space") << uint(XKB_KEY_space) << uint(HOTKEY_META) << "LOGO+space";
        QTest::newRow("Shift+Ctrl+F12") << uint(XKB_KEY_F12) << uint(HOTKEY_SHIFT | HOTKEY_CTRL) << "CTRL+SHIFT+F12";
        QTest::newRow("F9 alone") << uint(XKB_KEY_F9) << 0u << "F9";
    }

    // The user's keys as the portal's preferred trigger.
    void portal_triggers() {
        QFETCH(uint, keysym);
        QFETCH(uint, modifiers);
        QFETCH(QString, trigger);
        QCOMPARE(portal_trigger(HotkeyStep{keysym, modifiers}), trigger);
    }
};

QTEST_MAIN(TestWaylandCores)
#include "test_wayland_cores.moc"
