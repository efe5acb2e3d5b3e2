// Dictation on a real Wayland desktop (support/wayland_scene.h): headless sway
// started by the test, a native Wayland text window holding the keyboard, and
// the real sonavel binary as a user starts it there, its pill through XWayland,
// its keys and clipboard through the compositor.
#include "support/desktop_driver.h"
#include "support/virtmic.h"
#include "support/wayland_scene.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"

namespace {

const QString PILL = QStringLiteral("^Sonavel$");

QJsonObject text_answer(const QString &text) { return {{"kind", "text"}, {"text", text}}; }

}  // namespace

class TestEndToEndWayland : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<WaylandScene> scene;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<WaylandScene>(work.path());
        const QString error = scene->start(QStringLiteral("Sonavel Wayland target"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString started = scene->start_program();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void cleanupTestCase() { scene.reset(); }

    // The pill through XWayland must leave the keyboard with the user's
    // application when it appears, is clicked, shows its bubble and hides:
    // the person goes on typing into the text window all along.
    void the_application_keeps_the_keyboard() {
        WaylandScene &s = *scene;
        QVERIFY(s.clear_target());
        QVERIFY2(s.sonavel->wait_for_output(QStringLiteral("DEBUG: Paste on Wayland: virtual keyboard"), 10000),
                 qPrintable(s.diagnostics()));
        // It appeared: where no window manager places it, at the bottom middle.
        const QRect pill = s.pill.geometry;
        QCOMPARE(pill.size(), QSize(160, 70));
        QVERIFY2(qAbs(pill.x() + pill.width() / 2 - 640) <= 1, qPrintable(QString::number(pill.x())));
        QVERIFY(pill.bottom() < 800 && pill.bottom() > 600);
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("a")));

        // Clicked: the microphone records, and its bubble shows.
        QVERIFY(s.click(s.mic_centre()));
        QVERIFY2(s.sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000), qPrintable(s.diagnostics()));
        QVERIFY(find_window(QStringLiteral("^Recording…$"), 5000, s.sonavel->pid()));
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("b")));
        QCOMPARE(s.focused(), s.target_title);

        // Clicked again: nobody spoke, so the take is kept for "send anyway".
        QVERIFY(s.click(s.mic_centre()));
        QVERIFY2(find_window(QStringLiteral("^No speech detected"), 10000, s.sonavel->pid()), qPrintable(s.diagnostics()));
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("c")));
        QVERIFY(s.click(s.retry_cancel_centre()));
        QVERIFY2(s.sonavel->wait_for_output(QStringLiteral("DEBUG: Cancel retry - removing audio file"), 10000),
                 qPrintable(s.diagnostics()));

        // Hidden and shown again from the command line.
        QCOMPARE(s.command(QStringLiteral("--show-hide")), 0);
        QVERIFY(window_gone(PILL, 5000, s.sonavel->pid()));
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("d")));
        QCOMPARE(s.command(QStringLiteral("--show-hide")), 0);
        QVERIFY(find_window(PILL, 5000, s.sonavel->pid()));
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("e")));
        QCOMPARE(s.target_text(), QStringLiteral("abcde"));
        QCOMPARE(s.focused(), s.target_title);
    }

    // How the pill's X11 form was chosen, measured again: an ordinary window
    // and a tool window take the keyboard from the text window when they
    // appear through XWayland (whatever their input hint says); the pill's
    // form, override-redirect and typed as a tool, leaves it there.
    void window_forms_through_xwayland_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("keeps_the_keyboard");
        QTest::newRow("ordinary") << "ordinary" << false;
        QTest::newRow("tool") << "tool" << false;
        QTest::newRow("the pill's") << "pill" << true;
    }

    void window_forms_through_xwayland() {
        QFETCH(QString, form);
        QFETCH(bool, keeps_the_keyboard);
        WaylandScene &s = *scene;
        QVERIFY(s.clear_target());
        const QString title = QStringLiteral("Window form ") + form;
        QProcessEnvironment env = s.sway.session_environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        ProgramProcess window(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/x11_window_form"), {form, title}, env);
        QVERIFY(window.start());
        QVERIFY(find_window(QStringLiteral("^") + title + QStringLiteral("$"), 10000));
        if (keeps_the_keyboard) {
            QVERIFY(s.target_has_the_keyboard(QStringLiteral("k")));
            QCOMPARE(s.focused(), s.target_title);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(s.focused(), title, 5000);
            QVERIFY(s.sway.input({QStringLiteral("type"), QStringLiteral("k")}));
            QTest::qWait(300);
            QCOMPARE(s.target_text(), QString());
        }
        window.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(s.focused(), s.target_title, 5000);
    }

    void dictation_lands_in_the_native_application_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("stop");
        QTest::addColumn<bool>("auto_enter");
        QTest::newRow("--toggle twice") << "--toggle" << "--toggle" << false;
        QTest::newRow("--start, then --stop") << "--start" << "--stop" << false;
        QTest::newRow("--toggle twice, Enter after the paste") << "--toggle" << "--toggle" << true;
    }

    // `sonavel --toggle`, speech, `sonavel --toggle`: the transcript lands in
    // the native window, which kept the keyboard; the Wayland clipboard holds
    // it; with auto-Enter an Enter follows.
    void dictation_lands_in_the_native_application() {
        QFETCH(QString, start);
        QFETCH(QString, stop);
        QFETCH(bool, auto_enter);
        WaylandScene &s = *scene;
        QJsonObject config;
        if (auto_enter) config.insert(QStringLiteral("auto_enter_after_paste"), true);
        const QString started = s.start_program(config);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString transcript = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QVERIFY(s.server.set_script(QJsonArray{text_answer(transcript)}));
        QVERIFY(s.server.clear_requests());
        QVERIFY(s.clear_target());

        const QString error = s.dictate(start, transcript, stop);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString expected = auto_enter ? transcript + QLatin1Char('\n') : transcript;
        QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == expected, qPrintable(s.target_text() + "\n" + s.diagnostics()), 30000);
        QCOMPARE(s.server.requests().size(), 1);
        QCOMPARE(s.sway.wayland_clipboard(), transcript);
        QCOMPARE(s.focused(), s.target_title);
        // Nothing more follows, and the person's own keys still land.
        QTest::qWait(500);
        QCOMPARE(s.target_text(), expected);
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("x")));
    }
};

QTEST_MAIN(TestEndToEndWayland)
#include "test_e2e_wayland.moc"
