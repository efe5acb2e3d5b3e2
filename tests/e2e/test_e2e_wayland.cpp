// Dictation on a real Wayland desktop: headless sway started by the test (see
// support/sway_session.h), a native Wayland text window (the text target on
// Qt's wayland platform) holding the keyboard, and the real sonavel binary as a
// user starts it there: its pill through XWayland, its keys and clipboard
// through the compositor. Keys and clicks reach sway as a person's do, through
// a virtual keyboard and pointer, so sway decides who gets them. Speech on the
// test session's virtual microphone, the key in the real Secret Service, the
// fake Gemini server as its own process.
#include "app/platform/credential_store.h"
#include "support/desktop_driver.h"
#include "support/environment.h"
#include "support/fake_server_process.h"
#include "support/sway_session.h"
#include "support/virtmic.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel Wayland target");
const QString PILL = QStringLiteral("^Sonavel$");
const QString KEY_SERVICE = QStringLiteral("Sonavel");
const QString KEY_ACCOUNT = QStringLiteral("api_key");

QString read_text(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QJsonObject text_answer(const QString &text) { return {{"kind", "text"}, {"text", text}}; }

}  // namespace

class TestEndToEndWayland : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    SwaySession sway;
    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    std::unique_ptr<EnvOverride> x_display;  // xdotool looks at XWayland
    XWindow pill;
    bool key_stored = false;

    QString home() const { return work.filePath(QStringLiteral("home")); }
    QString target_file() const { return work.filePath(QStringLiteral("target.txt")); }
    QString target_text() const { return read_text(target_file()); }
    QString focused() const { return sway.focused_window_title().value_or(QStringLiteral("(nobody)")); }

    QString diagnostics() {
        QStringList lines;
        for (const QString &line : sonavel->output().split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("DEBUG"))) lines << line;
        }
        return lines.mid(qMax(0, lines.size() - 12)).join(QLatin1Char('\n'));
    }

    QProcessEnvironment program_environment() const {
        QProcessEnvironment env = sway.session_environment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
        return env;
    }

    // Starts the program as a user does on this desktop, with `config` in its
    // config.json; what went wrong, or empty.
    QString start_program(const QJsonObject &config = {}) {
        if (sonavel) sonavel->terminate();
        const QString config_dir = QDir(home()).filePath(QStringLiteral(".sonavel"));
        QDir().mkpath(config_dir);
        QFile file(QDir(config_dir).filePath(QStringLiteral("config.json")));
        file.remove();
        if (!config.isEmpty() && (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0)) {
            return QStringLiteral("cannot write config.json");
        }
        file.close();
        if (!window_gone(PILL, 10000)) return QStringLiteral("the last pill did not go");
        sonavel = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{},
                                                   program_environment());
        if (!sonavel->start()) return QStringLiteral("sonavel did not start");
        const auto found = find_window(PILL, 15000, sonavel->pid());
        if (!found) return QStringLiteral("no pill appeared:\n") + diagnostics();
        pill = *found;
        return {};
    }

    int command(const QString &option) {
        QProcess process;
        process.setProcessEnvironment(program_environment());
        process.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), {option});
        if (!process.waitForFinished(15000)) return -1;
        return process.exitCode();
    }

    bool click(const QPoint &at) {
        return sway.input({QStringLiteral("click"), QString::number(at.x()), QString::number(at.y())});
    }
    QPoint mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }
    QPoint retry_cancel_centre() const { return pill.geometry.topLeft() + QPoint(160 - 12 - 13, 35); }

    // Types `letter` as the person in the text window goes on writing; true
    // when it landed there, so that window has the keyboard.
    bool target_has_the_keyboard(const QString &letter) {
        const QString before = target_text();
        return sway.input({QStringLiteral("type"), letter}) &&
               QTest::qWaitFor([&] { return target_text() == before + letter; }, 5000);
    }

    bool clear_target() {
        return sway.input({QStringLiteral("keys"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}) &&
               QTest::qWaitFor([&] { return target_text().isEmpty(); }, 5000);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        const QString error = sway.start(work.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        x_display = std::make_unique<EnvOverride>("DISPLAY", sway.x_display().toUtf8());
        QVERIFY(server.start(work.path()));
        const auto stored = system_credential_store()->write(KEY_SERVICE, KEY_ACCOUNT, QStringLiteral("wayland-test-key"));
        QCOMPARE(stored.status, CredentialStore::Status::Ok);
        key_stored = true;

        // A native Wayland program, the one the user writes in.
        QProcessEnvironment target_env = sway.session_environment();
        target_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                                  QStringList{TARGET_TITLE, target_file()}, target_env);
        QVERIFY(target->start());
        QTRY_VERIFY_WITH_TIMEOUT(focused() == TARGET_TITLE, 15000);
        QVERIFY2(target_has_the_keyboard(QStringLiteral("w")), qPrintable(sway.log()));

        const QString started = start_program();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void cleanupTestCase() {
        if (sonavel) sonavel->terminate();
        if (target) target->terminate();
        if (key_stored) system_credential_store()->remove(KEY_SERVICE, KEY_ACCOUNT);
        sway.stop();
    }

    // The pill through XWayland must leave the keyboard with the user's
    // application when it appears, is clicked, shows its bubble and hides:
    // the person goes on typing into the text window all along.
    void the_application_keeps_the_keyboard() {
        QVERIFY(clear_target());
        QVERIFY2(sonavel->output().contains(QStringLiteral("DEBUG: Paste on Wayland: virtual keyboard")),
                 qPrintable(diagnostics()));
        // It appeared: where no window manager places it, at the bottom middle.
        QCOMPARE(pill.geometry.size(), QSize(160, 70));
        QVERIFY2(qAbs(pill.geometry.x() + pill.geometry.width() / 2 - 640) <= 1, qPrintable(QString::number(pill.geometry.x())));
        QVERIFY(pill.geometry.bottom() < 800 && pill.geometry.bottom() > 600);
        QVERIFY(target_has_the_keyboard(QStringLiteral("a")));

        // Clicked: the microphone records, and its bubble shows.
        QVERIFY(click(mic_centre()));
        QVERIFY2(sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000), qPrintable(diagnostics()));
        QVERIFY(find_window(QStringLiteral("^Recording…$"), 5000, sonavel->pid()));
        QVERIFY(target_has_the_keyboard(QStringLiteral("b")));
        QCOMPARE(focused(), TARGET_TITLE);

        // Clicked again: nobody spoke, so the take is kept for "send anyway".
        QVERIFY(click(mic_centre()));
        QVERIFY2(find_window(QStringLiteral("^No speech detected"), 10000, sonavel->pid()), qPrintable(diagnostics()));
        QVERIFY(target_has_the_keyboard(QStringLiteral("c")));
        QVERIFY(click(retry_cancel_centre()));
        QVERIFY2(sonavel->wait_for_output(QStringLiteral("DEBUG: Cancel retry - removing audio file"), 10000),
                 qPrintable(diagnostics()));

        // Hidden and shown again from the command line.
        QCOMPARE(command(QStringLiteral("--show-hide")), 0);
        QVERIFY(window_gone(PILL, 5000, sonavel->pid()));
        QVERIFY(target_has_the_keyboard(QStringLiteral("d")));
        QCOMPARE(command(QStringLiteral("--show-hide")), 0);
        QVERIFY(find_window(PILL, 5000, sonavel->pid()));
        QVERIFY(target_has_the_keyboard(QStringLiteral("e")));
        QCOMPARE(target_text(), QStringLiteral("abcde"));
        QCOMPARE(focused(), TARGET_TITLE);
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
        QJsonObject config;
        if (auto_enter) config.insert(QStringLiteral("auto_enter_after_paste"), true);
        const QString started = start_program(config);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString transcript = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        QVERIFY(server.set_script(QJsonArray{text_answer(transcript)}));
        QVERIFY(server.clear_requests());
        QVERIFY(clear_target());

        QCOMPARE(command(start), 0);
        QVERIFY2(sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000), qPrintable(diagnostics()));
        QTest::qWait(300);
        QVERIFY(speak_into_virtmic(transcript, true) > 0);
        QTest::qWait(500);
        QCOMPARE(command(stop), 0);

        const QString expected = auto_enter ? transcript + QLatin1Char('\n') : transcript;
        QTRY_VERIFY2_WITH_TIMEOUT(target_text() == expected, qPrintable(target_text() + "\n" + diagnostics()), 30000);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(sway.wayland_clipboard(), transcript);
        QCOMPARE(focused(), TARGET_TITLE);
        // Nothing more follows, and the person's own keys still land.
        QTest::qWait(500);
        QCOMPARE(target_text(), expected);
        QVERIFY(target_has_the_keyboard(QStringLiteral("x")));
    }
};

QTEST_MAIN(TestEndToEndWayland)
#include "test_e2e_wayland.moc"
