// "Add to GNOME's keyboard shortcuts" on GNOME 43, which has no
// GlobalShortcuts portal: the real gnome-shell, headless
// (support/gnome_shell_scene.h), with gsd-media-keys, dconf and the desktop
// portal with GNOME's backend; the real sonavel binary started there; its
// settings button pressed through AT-SPI as a screen reader user would. The
// dictation key, pressed on the compositor's keyboard, then runs
// `sonavel --toggle` through GNOME's own custom shortcut; after the remove
// button it no longer does.
#include "atspi/atspi_reader.h"

#include "app/platform/credential_store.h"
#include "support/fake_server_process.h"
#include "support/gnome_shell_scene.h"
#include "support/private_session_bus.h"
#include "support/virtmic.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"

#include <cstdio>

namespace {

const QString PILL = QStringLiteral("Sonavel");
const QString SETTINGS = QStringLiteral("Sonavel Settings");
const QString ADD = QStringLiteral("Add to GNOME's keyboard shortcuts");
const QString REMOVE = QStringLiteral("Remove from GNOME's keyboard shortcuts");
const QString TARGET_TITLE = QStringLiteral("Sonavel GNOME target");
const QString STARTED = QStringLiteral("DEBUG: Recording started");
const QString KEY_SERVICE = QStringLiteral("Sonavel");
const QString KEY_ACCOUNT = QStringLiteral("api_key");
// The dictation shortcut the user set: Ctrl+Alt+Y, which GNOME leaves free.
const QString DICTATION_KEYS = QStringLiteral("ctrl+alt+y");
const std::vector<unsigned> DICTATION_PRESS = {0xffe3 /* Control_L */, 0xffe9 /* Alt_L */, 'y'};
const QString OUR_DICTATION_PATH =
    QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/sonavel-dictation/");

}  // namespace

class TestEndToEndGnomeShortcuts : public QObject, public AtspiReader {
    Q_OBJECT

    QTemporaryDir work;
    PrivateSessionBus *bus = nullptr;
    std::unique_ptr<GnomeShellScene> scene;
    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    bool key_stored = false;

    QString target_text() const {
        QFile file(work.filePath(QStringLiteral("target.txt")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Types `letter` as the person goes on writing; true when it landed in
    // the text window, which so has the keyboard.
    bool target_has_the_keyboard(const QString &letter) {
        const QString before = target_text();
        return scene->type(letter) && QTest::qWaitFor([&] { return target_text() == before + letter; }, 5000);
    }

    QString diagnostics() const { return sonavel ? sonavel->debug_lines() : QString(); }

    // Opens the settings from the pill, presses `button` there and waits for
    // `then` in its place, and closes the settings with Cancel: the desktop's
    // shortcuts change at the press, not at Apply.
    void press_in_settings(const QString &button, const QString &then) {
        QVERIFY(press(PILL, QStringLiteral("Settings")));
        QVERIFY2(wait_for_window(SETTINGS, true), qPrintable(diagnostics()));
        const auto found = wait_for_control(SETTINGS, button);
        QVERIFY2(found, qPrintable(names_of(controls(SETTINGS)).join(QStringLiteral(" | "))));
        // Beside it, the dialog says what this way cannot do.
        QVERIFY(found->description.contains(QLatin1String("Holding to talk is not available")));
        QVERIFY(press(*found));
        QVERIFY2(wait_for_control(SETTINGS, then), qPrintable(diagnostics()));
        QVERIFY(press(SETTINGS, QStringLiteral("Cancel")));
        QVERIFY(wait_for_window(SETTINGS, false));
    }

    // Answers the consent dialog of xdg-desktop-portal-gnome as the person
    // would: "Allow remote interaction" ticked, then Share.
    void allow_remote_interaction() {
        const uint pid = QDBusConnection::sessionBus()
                             .interface()
                             ->servicePid(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"))
                             .value();
        QVERIFY2(pid, "GNOME's portal backend is not running");
        const AccessiblePtr portal = find_application(pid, 20000);
        QVERIFY2(portal, "GNOME's portal backend is not on the accessibility bus");
        std::optional<Control> allow, share;
        QTRY_VERIFY_WITH_TIMEOUT((allow = gtk_control(portal, ATSPI_ROLE_CHECK_BOX, QStringLiteral("Allow remote interaction"))) &&
                                     (share = gtk_control(portal, ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("Share"))),
                                 20000);
        QVERIFY(do_action(*allow, QStringLiteral("toggle")) || do_action(*allow, QStringLiteral("click")));
        // GTK makes Share clickable a moment after the tick.
        QTRY_VERIFY_WITH_TIMEOUT(do_action(*share, QStringLiteral("click")), 5000);
    }

    // GTK 4 marks only its windows "showing", so its controls are looked for
    // in the whole tree; a button's name carries its mnemonic form first
    // ("_Share Share").
    static std::optional<Control> gtk_control(const AccessiblePtr &object, AtspiRole role, const QString &name) {
        const int count = atspi_accessible_get_child_count(object.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            const AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(object.get(), i, nullptr));
            if (!child) continue;
            const Control control = read(child, QString());
            if (control.role == role && (control.name == name || control.name.endsWith(QLatin1Char(' ') + name)))
                return control;
            if (auto found = gtk_control(child, role, name)) return found;
        }
        return std::nullopt;
    }

public:
    explicit TestEndToEndGnomeShortcuts(PrivateSessionBus &private_bus) : bus(&private_bus) {}

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<GnomeShellScene>(work.path());
        const QString error = scene->start(*bus);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(start_atspi(), "no accessibility bus");
        QVERIFY(server.start(work.path()));
        const auto stored = system_credential_store()->write(KEY_SERVICE, KEY_ACCOUNT, QStringLiteral("gnome-test-key"));
        QVERIFY2(stored.status == CredentialStore::Status::Ok, qPrintable(stored.error));
        key_stored = true;

        QProcessEnvironment target_env = scene->session_environment();
        target_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                                  QStringList{TARGET_TITLE, work.filePath(QStringLiteral("target.txt"))},
                                                  target_env);
        QVERIFY(target->start());
        QVERIFY2(QTest::qWaitFor([this] { return target_has_the_keyboard(QStringLiteral("w")); }, 20000),
                 qPrintable(QStringLiteral("the text window never got the keys:\n") + target->output() + scene->log()));

        const QString config_dir = QDir(scene->home()).filePath(QStringLiteral(".sonavel"));
        QVERIFY(QDir().mkpath(config_dir));
        QFile config(QDir(config_dir).filePath(QStringLiteral("config.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QJsonDocument(QJsonObject{{"shortcut", "alt+shift+x"}, {"dictation_shortcut", DICTATION_KEYS}})
                         .toJson());
        config.close();
        QProcessEnvironment env = scene->session_environment();
        env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        sonavel = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{}, env);
        QVERIFY(sonavel->start());
        app = find_application(sonavel->pid(), 30000);
        QVERIFY2(app, qPrintable(QStringLiteral("the program never joined the accessibility bus\n") + diagnostics()));
        QVERIFY2(wait_for_control(PILL, QStringLiteral("Record"), 15000), qPrintable(diagnostics()));
    }

    void cleanupTestCase() {
        app.reset();
        if (sonavel) sonavel->terminate();
        if (target) target->terminate();
        if (key_stored) system_credential_store()->remove(KEY_SERVICE, KEY_ACCOUNT);
        if (scene) scene->stop();
    }

    // The button sets GNOME up; the key, pressed on the compositor, runs
    // `sonavel --toggle` twice: a dictation, whose transcript is pasted into
    // the person's text window once they allow it in GNOME's dialog.
    void the_key_added_in_settings_dictates() {
        press_in_settings(ADD, REMOVE);
        QVERIFY2(scene->gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.settings-daemon.plugins.media-keys"),
                                   QStringLiteral("custom-keybindings")})
                     .contains(OUR_DICTATION_PATH),
                 qPrintable(diagnostics()));
        QVERIFY(target_has_the_keyboard(QStringLiteral("a")));

        const QString transcript = QStringLiteral("Dictated through a GNOME shortcut.");
        QVERIFY(server.set_script(QJsonArray{QJsonObject{{"kind", "text"}, {"text", transcript}}}));
        QVERIFY(server.clear_requests());
        const int before = sonavel->count_output(STARTED);
        QVERIFY(scene->press(DICTATION_PRESS));
        QVERIFY2(sonavel->wait_for_output(STARTED, 20000, before + 1),
                 qPrintable(diagnostics() + QLatin1Char('\n') + scene->log()));
        QTest::qWait(300);  // a breath before speaking
        try {
            speak_into_virtmic(transcript, true);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QTest::qWait(500);
        QVERIFY(scene->press(DICTATION_PRESS));
        QVERIFY2(server.wait_for_requests(1, 30000), qPrintable(diagnostics()));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->clipboard() == transcript, qPrintable(scene->clipboard() + "\n" + diagnostics()),
                                  30000);
        QCOMPARE(server.requests().size(), 1);
        // The first paste asks the person through GNOME's portal dialog.
        allow_remote_interaction();
        QTRY_VERIFY2_WITH_TIMEOUT(target_text() == QStringLiteral("wa") + transcript,
                                  qPrintable(target_text() + QLatin1Char('\n') + diagnostics()), 30000);
        QVERIFY(target_has_the_keyboard(QStringLiteral(" ")));
    }

    // The same button, now "Remove", takes the entry out: the key reaches the
    // text window again as a plain key, and no recording starts.
    void removing_lets_the_key_go() {
        press_in_settings(REMOVE, ADD);
        QVERIFY(!scene->gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.settings-daemon.plugins.media-keys"),
                                    QStringLiteral("custom-keybindings")})
                     .contains(OUR_DICTATION_PATH));
        QVERIFY(target_has_the_keyboard(QStringLiteral("b")));
        const int before = sonavel->count_output(STARTED);
        QVERIFY(scene->press(DICTATION_PRESS));
        // gsd-media-keys would have started the command by the time a key
        // typed after it has landed, and the program would have said so well
        // within a second more.
        QVERIFY(target_has_the_keyboard(QStringLiteral("c")));
        QTest::qWait(1500);
        QCOMPARE(sonavel->count_output(STARTED), before);
    }
};

int main(int argc, char **argv) {
    // The scene's bus: its services are the desktop's, registered by the scene.
    PrivateSessionBus bus;
    if (!bus.start_as_session_bus(PrivateSessionBus::Secrets::None)) return 1;
    // libatspi would take the accessibility bus named on the test session's X
    // server; the scene's is found through the private bus instead.
    qunsetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestEndToEndGnomeShortcuts test(bus);
    return QTest::qExec(&test, argc, argv);
}

#include "test_e2e_gnome_shortcuts.moc"
