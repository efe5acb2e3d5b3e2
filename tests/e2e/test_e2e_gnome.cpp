// Dictation on GNOME (support/mutter_scene.h): bare headless mutter started by
// the test, with the desktop's real xdg-desktop-portal and its GNOME backend,
// a native Wayland text window holding the keyboard, and the real sonavel
// binary driven from its command line as a GNOME custom shortcut runs it. The
// desktop's consent dialog for the paste is answered through AT-SPI, as a
// person using a screen reader (or a mouse) answers it.
//
// libatspi comes first: Qt's keyword macros must not meet GLib's headers.
#include "atspi/atspi_reader.h"

#include "support/desktop_driver.h"
#include "support/mutter_scene.h"
#include "support/private_session_bus.h"
#include "support/virtmic.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString CONSENT_WINDOW = QStringLiteral("Remote desktop");
const QString CLIPBOARD_ONLY = QStringLiteral("^Copied: press Ctrl\\+V to paste$");
const QString SESSION_STARTED = QStringLiteral("DEBUG: RemoteDesktop portal: session started");
const QString REFUSED = QStringLiteral("refused by the user");
const QStringList GNOME_PORTALS = {QStringLiteral("gnome.portal"), QStringLiteral("gtk.portal")};

QJsonObject text_answer(const QString &text) { return {{"kind", "text"}, {"text", text}}; }

// The words a control's accessible name shows, mnemonic marks left out
// (GTK names a button "_Share Share").
bool named(const Control &control, const QString &word) {
    return QString(control.name).remove(QLatin1Char('_')).split(QLatin1Char(' ')).contains(word);
}

// Every object inside `object`, showing or not.
void everything_in(const AccessiblePtr &object, std::vector<Control> &out) {
    const int count = atspi_accessible_get_child_count(object.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(object.get(), i, nullptr));
        if (!child) continue;
        out.push_back(AtspiReader::read(child, CONSENT_WINDOW));
        everything_in(child, out);
    }
}

}  // namespace

class TestEndToEndGnome : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<MutterScene> scene;
    PrivateSessionBus &bus;

    // xdg-desktop-portal-gnome's consent dialog, as a screen reader reads it.
    std::optional<std::vector<Control>> consent_dialog(int timeout_ms) {
        QDeadlineTimer deadline(timeout_ms);
        do {
            if (const qint64 pid = scene->mutter.service_pid(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"))) {
                AtspiReader reader;
                reader.app = AtspiReader::find_application(pid, 200);
                for (const Control &window : reader.app ? reader.windows() : std::vector<Control>()) {
                    if (window.name != CONSENT_WINDOW) continue;
                    // GTK marks the window showing, but not what lies in it.
                    std::vector<Control> controls;
                    everything_in(window.object, controls);
                    return controls;
                }
            }
            pump(200);
        } while (!deadline.hasExpired());
        return std::nullopt;
    }

    // Answers the dialog as a person does: ticks "Allow remote interaction",
    // which lets Share be pressed, and presses Share; or presses Cancel.
    QString answer_consent(bool share, int timeout_ms = 30000) {
        const auto dialog = consent_dialog(timeout_ms);
        if (!dialog) return QStringLiteral("no consent dialog:\n") + scene->diagnostics();
        const auto find = [&](AtspiRole role, const QString &word) -> std::optional<Control> {
            for (const Control &control : *dialog) {
                if (control.role == role && named(control, word)) return control;
            }
            return std::nullopt;
        };
        if (!share) {
            const auto cancel = find(ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("Cancel"));
            return cancel && AtspiReader::do_action(*cancel, QStringLiteral("click")) ? QString()
                                                                                : QStringLiteral("Cancel cannot be pressed");
        }
        const auto allow = find(ATSPI_ROLE_CHECK_BOX, QStringLiteral("interaction"));
        const auto share_button = find(ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("Share"));
        if (!allow || !share_button) return QStringLiteral("the dialog has no checkbox or no Share");
        if (!AtspiReader::do_action(*allow, QStringLiteral("toggle"))) return QStringLiteral("the checkbox cannot be ticked");
        const auto has_state = [](const Control &control, AtspiStateType state) {
            AtspiStateSet *states = atspi_accessible_get_state_set(control.object.get());
            const bool has = atspi_state_set_contains(states, state);
            g_object_unref(states);
            return has;
        };
        if (!QTest::qWaitFor([&] { return has_state(*allow, ATSPI_STATE_CHECKED); }, 5000)) {
            return QStringLiteral("the checkbox does not show ticked");
        }
        // Share is pressed until the dialog goes: GTK may take a moment to
        // make it sensitive after the tick.
        const bool gone = QTest::qWaitFor(
            [&] {
                AtspiReader::do_action(*share_button, QStringLiteral("click"));
                return QTest::qWaitFor([&] { return !consent_dialog(0); }, 1000);
            },
            10000);
        return gone ? QString() : QStringLiteral("Share does not close the dialog");
    }

    // The program (re)started on a desktop with `portals`, its paste route chosen.
    QString start_program(const QStringList &portals) {
        if (const QString error = scene->mutter.use_portals(portals); !error.isEmpty()) return error;
        if (const QString error = scene->start_program(); !error.isEmpty()) return error;
        if (!scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Paste on Wayland: RemoteDesktop portal, version 1"), 10000)) {
            return QStringLiteral("not the RemoteDesktop portal:\n") + scene->diagnostics();
        }
        return scene->clear_target() ? QString() : QStringLiteral("the text window did not clear");
    }

    // One dictation whose transcript is `text`, up to the program's --stop.
    QString dictate(const QString &text, const QString &start = QStringLiteral("--start"),
                    const QString &stop = QStringLiteral("--stop")) {
        if (!scene->server.set_script(QJsonArray{text_answer(text)})) return QStringLiteral("no script");
        return scene->dictate(start, text, stop);
    }

public:
    explicit TestEndToEndGnome(PrivateSessionBus &session_bus) : bus(session_bus) {}

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        scene = std::make_unique<MutterScene>(work.path(), bus);
        const QString error = scene->start(QStringLiteral("Sonavel GNOME target"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The accessibility bus is the one the scene's bus started: libatspi
        // looks on the X display first, which is XWayland's by now.
        QVERIFY(start_atspi());
    }

    void cleanupTestCase() { scene.reset(); }

    // GNOME 43 asks at the first paste of each run. Once the person shares,
    // the text lands in the window they write in, and the next dictation of
    // the run lands without a question; the next run asks again.
    void consent_given_once_per_run() {
        MutterScene &s = *scene;
        const QString first = QStringLiteral("The quick brown fox jumps over the lazy dog.");
        const QString second = QStringLiteral("Pack my box with five dozen liquor jugs.");
        for (int run = 1; run <= 2; ++run) {
            const QString started = start_program(GNOME_PORTALS);
            QVERIFY2(started.isEmpty(), qPrintable(started));

            QString error = dictate(first);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QElapsedTimer stopped;
            stopped.start();
            error = answer_consent(true);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == first, qPrintable(s.target_text() + "\n" + s.diagnostics()), 30000);
            qInfo("run %d, first paste: text in the window %lld ms after --stop (dialog answered at once)", run,
                  stopped.elapsed());
            QCOMPARE(s.mutter.wayland_clipboard(), first);

            if (run == 1) {
                // The rest of the run: no question, nobody answers one.
                QVERIFY(s.clear_target());
                error = dictate(second, QStringLiteral("--toggle"), QStringLiteral("--toggle"));
                QVERIFY2(error.isEmpty(), qPrintable(error));
                stopped.restart();
                QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == second, qPrintable(s.target_text() + "\n" + s.diagnostics()),
                                          30000);
                qInfo("run %d, second paste: text in the window %lld ms after --toggle", run, stopped.elapsed());
                QCOMPARE(s.sonavel->count_output(SESSION_STARTED), 1);
                QCOMPARE(s.mutter.wayland_clipboard(), second);
                QVERIFY(!consent_dialog(0));
            }
            // The person goes on writing there.
            QVERIFY(s.target_has_the_keyboard(QStringLiteral("x")));
            QVERIFY(s.clear_target());
        }
    }

    // Cancel: the text stays on the clipboard and the bubble says how to
    // paste it; the run does not ask again, and the person's own Ctrl+V
    // pastes it.
    void a_refusal_leaves_the_text_on_the_clipboard() {
        MutterScene &s = *scene;
        const QString text = QStringLiteral("Sphinx of black quartz, judge my vow.");
        const QString started = start_program(GNOME_PORTALS);
        QVERIFY2(started.isEmpty(), qPrintable(started));

        for (int dictation = 1; dictation <= 2; ++dictation) {
            const int before = s.deliveries();
            QString error = dictate(text);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            if (dictation == 1) {
                error = answer_consent(false);
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
            QVERIFY2(QTest::qWaitFor([&] { return s.deliveries() > before; }, 30000), qPrintable(s.diagnostics()));
            QVERIFY2(find_window(CLIPBOARD_ONLY, 5000, s.sonavel->pid()), qPrintable(s.diagnostics()));
            QVERIFY(!consent_dialog(0));
            QCOMPARE(s.sonavel->count_output(REFUSED), 1);
            QCOMPARE(s.target_text(), QString());
            QCOMPARE(s.mutter.wayland_clipboard(), text);
            QVERIFY(window_gone(CLIPBOARD_ONLY, 10000, s.sonavel->pid()));
        }
        QVERIFY(s.input({QStringLiteral("keys"), QStringLiteral("ctrl+v")}));
        QTRY_COMPARE_WITH_TIMEOUT(s.target_text(), text, 5000);
    }

    // GNOME with KDE's portal backend installed too: xdg-desktop-portal
    // hands the GlobalShortcuts calls to KDE's backend, which fails them. The
    // pill shows all the same, no box takes the keyboard, and the commands a
    // GNOME shortcut runs work.
    void gnome_with_the_kde_backend_installed() {
        MutterScene &s = *scene;
        const QString started =
            start_program(GNOME_PORTALS + QStringList{QStringLiteral("kde.portal")});
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY2(s.sonavel->wait_for_output(QStringLiteral("DEBUG: GlobalShortcuts portal"), 20000),
                 qPrintable(s.diagnostics()));
        QVERIFY(find_window(QStringLiteral("^Sonavel$"), 1000, s.sonavel->pid()));
        QVERIFY(!find_window(QStringLiteral("^Shortcut Error$"), 1000, s.sonavel->pid()));
        QVERIFY(s.target_has_the_keyboard(QStringLiteral("k")));
        QVERIFY(s.clear_target());

        const QString first = QStringLiteral("Toggled on a mixed desktop.");
        QString error = dictate(first, QStringLiteral("--toggle"), QStringLiteral("--toggle"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = answer_consent(true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == first, qPrintable(s.target_text() + "\n" + s.diagnostics()), 30000);

        QVERIFY(s.clear_target());
        const QString second = QStringLiteral("Started and stopped on a mixed desktop.");
        error = dictate(second);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(s.target_text() == second, qPrintable(s.target_text() + "\n" + s.diagnostics()), 30000);
        QVERIFY(!find_window(QStringLiteral("^Shortcut Error$"), 0, s.sonavel->pid()));
    }
};

int main(int argc, char **argv) {
    // The desktop session's own bus: the Secret Service that holds the API
    // key, and the GNOME services the scene adds (portals, accessibility).
    PrivateSessionBus bus;
    if (!bus.start_as_session_bus()) return 1;
    // The test session's X server is no part of this desktop: its display,
    // and its accessibility bus, are XWayland's once the scene runs.
    qunsetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestEndToEndGnome test(bus);
    return QTest::qExec(&test, argc, argv);
}
#include "test_e2e_gnome.moc"
