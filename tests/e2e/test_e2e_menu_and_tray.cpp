// The program's menu and its tray icon as a person meets them: the real sonavel
// binary in the test session under openbox, a text window of another process
// holding the focus, a real system tray (trayer, docking icons by XEmbed), and
// the program read through the accessibility bus as a screen reader reads it.
// Menus are opened with the mouse's right button and their entries chosen by
// clicks and by the keyboard.
#include "atspi/atspi_reader.h"

#include "support/dictation_scene.h"
#include "support/tray_host.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel menu target");
const QString PILL = QStringLiteral("Sonavel");
const QString MENU = QStringLiteral("Sonavel menu");
const QString RECENT = QStringLiteral("Recent transcripts");

}  // namespace

class TestEndToEndMenuAndTray : public QObject, public AtspiReader {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;
    TrayHost tray;
    std::unique_ptr<FocusWatch> focus_watch;

    QString diagnostics() { return scene->diagnostics(12); }

    // Joins the program on the accessibility bus once it has started.
    bool join_program() {
        focus_watch->pid = scene->sonavel->pid();
        app = find_application(scene->sonavel->pid(), 20000);
        return app && wait_for_control(PILL, QStringLiteral("Record"), 15000);
    }

    // The program's window docked in the tray, and where it is.
    std::optional<XWindow> tray_icon(int timeout_ms = 10000) {
        const QString docked = tray.docked_window_of(scene->sonavel->pid(), timeout_ms);
        if (docked.isEmpty()) return std::nullopt;
        const auto geometry = window_geometry(docked);
        if (!geometry) return std::nullopt;
        return XWindow{docked, *geometry};
    }

    // What the icon's tool tip says to a screen reader when the pointer
    // rests on the icon: the tool tip is a window of the program.
    QString tray_tool_tip() {
        const auto icon = tray_icon();
        if (!icon) return QStringLiteral("<no icon>");
        const QPoint centre = icon->geometry.center();
        QString said;
        // A small move over the icon wakes the tool tip; the pointer then rests.
        for (int attempt = 0; attempt < 3 && said.isEmpty(); ++attempt) {
            xdotool({QStringLiteral("mousemove"), QString::number(centre.x() - 3), QString::number(centre.y())});
            xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y())});
            QTest::qWaitFor(
                [&] {
                    for (const Control &window : windows()) {
                        if (window.role == ATSPI_ROLE_TOOL_TIP) said = window.name;
                    }
                    return !said.isEmpty();
                },
                5000);
        }
        // Away from the icon, so the tool tip goes.
        const QPoint away = scene->target_window.geometry.center();
        xdotool({QStringLiteral("mousemove"), QString::number(away.x()), QString::number(away.y())});
        return said;
    }

    // Opens a menu with a right click at `where` and moves into it with the
    // keyboard, as a person who then uses the keys does; gives the menu.
    AccessiblePtr open_menu_on(const QPoint &where, const QString &menu = MENU) {
        focus_watch->clear();
        if (!xdotool({QStringLiteral("mousemove"), QString::number(where.x()), QString::number(where.y()),
                      QStringLiteral("click"), QStringLiteral("3")})) {
            return nullptr;
        }
        return enter_menu(menu);
    }
    // Presses Down until an entry of the open menu `menu` is the active one;
    // gives that menu.
    AccessiblePtr enter_menu(const QString &menu) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTest::qWait(200);
            if (!xdotool({QStringLiteral("key"), QStringLiteral("Down")})) return nullptr;
            if (const auto entry = focus_watch->wait_for(menu, QString(), 2000)) {
                return adopt(atspi_accessible_get_parent(entry->object.get(), nullptr));
            }
        }
        return nullptr;
    }
    AccessiblePtr open_pill_menu() { return open_menu_on(scene->pill.geometry.topLeft() + QPoint(80, 5)); }
    AccessiblePtr open_tray_menu() {
        const auto icon = tray_icon();
        return icon ? open_menu_on(icon->geometry.center()) : nullptr;
    }

    // The menu's entries as a screen reader lists them, "!" before a disabled one.
    static QStringList entries_of(const AccessiblePtr &menu) {
        QStringList entries;
        if (!menu) return entries;
        for (const Control &control : children_of(menu, QString())) {
            if (control.role == ATSPI_ROLE_MENU_ITEM || control.role == ATSPI_ROLE_MENU) {
                entries << (control.enabled ? QString() : QStringLiteral("!")) + control.name;
            }
        }
        return entries;
    }

    // Clicks the entry named `name` of the open `menu`, as a person does.
    static bool click_entry(const AccessiblePtr &menu, const QString &name) {
        if (!menu) return false;
        for (const Control &control : children_of(menu, QString())) {
            if (control.name == name) return click_at(control.extents().center());
        }
        qWarning("no entry %s among %s", qPrintable(name), qPrintable(entries_of(menu).join(", ")));
        return false;
    }

    // Whether the menu has closed, waiting for it.
    static bool menu_closed(const AccessiblePtr &menu) {
        return QTest::qWaitFor([&] { return children_of(menu, QString()).empty(); }, 5000);
    }

    // Presses Down in the open menu `menu` until the entry `name` is the
    // active one, as a keyboard user does.
    bool key_to_entry(const QString &menu, const QString &name) {
        for (int i = 0; i < 10; ++i) {
            if (focus_watch->wait_for(menu, name, 1000)) return true;
            if (!xdotool({QStringLiteral("key"), QStringLiteral("Down")})) return false;
        }
        return false;
    }

    // Whether the pill is on the screen, waiting up to `timeout_ms` for it to be as `shown` says.
    bool pill_shown(bool shown, int timeout_ms = 5000) {
        return QTest::qWaitFor(
            [&] {
                return find_window(QStringLiteral("^Sonavel$"), 0, scene->sonavel->pid(), QSize(160, 70)).has_value() ==
                       shown;
            },
            timeout_ms);
    }

    QString active_windows_since(size_t mark, bool skip_nobody = false) {
        return scene->active_windows_since(mark, skip_nobody);
    }

    static bool dbus_name_owned(const QString &name) {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        QVERIFY2(start_atspi(), "no accessibility bus; run the test in scripts/headless-session.sh");
        // Listening before the program starts: it asks which events are wanted when it joins the bus.
        focus_watch = std::make_unique<FocusWatch>();
        QVERIFY2(tray.start(), "trayer did not take the system tray");
        scene = std::make_unique<DictationScene>(work.path(), TARGET_TITLE);
        scene->program_environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        // Qt says which kind of tray it uses.
        scene->program_environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.tray.debug=true"));
        const QString started = scene->start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY2(join_program(), "the program never joined the accessibility bus");
    }

    void cleanupTestCase() {
        app.reset();
        focus_watch.reset();
        if (scene) scene->stop();
        tray.stop();
    }

    // Qt 6 on X11 gives its icon to a StatusNotifierItem host on D-Bus when
    // one is registered, and docks an XEmbed window in the tray otherwise. The
    // session has no such host: the icon is a window of the program that the
    // tray took inside its own, and its tool tip names the state.
    void icon_docks_in_the_tray() {
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: System tray found; the icon is in it"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY(!dbus_name_owned(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QVERIFY2(scene->sonavel->output().contains(QLatin1String("D-Bus tray available: false")),
                 qPrintable(scene->sonavel->output().right(2000)));
        const auto icon = tray_icon();
        QVERIFY2(icon, "no window of the program lies inside the tray");
        qInfo("docked window %s at %d,%d %dx%d", qPrintable(icon->id), icon->geometry.x(), icon->geometry.y(),
              icon->geometry.width(), icon->geometry.height());
        QVERIFY(icon->geometry.width() >= 16 && icon->geometry.height() >= 16);
        QCOMPARE(tray_tool_tip(), QStringLiteral("Sonavel: idle"));
    }

    // The tray's menu is the pill's: named, with its entries, reached by the
    // keyboard, and "Settings…" opens the settings, which take the focus and
    // give it back to the text window.
    void tray_menu_has_the_entries_and_opens_the_settings() {
        QVERIFY(scene->focus_target());
        const size_t mark = scene->focus.mark();
        const AccessiblePtr menu = open_tray_menu();
        QVERIFY2(menu, qPrintable(diagnostics()));
        QCOMPARE(take_string(atspi_accessible_get_name(menu.get(), nullptr)), MENU);
        const QStringList expected{"Start dictation", "!No transcripts yet", "Settings…", "Help", "Hide", "Quit"};
        QCOMPARE(entries_of(menu), expected);

        QVERIFY(key_to_entry(MENU, QStringLiteral("Settings…")));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        QVERIFY(menu_closed(menu));
        const QString settings = QStringLiteral("Sonavel Settings");
        QVERIFY2(wait_for_window(settings, true), qPrintable(diagnostics()));
        const auto dialog = find_window(QStringLiteral("^Sonavel Settings$"), 10000, scene->sonavel->pid());
        QVERIFY(dialog);
        QVERIFY2(scene->focus.wait_for(dialog->id, 5000), qPrintable(active_windows_since(mark)));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(wait_for_window(settings, false));
        QVERIFY2(scene->focus.wait_for(scene->target_window.id, 5000), qPrintable(active_windows_since(mark)));
        QCOMPARE(active_windows_since(mark, true),
                 QStringLiteral("the text window, window %1, the text window").arg(dialog->id));
    }

    // A click on the icon hides the pill and the next shows it again; the
    // menu then offers "Show". The focus stays in the text window throughout.
    void tray_click_hides_and_shows_the_pill() {
        QVERIFY(scene->focus_target());
        const size_t mark = scene->focus.mark();
        const auto icon = tray_icon();
        QVERIFY(icon);
        QVERIFY(click_at(icon->geometry.center()));
        QVERIFY(pill_shown(false));
        const AccessiblePtr menu = open_tray_menu();
        QVERIFY(menu);
        QVERIFY2(entries_of(menu).contains(QStringLiteral("Show")), qPrintable(entries_of(menu).join(", ")));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(menu_closed(menu));
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QVERIFY(click_at(icon->geometry.center()));
        QVERIFY(pill_shown(true));
        QVERIFY(wait_for_control(PILL, QStringLiteral("Record")));
        QCOMPARE(active_windows_since(mark), QStringLiteral("the text window"));
    }

    // "Start dictation" in the pill's menu, clicked as a person does, and
    // "Stop dictation" in the next: the transcript lands in the text window,
    // which kept the focus all along, and the tray icon shows the state.
    void dictation_from_the_pill_menu_lands_in_the_focused_application() {
        const QString transcript = QStringLiteral("Started from the menu.");
        QVERIFY(scene->server.set_script({fake_text_answer(transcript)}));
        QVERIFY(scene->server.clear_requests());
        QVERIFY(scene->clear_target());
        const size_t mark = scene->focus.mark();
        const int started = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));

        AccessiblePtr menu = open_pill_menu();
        QVERIFY2(menu, qPrintable(diagnostics()));
        QVERIFY(click_entry(menu, QStringLiteral("Start dictation")));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000, started + 1),
                 qPrintable(diagnostics()));
        try {
            speak_into_virtmic(QStringLiteral("Started from the menu."), true);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QCOMPARE(tray_tool_tip(), QStringLiteral("Sonavel: recording"));
        menu = open_pill_menu();
        QVERIFY(menu);
        QVERIFY(entries_of(menu).contains(QStringLiteral("Stop dictation")));
        QVERIFY(click_entry(menu, QStringLiteral("Stop dictation")));
        QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == transcript, qPrintable(diagnostics()), 30000);
        QCOMPARE(read_clipboard(), transcript);
        QVERIFY(window_gone(QStringLiteral("^Copied to clipboard!$"), 5000, scene->sonavel->pid()));
        QCOMPARE(tray_tool_tip(), QStringLiteral("Sonavel: idle"));
        QCOMPARE(active_windows_since(mark), QStringLiteral("the text window"));
    }

    // Three dictations: the menu lists them newest first, each as its time and
    // the start of its text, an emoji at the cut left out whole; choosing the
    // oldest puts its whole text on the clipboard and pastes nothing.
    void recent_transcripts_newest_first_and_the_oldest_copied() {
        const QString cut_here = QString(58, QLatin1Char('a'));
        const QStringList texts{
            QStringLiteral("The first one.\nIt has two lines & an ampersand."),
            QStringLiteral("The second one."),
            cut_here + QStringLiteral(" \U0001F44D\U0001F3FD and the rest of it."),
        };
        for (const QString &text : texts) {
            QVERIFY(scene->server.set_script({fake_text_answer(text)}));
            QVERIFY(scene->clear_target());
            QVERIFY2(scene->record(QStringLiteral("Something to write down.")), qPrintable(scene->last_error()));
            QTRY_VERIFY2_WITH_TIMEOUT(scene->target_text() == text, qPrintable(diagnostics()), 30000);
            QVERIFY(window_gone(QStringLiteral("^Copied to clipboard!$"), 5000, scene->sonavel->pid()));
        }
        QVERIFY(scene->clear_target());
        // Something else on the clipboard meanwhile.
        QCOMPARE(QProcess::execute(QStringLiteral("sh"),
                                   {QStringLiteral("-c"), QStringLiteral("printf other | xclip -selection clipboard")}),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(read_clipboard(), QStringLiteral("other"), 5000);

        const AccessiblePtr menu = open_pill_menu();
        QVERIFY(menu);
        QVERIFY(click_entry(menu, RECENT));
        const AccessiblePtr recent = enter_menu(RECENT);
        QVERIFY2(recent, qPrintable(entries_of(menu).join(", ")));
        const QStringList listed = entries_of(recent);
        qInfo("recent: %s", qPrintable(listed.join(" | ")));
        // Newest first (this run's earlier dictation comes after these three),
        // then "Clear recent transcripts".
        QVERIFY(listed.size() >= 4);
        const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d  "));
        const QStringList previews{cut_here + QStringLiteral("…"), QStringLiteral("The second one."),
                                   QStringLiteral("The first one. It has two lines & an ampersand.")};
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(time.match(listed.at(i)).hasMatch(), qPrintable(listed.at(i)));
            QCOMPARE(listed.at(i).mid(7), previews.at(i));
        }
        QCOMPARE(listed.last(), QStringLiteral("Clear recent transcripts"));

        QVERIFY(click_entry(recent, listed.at(2)));
        QVERIFY(menu_closed(menu));
        QTRY_COMPARE_WITH_TIMEOUT(read_clipboard(), texts.first(), 5000);
        QVERIFY(find_window(QStringLiteral("^Copied to clipboard!$"), 5000, scene->sonavel->pid()));
        // Copied, not pasted.
        QTest::qWait(1000);
        QCOMPARE(scene->target_text(), QString());
    }

    // The tray goes (the panel is closed) while the pill is hidden: the pill
    // comes back, since its menu is now the way in; the tray comes back and
    // the icon docks again.
    void tray_that_goes_and_comes_back() {
        const auto icon = tray_icon();
        QVERIFY(icon);
        QVERIFY(click_at(icon->geometry.center()));
        QVERIFY(pill_shown(false));
        const int gone_before = scene->sonavel->count_output(QStringLiteral("DEBUG: No system tray"));
        const int found_before = scene->sonavel->count_output(QStringLiteral("DEBUG: System tray found"));
        QVERIFY(tray.stop());
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: No system tray"), 10000, gone_before + 1),
                 qPrintable(diagnostics()));
        QVERIFY(pill_shown(true));
        QVERIFY(wait_for_control(PILL, QStringLiteral("Record")));
        const AccessiblePtr menu = open_pill_menu();
        QVERIFY(menu);
        QCOMPARE(entries_of(menu).mid(2), QStringList({"Settings…", "Help", "Hide", "Quit"}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(menu_closed(menu));

        QVERIFY(tray.start());
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: System tray found"), 10000, found_before + 1),
                 qPrintable(diagnostics()));
        QVERIFY(tray_icon());
        QCOMPARE(tray_tool_tip(), QStringLiteral("Sonavel: idle"));
    }

    // Quitting from the menu while a recording runs asks first; "No" keeps
    // the recording, "Yes" ends the program with status 0.
    void quit_during_a_dictation_asks_first() {
        const int started = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
        QVERIFY(scene->focus_target());
        QVERIFY(click_at(scene->mic_centre()));
        QVERIFY(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000, started + 1));

        const QString question = QStringLiteral("Quit Sonavel");
        for (const QString answer : {"No", "Yes"}) {
            const AccessiblePtr menu = open_tray_menu();
            QVERIFY(menu);
            QVERIFY(click_entry(menu, QStringLiteral("Quit")));
            QVERIFY2(wait_for_window(question, true), qPrintable(diagnostics()));
            bool asked = false;
            for (const Control &control : controls(question)) {
                asked = asked || control.name == QLatin1String("A dictation is under way. Quit anyway?");
            }
            QVERIFY2(asked, qPrintable(names_of(controls(question)).join(", ")));
            QVERIFY(press(question, answer == QLatin1String("Yes") ? QStringLiteral("&Yes") : QStringLiteral("&No")) ||
                    press(question, answer));
            if (answer == QLatin1String("No")) {
                QVERIFY(wait_for_window(question, false));
                QVERIFY(!scene->sonavel->wait_for_exit(1000));
                QVERIFY(wait_for_control(PILL, QStringLiteral("Stop recording")));
            }
        }
        const auto status = scene->sonavel->wait_for_exit(15000);
        QVERIFY2(status, qPrintable(diagnostics()));
        QCOMPARE(*status, 0);
        QVERIFY(scene->sonavel->output().contains(QLatin1String("DEBUG: Application cleanup completed")));
    }

    // Without a tray the program starts all the same, says so, and the
    // pill's menu does its work: "Settings…" opens the settings, "Quit" (with
    // no dictation under way, no question) ends the program with status 0.
    void without_a_tray_the_pill_menu_is_the_way() {
        QVERIFY(tray.stop());
        const QString started = scene->restart_program({});
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY2(join_program(), "the program never joined the accessibility bus");
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: No system tray"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY(!tray_icon(1000));

        QVERIFY(scene->focus_target());
        AccessiblePtr menu = open_pill_menu();
        QVERIFY(menu);
        QVERIFY(click_entry(menu, QStringLiteral("Settings…")));
        QVERIFY2(wait_for_window(QStringLiteral("Sonavel Settings"), true), qPrintable(diagnostics()));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(wait_for_window(QStringLiteral("Sonavel Settings"), false));
        QVERIFY2(scene->focus.wait_for(scene->target_window.id, 5000), "the focus did not come back");

        menu = open_pill_menu();
        QVERIFY(menu);
        QVERIFY(click_entry(menu, QStringLiteral("Quit")));
        const auto status = scene->sonavel->wait_for_exit(15000);
        QVERIFY2(status, qPrintable(diagnostics()));
        QCOMPARE(*status, 0);
    }
};

QTEST_MAIN(TestEndToEndMenuAndTray)
#include "test_e2e_menu_and_tray.moc"
