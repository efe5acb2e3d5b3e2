// The GlobalShortcuts portal hook against the portal's two ways of taking
// shortcuts, as the fake portal (build/tools/fake_portal) plays them on a
// private session bus of this test's own: KDE Plasma 5.27's, which takes them
// only with the session and whose BindShortcuts merely opens System Settings,
// and the newer portals', which ignore them there and bind them through
// BindShortcuts (perhaps with a dialog), or know them from an earlier run.
// No compositor is needed: the fake plays the person's keys too.
#include "app/platform/global_hotkey.h"
#include "app/platform/wayland/portal_global_shortcuts.h"
#include "support/captured_stdout.h"
#include "support/private_session_bus.h"
#include "support/fake_portal_process.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"

#include <cstdio>

namespace {

const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// What the hook told: presses, releases and losses, in order.
struct Told {
    QStringList events;
    void note(const QString &event) { events << event; }
};

}  // namespace

class TestPortalGlobalShortcuts : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    FakePortalProcess fake{work.filePath(QStringLiteral("portal-calls.jsonl"))};

    bool start_portal(const QStringList &arguments) { return fake.start(arguments); }
    QList<QJsonObject> calls() const { return fake.calls(GLOBAL_SHORTCUTS); }
    QStringList methods() const { return fake.methods(GLOBAL_SHORTCUTS); }
    static bool key(const QString &trigger, bool down) { return FakePortalProcess::press(trigger, down); }

    static std::unique_ptr<GlobalHotkeyHook> hook_telling(Told &told, HotkeyHandle &handle) {
        auto hook = portal_global_shortcuts_hook();
        hook->set_loss_listener([&told](HotkeyHandle, const QString &reason, bool ended) {
            told.note(QStringLiteral("%1: %2").arg(ended ? QStringLiteral("ended") : QStringLiteral("lost"), reason));
        });
        handle = hook->add_hotkey(QStringLiteral("ctrl+alt+d"), [&told] { told.note(QStringLiteral("press")); },
                                  [&told] { told.note(QStringLiteral("release")); });
        return hook;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(work.isValid()); }
    void cleanup() { fake.stop(); }

    void a_shortcut_is_bound_as_the_portal_takes_it_data() {
        QTest::addColumn<QStringList>("portal");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QStringList>("last_run_calls");
        QTest::newRow("KDE 5.27: with the session alone, its settings never opened")
            << QStringList{QStringLiteral("--kde-5-27")} << 1 << QStringList{QStringLiteral("CreateSession")};
        QTest::newRow("a newer portal: listed, then bound")
            << QStringList() << 1
            << QStringList{QStringLiteral("CreateSession"), QStringLiteral("ListShortcuts"), QStringLiteral("BindShortcuts")};
        QTest::newRow("a newer portal that kept it from the last run: not bound again")
            << QStringList{QStringLiteral("--remember-shortcuts")} << 2
            << QStringList{QStringLiteral("CreateSession"), QStringLiteral("ListShortcuts")};
    }

    // The shortcut goes with the session, described and with the user's keys
    // as the preferred trigger; what the portal answers decides whether it is
    // listed or bound after that. Once bound, the key's press and release
    // both arrive (hold to talk), and nothing is reported lost.
    void a_shortcut_is_bound_as_the_portal_takes_it() {
        QFETCH(QStringList, portal);
        QFETCH(int, runs);
        QFETCH(QStringList, last_run_calls);
        QVERIFY(start_portal(QStringList{QStringLiteral("--global-shortcuts")} + portal));
        Told told;
        HotkeyHandle handle = 0;
        std::unique_ptr<GlobalHotkeyHook> hook;
        for (int run = 0; run < runs; ++run) {
            Q_UNUSED(run);
            // The program ends and starts again: its sessions go with it.
            hook.reset();
            fake.clear_record();
            CapturedStdout output;
            hook = hook_telling(told, handle);
            QTRY_VERIFY2_WITH_TIMEOUT(output.peek().contains(QLatin1String("GlobalShortcuts portal bound ctrl+alt+d as Ctrl+Alt+D")),
                                      qPrintable(output.peek()), 10000);
            output.finish();
        }
        QCOMPARE(methods(), last_run_calls);
        const QJsonObject options = calls().first().value("args").toArray().at(0).toObject();
        const QJsonArray offered = options.value("shortcuts").toArray();
        QCOMPARE(offered.size(), 1);
        const QJsonObject properties = offered.at(0).toObject().value("properties").toObject();
        QCOMPARE(properties.value("preferred_trigger").toString(), QStringLiteral("CTRL+ALT+d"));
        QVERIFY(!properties.value("description").toString().isEmpty());

        QVERIFY(key(QStringLiteral("CTRL+ALT+d"), true));
        QTRY_COMPARE_WITH_TIMEOUT(told.events, QStringList{QStringLiteral("press")}, 5000);
        QVERIFY(key(QStringLiteral("CTRL+ALT+d"), false));
        QTRY_COMPARE_WITH_TIMEOUT(told.events, (QStringList{QStringLiteral("press"), QStringLiteral("release")}), 5000);

        // Removed: the session goes, and the key means nothing to us any more.
        hook->remove_hotkey(handle);
        QVERIFY(key(QStringLiteral("CTRL+ALT+d"), true));
        QTest::qWait(200);
        QCOMPARE(told.events, (QStringList{QStringLiteral("press"), QStringLiteral("release")}));
    }

    void a_held_key_is_one_press_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("told");
        // KDE's key repeat: Activated again and again while the keys are down.
        QTest::newRow("repeated while held")
            << QStringList{"down", "down", "down", "up"} << QStringList{"press", "release"};
        QTest::newRow("pressed twice")
            << QStringList{"down", "up", "down", "up"} << QStringList{"press", "release", "press", "release"};
        QTest::newRow("a release with no press before it") << QStringList{"up", "down", "up"}
                                                           << QStringList{"press", "release"};
    }

    // Hold to talk needs one press and one release per hold, whatever the
    // desktop sends while the keys stay down.
    void a_held_key_is_one_press() {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, told);
        QVERIFY(start_portal({QStringLiteral("--global-shortcuts"), QStringLiteral("--kde-5-27")}));
        Told events;
        HotkeyHandle handle = 0;
        CapturedStdout output;
        const auto hook = hook_telling(events, handle);
        QTRY_VERIFY_WITH_TIMEOUT(output.peek().contains(QLatin1String("GlobalShortcuts portal bound")), 10000);
        output.finish();
        for (const QString &k : keys) QVERIFY(key(QStringLiteral("CTRL+ALT+d"), k == QLatin1String("down")));
        // The portal's signals come in order: once the last is told, all are.
        QTRY_VERIFY_WITH_TIMEOUT(!events.events.isEmpty() && events.events.last() == told.last(), 5000);
        QTest::qWait(200);
        QCOMPARE(events.events, told);
    }

    void a_portal_that_binds_nothing_is_told_data() {
        QTest::addColumn<QStringList>("portal");
        QTest::addColumn<QStringList>("expected_calls");
        QTest::addColumn<QString>("reason");
        // Another desktop's backend (KDE's, installed beside GNOME or sway)
        // answers the session with a failure.
        QTest::newRow("KDE 5.27, the session refused (answer 2)")
            << QStringList{QStringLiteral("--kde-5-27"), QStringLiteral("--fail-shortcut-session"), QStringLiteral("2")}
            << QStringList{QStringLiteral("CreateSession")} << QStringLiteral("gave no shortcut session (answer 2)");
        QTest::newRow("a newer portal, the session refused (answer 1)")
            << QStringList{QStringLiteral("--fail-shortcut-session"), QStringLiteral("1")}
            << QStringList{QStringLiteral("CreateSession")} << QStringLiteral("gave no shortcut session (answer 1)");
    }

    // A portal that fails is no portal to the user: the loss is told once,
    // as not an ending, and only once.
    void a_portal_that_binds_nothing_is_told() {
        QFETCH(QStringList, portal);
        QFETCH(QStringList, expected_calls);
        QFETCH(QString, reason);
        QVERIFY(start_portal(QStringList{QStringLiteral("--global-shortcuts")} + portal));
        Told told;
        HotkeyHandle handle = 0;
        const auto hook = hook_telling(told, handle);
        QTRY_COMPARE_WITH_TIMEOUT(told.events.size(), 1, 10000);
        QVERIFY2(told.events.first().startsWith(QLatin1String("lost: ")) && told.events.first().contains(reason),
                 qPrintable(told.events.first()));
        QTest::qWait(200);
        QCOMPARE(told.events.size(), 1);
        QCOMPARE(methods(), expected_calls);
    }
};

int main(int argc, char **argv) {
    // The bus's only service is the fake portal each test starts.
    PrivateSessionBus bus;
    if (!bus.start_as_session_bus(PrivateSessionBus::Secrets::None)) return 1;
    QCoreApplication app(argc, argv);
    TestPortalGlobalShortcuts test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_portal_global_shortcuts.moc"
