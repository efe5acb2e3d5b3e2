// The desktop's portals as the program meets them on GNOME or KDE: a fake
// RemoteDesktop and GlobalShortcuts portal (build/tools/fake_portal) on a
// private session bus of this test's own (support/private_session_bus.h),
// where the machine's real portal is never started, speaking the documented
// interfaces and answering
// as a person would in the desktop's consent dialog, with the real program on
// the Wayland desktop of support/wayland_scene.h. The fake records every call,
// and the tests read the record.
#include "support/fake_portal_process.h"
#include "support/private_session_bus.h"
#include "support/virtmic.h"
#include "support/wayland_scene.h"

#include <QApplication>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"

#include <sys/stat.h>
#include "test_paths.h"

namespace {

const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString CLIPBOARD_ONLY = QStringLiteral("^Copied: press Ctrl\\+V to paste$");
const QString TRANSCRIPT = QStringLiteral("Hello from the portal.");
// evdev codes of the keys in the session's layout (us): Control_L, v, Return.
constexpr int CTRL = 29, V = 47, ENTER = 28;

QJsonObject text_answer(const QString &text) { return {{"kind", "text"}, {"text", text}}; }

}  // namespace

class TestEndToEndPortals : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<WaylandScene> scene;
    FakePortalProcess portal{work.filePath(QStringLiteral("portal-calls.jsonl"))};

    QString home_file(const QString &name) const { return work.filePath(QStringLiteral("home/.sonavel/") + name); }

    // Starts the fake portal with `arguments`, from an empty record.
    bool start_portal(const QStringList &arguments) { return portal.start(arguments); }
    QList<QJsonObject> calls(const QString &interface) const { return portal.calls(interface); }
    QStringList methods(const QString &interface) const { return portal.methods(interface); }
    // The keys the desktop was asked to press, as "code:state".
    QStringList keys_sent() const {
        QStringList keys;
        for (const QJsonObject &call : calls(REMOTE_DESKTOP)) {
            if (call.value("method").toString() != QLatin1String("NotifyKeyboardKeycode")) continue;
            const QJsonArray args = call.value("args").toArray();
            keys << QStringLiteral("%1:%2").arg(args.at(2).toInt()).arg(args.at(3).toInt());
        }
        return keys;
    }
    QJsonObject select_devices_options(int which) const {
        QList<QJsonObject> selects;
        for (const QJsonObject &call : calls(REMOTE_DESKTOP)) {
            if (call.value("method").toString() == QLatin1String("SelectDevices")) selects << call;
        }
        return which < selects.size() ? selects.at(which).value("args").toArray().at(1).toObject() : QJsonObject();
    }

    static QStringList chord(bool enter) {
        QStringList keys{QStringLiteral("%1:1").arg(CTRL), QStringLiteral("%1:1").arg(V), QStringLiteral("%1:0").arg(V),
                         QStringLiteral("%1:0").arg(CTRL)};
        if (enter) keys << QStringLiteral("%1:1").arg(ENTER) << QStringLiteral("%1:0").arg(ENTER);
        return keys;
    }

    // One dictation from the command line, until its paste (or its notice).
    QString dictation() {
        if (!scene->server.set_script(QJsonArray{text_answer(TRANSCRIPT)})) return QStringLiteral("no script");
        return scene->dictate_until_delivered(QStringLiteral("--toggle"), TRANSCRIPT, QStringLiteral("--toggle"));
    }

    static bool press(const QString &trigger, bool down) { return FakePortalProcess::press(trigger, down); }
    static bool end_sessions() { return FakePortalProcess::end_sessions(); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<WaylandScene>(work.path());
        const QString error = scene->start(QStringLiteral("Sonavel portal target"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase() {
        portal.stop();
        scene.reset();
    }

    void paste_through_the_remote_desktop_portal_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("auto_enter");
        QTest::newRow("version 1") << 1 << false;
        QTest::newRow("version 1, Enter after the paste") << 1 << true;
        QTest::newRow("version 2") << 2 << false;
    }

    // The session is made at the first paste, not at start-up (the desktop's
    // consent dialog would come out of nowhere); the keys arrive as evdev codes
    // in order, with the modifier held around the V; the session serves the
    // next paste without asking again.
    void paste_through_the_remote_desktop_portal() {
        QFETCH(int, version);
        QFETCH(bool, auto_enter);
        QFile::remove(remote_desktop_token_path_in_home());
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QString::number(version)}));
        QJsonObject config;
        if (auto_enter) config.insert(QStringLiteral("auto_enter_after_paste"), true);
        const QString started = scene->start_program(config);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Paste on Wayland: RemoteDesktop portal, version %1").arg(version), 5000),
                 qPrintable(scene->diagnostics()));
        QCOMPARE(methods(REMOTE_DESKTOP), QStringList());

        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(auto_enter), 5000);
        QCOMPARE(methods(REMOTE_DESKTOP).mid(0, 3),
                 (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices"), QStringLiteral("Start")}));
        const QJsonObject devices = select_devices_options(0);
        QCOMPARE(devices.value("types").toInt(), 1);  // the keyboard
        QCOMPARE(devices.contains("persist_mode"), version >= 2);
        QVERIFY(!devices.contains("restore_token"));
        // The Wayland clipboard holds the text the desktop's Ctrl+V pastes.
        QCOMPARE(scene->sway.wayland_clipboard(), TRANSCRIPT);

        error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(auto_enter) + chord(auto_enter), 5000);
        QCOMPARE(methods(REMOTE_DESKTOP).count(QStringLiteral("CreateSession")), 1);
    }

    // With version 2 the consent is asked once: the restore token is kept in a
    // file of ours that only the user can read, never in config.json, and the
    // next run of the program hands it back.
    void version_2_keeps_the_consent() {
        QFile::remove(remote_desktop_token_path_in_home());
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QStringLiteral("2")}));
        QVERIFY(scene->start_program().isEmpty());
        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false), 5000);
        QFile token(remote_desktop_token_path_in_home());
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("restore-token-1"));
        QCOMPARE(token.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);  // nobody else may read it
        QFile config(home_file(QStringLiteral("config.json")));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(!config.readAll().contains("restore-token"));

        QVERIFY(scene->start_program().isEmpty());
        error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false) + chord(false), 5000);
        QCOMPARE(select_devices_options(1).value("restore_token").toString(), QStringLiteral("restore-token-1"));
        QCOMPARE(select_devices_options(1).value("persist_mode").toInt(), 2);
        token.close();
        QVERIFY(token.open(QIODevice::ReadOnly));
        QCOMPARE(token.readAll(), QByteArray("restore-token-2"));  // each token serves once
    }

    // A session the desktop ended (the user revoked it) is made again at the
    // next paste, which then goes through.
    void a_session_the_desktop_ended_is_made_again() {
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QStringLiteral("1")}));
        QVERIFY(scene->start_program().isEmpty());
        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false), 5000);
        QVERIFY(end_sessions());

        error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false) + chord(false), 5000);
        QCOMPARE(methods(REMOTE_DESKTOP).count(QStringLiteral("CreateSession")), 2);
    }

    // A person who says no is not asked again in this run: the text waits on
    // the clipboard, and the bubble says how to paste it.
    void a_refusal_leaves_the_text_on_the_clipboard() {
        QFile::remove(remote_desktop_token_path_in_home());
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QStringLiteral("2"), QStringLiteral("--refuse")}));
        QVERIFY(scene->start_program().isEmpty());
        QVERIFY(scene->clear_target());
        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(find_window(CLIPBOARD_ONLY, 5000, scene->sonavel->pid()), qPrintable(scene->diagnostics()));
        QCOMPARE(methods(REMOTE_DESKTOP),
                 (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices"), QStringLiteral("Start")}));
        QCOMPARE(keys_sent(), QStringList());
        QCOMPARE(scene->sway.wayland_clipboard(), TRANSCRIPT);
        QVERIFY(!QFileInfo::exists(remote_desktop_token_path_in_home()));

        QVERIFY(window_gone(CLIPBOARD_ONLY, 10000, scene->sonavel->pid()));
        error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(find_window(CLIPBOARD_ONLY, 5000, scene->sonavel->pid()), qPrintable(scene->diagnostics()));
        QCOMPARE(methods(REMOTE_DESKTOP).count(QStringLiteral("CreateSession")), 1);
        QCOMPARE(keys_sent(), QStringList());
        // Nothing was typed for the user; the target kept the keyboard.
        QCOMPARE(scene->target_text(), QString());
        QCOMPARE(scene->focused(), scene->target_title);
    }

    // Where the GlobalShortcuts portal is offered, both shortcuts are bound
    // through it with the user's keys as the preferred triggers; its Activated
    // and Deactivated start and stop a hold-to-talk take, which is pasted (by
    // the compositor's virtual keyboard: this desktop has no RemoteDesktop).
    void global_shortcuts_hold_to_talk() {
        QVERIFY(start_portal({QStringLiteral("--global-shortcuts")}));
        QVERIFY(scene->start_program({{"dictation_shortcut", "Ctrl+Alt+D"}, {"dictation_hold", true}}).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(methods(GLOBAL_SHORTCUTS).count(QStringLiteral("BindShortcuts")), 2, 10000);
        QStringList triggers;
        for (const QJsonObject &call : calls(GLOBAL_SHORTCUTS)) {
            if (call.value("method").toString() != QLatin1String("BindShortcuts")) continue;
            for (const QJsonValue shortcut : call.value("args").toArray().at(1).toArray()) {
                triggers << shortcut.toObject().value("properties").toObject().value("preferred_trigger").toString();
            }
        }
        triggers.sort();
        QCOMPARE(triggers, (QStringList{QStringLiteral("ALT+x"), QStringLiteral("CTRL+ALT+d")}));

        QVERIFY(scene->server.set_script(QJsonArray{text_answer(TRANSCRIPT)}));
        QVERIFY(scene->clear_target());
        QVERIFY(press(QStringLiteral("CTRL+ALT+d"), true));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000),
                 qPrintable(scene->diagnostics()));
        QTest::qWait(300);
        QVERIFY(speak_into_virtmic(TRANSCRIPT, true) > 0);
        QTest::qWait(500);
        QVERIFY(press(QStringLiteral("CTRL+ALT+d"), false));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recorded new audio file"), 10000),
                 qPrintable(scene->diagnostics()));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == TRANSCRIPT, qPrintable(scene->diagnostics()), 30000);
        QCOMPARE(scene->focused(), scene->target_title);

        // The show/hide shortcut, through the portal too.
        QVERIFY(press(QStringLiteral("ALT+x"), true));
        QVERIFY(press(QStringLiteral("ALT+x"), false));
        QVERIFY(window_gone(QStringLiteral("^Sonavel$"), 5000, scene->sonavel->pid()));
    }

    // A busy, failing or unattended portal is not the user's "no": that paste
    // leaves the text on the clipboard and says so, and the next one asks the
    // desktop again and goes through.
    void a_failing_portal_is_asked_again_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("Start answered 2") << "2";
        QTest::newRow("Start answered with a D-Bus error") << "error";
    }

    void a_failing_portal_is_asked_again() {
        QFETCH(QString, failure);
        QFile::remove(remote_desktop_token_path_in_home());
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QStringLiteral("2"), QStringLiteral("--fail-start-once"), failure}));
        QVERIFY(scene->start_program().isEmpty());
        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(find_window(CLIPBOARD_ONLY, 5000, scene->sonavel->pid()), qPrintable(scene->diagnostics()));
        QCOMPARE(keys_sent(), QStringList());
        QCOMPARE(scene->sway.wayland_clipboard(), TRANSCRIPT);

        error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false), 5000);
        QCOMPARE(methods(REMOTE_DESKTOP).count(QStringLiteral("CreateSession")), 2);
    }

    // What stands at the token's name is only trusted when it is a regular
    // file of ours: a link is neither read (its target would go to the
    // desktop as our token) nor written through, and a FIFO does not hold up
    // the paste. The new token replaces whatever stood there, privately.
    void the_token_file_is_ours_alone_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a link to a file") << "link";
        QTest::newRow("a FIFO") << "fifo";
    }

    void the_token_file_is_ours_alone() {
        QFETCH(QString, kind);
        const QString token_path = remote_desktop_token_path_in_home();
        const QString elsewhere = work.filePath(QStringLiteral("elsewhere"));
        QFile::remove(token_path);
        QFile::remove(elsewhere);
        QVERIFY(QDir().mkpath(QFileInfo(token_path).path()));
        if (kind == QLatin1String("link")) {
            QFile target(elsewhere);
            QVERIFY(target.open(QIODevice::WriteOnly));
            target.write("someone-elses-secret");
            target.close();
            QVERIFY(QFile::link(elsewhere, token_path));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(token_path).constData(), 0600), 0);
        }
        QVERIFY(start_portal({QStringLiteral("--remote-desktop"), QStringLiteral("2")}));
        QVERIFY(scene->start_program().isEmpty());
        QString error = dictation();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(keys_sent(), chord(false), 5000);
        QVERIFY(!select_devices_options(0).contains("restore_token"));

        const QFileInfo token(token_path);
        QVERIFY(token.isFile() && !token.isSymLink());
        QCOMPARE(token.permissions() & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
        QFile kept(token_path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("restore-token-1"));
        if (kind == QLatin1String("link")) {
            QFile target(elsewhere);
            QVERIFY(target.open(QIODevice::ReadOnly));
            QCOMPARE(target.readAll(), QByteArray("someone-elses-secret"));
        }
    }

    // A GlobalShortcuts portal that fails the session, or leaves the binding
    // unanswered (the desktop's dialog waits for a person), holds up neither
    // the pill nor the program: the pill appears, the user's application
    // keeps the keyboard (no box of ours takes it), and the command line
    // dictates meanwhile. A refusal is told in the bubble.
    void a_failing_shortcut_portal_holds_up_nothing_data() {
        QTest::addColumn<QStringList>("portal");
        QTest::addColumn<bool>("told");
        QTest::newRow("the session refused (answer 2)")
            << QStringList{QStringLiteral("--global-shortcuts"), QStringLiteral("--fail-shortcut-session"), QStringLiteral("2")} << true;
        QTest::newRow("the binding never answered")
            << QStringList{QStringLiteral("--global-shortcuts"), QStringLiteral("--never-bind")} << false;
    }

    void a_failing_shortcut_portal_holds_up_nothing() {
        QFETCH(QStringList, portal);
        QFETCH(bool, told);
        QVERIFY(start_portal(portal));
        QVERIFY(scene->clear_target());
        QElapsedTimer started;
        started.start();
        const QString error = scene->start_program({{"dictation_shortcut", "Ctrl+Alt+D"}});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Well within the portal's waits (10 s for a session, 120 s for a binding).
        QVERIFY2(started.elapsed() < 8000, qPrintable(QString::number(started.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(methods(GLOBAL_SHORTCUTS).contains(told ? QStringLiteral("CreateSession")
                                                                          : QStringLiteral("BindShortcuts")),
                                 10000);
        if (told) {
            QVERIFY2(find_window(QStringLiteral("^The desktop did not bind Sonavel's shortcuts"), 5000,
                                 scene->sonavel->pid()),
                     qPrintable(scene->diagnostics()));
        }
        QVERIFY(!find_window(QStringLiteral("^Shortcut Error$"), 500, scene->sonavel->pid()));
        QVERIFY(scene->target_has_the_keyboard(QStringLiteral("k")));
        QCOMPARE(scene->focused(), scene->target_title);

        QVERIFY(scene->server.set_script(QJsonArray{text_answer(TRANSCRIPT)}));
        QVERIFY(scene->clear_target());
        const QString dictated = scene->dictate(QStringLiteral("--toggle"), TRANSCRIPT, QStringLiteral("--toggle"));
        QVERIFY2(dictated.isEmpty(), qPrintable(dictated));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == TRANSCRIPT, qPrintable(scene->diagnostics()), 30000);
    }

    // The desktop ends the shortcuts' sessions (the user revoked them in its
    // settings) while the dictation key is held: the take ends as at a
    // release and is pasted, the loss is told, the keys do nothing more, and
    // the next start asks for the shortcuts again.
    void an_ended_shortcut_session_ends_a_held_take() {
        QVERIFY(start_portal({QStringLiteral("--global-shortcuts")}));
        QVERIFY(scene->start_program({{"dictation_shortcut", "Ctrl+Alt+D"}, {"dictation_hold", true}}).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(methods(GLOBAL_SHORTCUTS).count(QStringLiteral("BindShortcuts")), 2, 10000);
        QVERIFY(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: GlobalShortcuts portal bound ctrl+alt+d"), 10000));

        QVERIFY(scene->server.set_script(QJsonArray{text_answer(TRANSCRIPT)}));
        QVERIFY(scene->clear_target());
        QVERIFY(press(QStringLiteral("CTRL+ALT+d"), true));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000),
                 qPrintable(scene->diagnostics()));
        QTest::qWait(300);
        QVERIFY(speak_into_virtmic(TRANSCRIPT, true) > 0);
        QTest::qWait(500);
        QVERIFY(end_sessions());
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recorded new audio file"), 10000),
                 qPrintable(scene->diagnostics()));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == TRANSCRIPT, qPrintable(scene->diagnostics()), 30000);
        QVERIFY2(find_window(QStringLiteral("^The desktop ended Sonavel's shortcuts"), 10000, scene->sonavel->pid()),
                 qPrintable(scene->diagnostics()));
        QCOMPARE(scene->focused(), scene->target_title);

        // The key is no longer ours: a press starts nothing.
        const int recordings = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
        QVERIFY(press(QStringLiteral("CTRL+ALT+d"), true));
        QTest::qWait(500);
        QCOMPARE(scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started")), recordings);

        QVERIFY(scene->start_program({{"dictation_shortcut", "Ctrl+Alt+D"}}).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(methods(GLOBAL_SHORTCUTS).count(QStringLiteral("BindShortcuts")), 4, 10000);
    }

private:
    QString remote_desktop_token_path_in_home() const { return home_file(QStringLiteral("remote-desktop-token")); }
};

int main(int argc, char **argv) {
    // The bus's only services: the fake portal the tests start, and the
    // Secret Service that holds the API key, activated on the first call.
    PrivateSessionBus bus;
    if (!bus.start_as_session_bus()) return 1;
    QApplication app(argc, argv);
    TestEndToEndPortals test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_e2e_portals.moc"
