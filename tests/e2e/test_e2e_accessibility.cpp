// The program as a screen reader meets it: the real sonavel binary in the test
// session, publishing its widgets on the session's accessibility bus, read
// through libatspi, the library screen readers use. The test walks the widget
// tree as a screen reader does, presses controls through their accessible
// actions, moves through the dialogs with the keyboard and listens to what the
// program announces while a dictation runs.
//
// libatspi comes first: Qt's keyword macros must not meet GLib's headers.
#include <atspi/atspi.h>

#include "support/dictation_scene.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel AT-SPI target");

// The roles a person acts on; everything else only shows.
bool interactive_role(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_COMBO_BOX:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PAGE_TAB:
        case ATSPI_ROLE_SLIDER:
        case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_LINK:
            return true;
        default:
            return false;
    }
}

QString take_string(gchar *text) {
    const QString value = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return value;
}

struct GObjectRelease {
    void operator()(void *object) const {
        if (object) g_object_unref(object);
    }
};
using AccessiblePtr = std::shared_ptr<AtspiAccessible>;
AccessiblePtr adopt(AtspiAccessible *accessible) { return AccessiblePtr(accessible, GObjectRelease()); }

// One object of the tree as a screen reader reads it.
struct Control {
    AccessiblePtr object;
    QString window;  // the name of the top-level window it lies in
    AtspiRole role = ATSPI_ROLE_INVALID;
    QString role_name;
    QString name;
    QString label;  // the names of the objects it is labelled by
    QString description;
    bool showing = false;
    bool focusable = false;
    bool focused = false;

    // What a screen reader says it is. A combo box's name over AT-SPI is its
    // current entry; what it is for comes from its label.
    QString spoken_name() const { return role == ATSPI_ROLE_COMBO_BOX ? label : name; }

    QString describe() const {
        return QStringLiteral("%1 \"%2\" in \"%3\"%4").arg(role_name, spoken_name(), window,
                                                          description.isEmpty() ? QString()
                                                                                : QStringLiteral(" (") + description +
                                                                                      QLatin1Char(')'));
    }
};

// What the program announced: the text each object:text-changed:insert event
// carried, and the role of the object that sent it.
struct Announcement {
    QString text;
    QString role_name;
};

struct Listener {
    qint64 pid = 0;
    std::vector<Announcement> announcements;
};

void on_text_inserted(AtspiEvent *event, void *data) {
    auto *listener = static_cast<Listener *>(data);
    GError *error = nullptr;
    const qint64 pid = event->source ? atspi_accessible_get_process_id(event->source, &error) : 0;
    if (error) g_error_free(error);
    if (listener->pid != 0 && pid == listener->pid && G_VALUE_HOLDS_STRING(&event->any_data)) {
        listener->announcements.push_back(
            {QString::fromUtf8(g_value_get_string(&event->any_data)),
             take_string(atspi_accessible_get_role_name(event->source, nullptr))});
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Lets libatspi's D-Bus traffic through while waiting: its events come by the
// GLib main context, which Qt's event loop also runs here.
void pump(int ms) { QTest::qWait(ms); }

}  // namespace

class TestEndToEndAccessibility : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;
    AccessiblePtr app;
    Listener listener;
    AtspiEventListener *text_listener = nullptr;

    AccessiblePtr find_application(qint64 pid, int timeout_ms) {
        QDeadlineTimer deadline(timeout_ms);
        do {
            AccessiblePtr desktop = adopt(atspi_get_desktop(0));
            const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
            for (int i = 0; i < count; ++i) {
                AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
                if (child && atspi_accessible_get_process_id(child.get(), nullptr) == pid) return child;
            }
            pump(200);
        } while (!deadline.hasExpired());
        return nullptr;
    }

    static Control read(const AccessiblePtr &object, const QString &window) {
        Control control;
        control.object = object;
        control.window = window;
        control.role = atspi_accessible_get_role(object.get(), nullptr);
        control.role_name = take_string(atspi_accessible_get_role_name(object.get(), nullptr));
        control.name = take_string(atspi_accessible_get_name(object.get(), nullptr));
        control.description = take_string(atspi_accessible_get_description(object.get(), nullptr));
        if (GArray *relations = atspi_accessible_get_relation_set(object.get(), nullptr)) {
            QStringList labels;
            for (guint i = 0; i < relations->len; ++i) {
                AtspiRelation *relation = g_array_index(relations, AtspiRelation *, i);
                if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                    for (int t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                        AccessiblePtr target = adopt(atspi_relation_get_target(relation, t));
                        if (target) labels << take_string(atspi_accessible_get_name(target.get(), nullptr));
                    }
                }
                g_object_unref(relation);
            }
            g_array_free(relations, TRUE);
            control.label = labels.join(QLatin1Char(' '));
        }
        AtspiStateSet *states = atspi_accessible_get_state_set(object.get());
        control.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        control.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
        control.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        g_object_unref(states);
        return control;
    }

    static void walk(const AccessiblePtr &object, const QString &window, std::vector<Control> &out) {
        const int count = atspi_accessible_get_child_count(object.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(object.get(), i, nullptr));
            if (!child) continue;
            Control control = read(child, window);
            // What is not showing is not met, and neither is anything inside it.
            if (!control.showing) continue;
            out.push_back(control);
            walk(child, window, out);
        }
    }

    // Every showing object of the program's showing window named `window`, or
    // of all its showing windows when `window` is empty.
    std::vector<Control> controls(const QString &window = QString()) {
        std::vector<Control> out;
        const int count = atspi_accessible_get_child_count(app.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            AccessiblePtr top = adopt(atspi_accessible_get_child_at_index(app.get(), i, nullptr));
            if (!top) continue;
            const Control top_control = read(top, QString());
            if (!top_control.showing || (!window.isEmpty() && top_control.name != window)) continue;
            walk(top, top_control.name, out);
        }
        return out;
    }

    static std::vector<Control> interactive(const std::vector<Control> &all) {
        std::vector<Control> out;
        for (const Control &control : all) {
            if (interactive_role(control.role)) out.push_back(control);
        }
        return out;
    }

    static QString unnamed(const std::vector<Control> &all) {
        QStringList names;
        for (const Control &control : interactive(all)) {
            if (control.spoken_name().trimmed().isEmpty()) names << control.describe();
        }
        return names.join(QStringLiteral("; "));
    }

    static QStringList names_of(const std::vector<Control> &all) {
        QStringList names;
        for (const Control &control : interactive(all)) names << control.spoken_name();
        return names;
    }

    static void log_controls(const QString &where, const std::vector<Control> &all) {
        for (const Control &control : interactive(all)) {
            qInfo("%s: %s", qPrintable(where), qPrintable(control.describe()));
        }
    }

    // Waits until the window named `window` shows an interactive control named
    // `name`, and gives it.
    std::optional<Control> wait_for_control(const QString &window, const QString &name, int timeout_ms = 10000) {
        QDeadlineTimer deadline(timeout_ms);
        do {
            for (const Control &control : interactive(controls(window))) {
                if (control.spoken_name() == name) return control;
            }
            pump(100);
        } while (!deadline.hasExpired());
        return std::nullopt;
    }

    bool wait_for_window(const QString &window, bool showing, int timeout_ms = 10000) {
        return QTest::qWaitFor([&] { return !controls(window).empty() == showing; }, timeout_ms);
    }

    // Presses a control through its accessible action, as a screen reader's
    // "activate" does.
    static bool press(const Control &control) {
        AtspiAction *action = atspi_accessible_get_action_iface(control.object.get());
        if (!action) return false;
        bool done = false;
        const int count = atspi_action_get_n_actions(action, nullptr);
        for (int i = 0; i < count && !done; ++i) {
            const QString name = take_string(atspi_action_get_action_name(action, i, nullptr));
            if (name.compare(QLatin1String("Press"), Qt::CaseInsensitive) == 0) {
                done = atspi_action_do_action(action, i, nullptr);
            }
        }
        g_object_unref(action);
        return done;
    }

    bool press(const QString &window, const QString &name) {
        const auto control = wait_for_control(window, name);
        return control && press(*control);
    }

    // The object that has the keyboard focus in `window`, as "role: name". A
    // widget that hands its focus on (a tab widget to its tab bar) says it is
    // focused too, so the innermost one is taken: that is where the keys go.
    // Fillers (a tab widget, a text's viewport) are passed over, as a screen
    // reader does. Qt marks the chosen tab focused whether or not its tab bar
    // has the focus; it counts only when the tab bar has it.
    QString focused_in(const QString &window) {
        QString focused;
        bool tab_bar_focused = false;
        for (const Control &control : controls(window)) {
            if (control.role == ATSPI_ROLE_PAGE_TAB_LIST) tab_bar_focused = control.focused;
            if (!control.focused || control.role == ATSPI_ROLE_FILLER ||
                (control.role == ATSPI_ROLE_PAGE_TAB && !tab_bar_focused)) {
                continue;
            }
            focused = control.role_name + QStringLiteral(": ") + control.spoken_name();
        }
        return focused;
    }

    // Presses Tab until the focus comes back to where it started, and gives
    // what it passed, the start first. A text with links keeps the focus for
    // a press per link, so a few presses may pass before the focus moves on.
    QStringList tab_cycle(const QString &window, int limit = 40) {
        QStringList visited;
        QString current;
        if (!QTest::qWaitFor([&] { return !(current = focused_in(window)).isEmpty(); }, 5000)) return {};
        visited << current;
        for (int i = 0; i < limit; ++i) {
            const QString before = current;
            bool moved = false;
            for (int press = 0; press < 4 && !moved; ++press) {
                if (!xdotool({QStringLiteral("key"), QStringLiteral("Tab")})) return visited << QStringLiteral("<no key>");
                moved = QTest::qWaitFor([&] { return (current = focused_in(window)) != before; }, 1500);
            }
            if (!moved) return visited << QStringLiteral("<stuck>");
            if (current == visited.first()) return visited;
            visited << current;
        }
        return visited << QStringLiteral("<no way back>");
    }

    QStringList announced_texts() const {
        QStringList texts;
        for (const Announcement &announcement : listener.announcements) texts << announcement.text;
        return texts;
    }

    QString diagnostics() { return scene->diagnostics(12); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        QVERIFY2(virtmic_available(), "the test session's virtual microphone is missing");
        // A busy machine answers slowly; screen readers wait as long.
        atspi_set_timeout(10000, 20000);
        QVERIFY2(atspi_init() >= 0, "no accessibility bus; run the test in scripts/headless-session.sh");
        // Listening before the program starts: it asks which events are wanted
        // when it joins the bus.
        text_listener = atspi_event_listener_new(on_text_inserted, &listener, nullptr);
        GError *error = nullptr;
        QVERIFY2(atspi_event_listener_register(text_listener, "object:text-changed:insert", &error),
                 error ? error->message : "cannot listen for text changes");

        scene = std::make_unique<DictationScene>(work.path(), TARGET_TITLE);
        scene->program_environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        const QString started = scene->start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        listener.pid = scene->sonavel->pid();
        app = find_application(listener.pid, 20000);
        QVERIFY2(app, "the program never joined the accessibility bus");
        QVERIFY2(wait_for_control(QStringLiteral("Sonavel"), QStringLiteral("Record"), 15000),
                 "the pill's record button is not on the accessibility bus");
    }

    void cleanupTestCase() {
        if (text_listener) {
            atspi_event_listener_deregister(text_listener, "object:text-changed:insert", nullptr);
            g_object_unref(text_listener);
        }
        app.reset();
        if (scene) scene->stop();
    }

    // The pill in each of its states: every control it shows has a name, the
    // record button's name says what a click does now, and none takes the
    // focus (the dictation shortcut is the pill's keyboard path).
    void pill_controls_are_named_in_every_state() {
        const QString pill = QStringLiteral("Sonavel");
        QVERIFY(scene->server.set_script({fake_answer_of_kind(QStringLiteral("never"))}));
        QVERIFY(scene->server.clear_requests());

        const auto check_state = [&](const QString &state, const QStringList &expected) {
            const std::vector<Control> all = controls(pill);
            log_controls(QStringLiteral("pill, ") + state, all);
            const QString missing = unnamed(all);
            QVERIFY2(missing.isEmpty(), qPrintable(state + QStringLiteral(": unnamed: ") + missing));
            QCOMPARE(names_of(all), expected);
            for (const Control &control : interactive(all)) {
                QVERIFY2(!control.focusable, qPrintable(state + QStringLiteral(": focusable: ") + control.describe()));
            }
        };

        check_state(QStringLiteral("idle"), {"Settings", "Record", "Support"});

        // Recording: the waveform stands where the record button was, and a
        // click on it stops.
        const int started = scene->sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
        QVERIFY(press(pill, QStringLiteral("Record")));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000, started + 1),
                 qPrintable(diagnostics()));
        QVERIFY2(wait_for_control(pill, QStringLiteral("Stop recording")), qPrintable(diagnostics()));
        check_state(QStringLiteral("recording"), {"Settings", "Stop recording", "Support"});

        // Processing: the model never answers, so the spinner stays.
        try {
            speak_into_virtmic(QStringLiteral("Screen readers read this pill."), true);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QTest::qWait(500);
        QVERIFY(press(pill, QStringLiteral("Stop recording")));
        QVERIFY2(scene->server.wait_for_requests(1, 30000), qPrintable(diagnostics()));
        QVERIFY2(wait_for_control(pill, QStringLiteral("Cancel transcription")), qPrintable(diagnostics()));
        check_state(QStringLiteral("processing"), {"Cancel transcription"});

        // The spinner's press asks whether to cancel; the question is named
        // and answered through the accessibility bus as well.
        const QString question = QStringLiteral("Processing");
        QVERIFY(press(pill, QStringLiteral("Cancel transcription")));
        QVERIFY2(wait_for_window(question, true), qPrintable(diagnostics()));
        const std::vector<Control> asked = controls(question);
        log_controls(question, asked);
        QVERIFY2(unnamed(asked).isEmpty(), qPrintable(unnamed(asked)));
        QCOMPARE(names_of(asked), QStringList({"Continue", "Cancel"}));
        QVERIFY(press(question, QStringLiteral("Cancel")));
        QVERIFY2(scene->sonavel->wait_for_output(QStringLiteral("DEBUG: Cancellation workflow completed"), 10000),
                 qPrintable(diagnostics()));
        QVERIFY(wait_for_window(question, false));
        QVERIFY(wait_for_control(pill, QStringLiteral("Record")));

        // Retry: the model fails; the record button retries, and "Cancel retry"
        // stands where the support button was.
        QVERIFY(scene->server.release_held());
        QVERIFY(scene->server.set_script({fake_answer_of_kind(QStringLiteral("overloaded"))}));
        QVERIFY(scene->record(QStringLiteral("This one fails.")));
        QVERIFY2(wait_for_control(pill, QStringLiteral("Retry"), 30000), qPrintable(diagnostics()));
        check_state(QStringLiteral("retry"), {"Settings", "Retry", "Cancel retry"});
        QVERIFY(press(pill, QStringLiteral("Cancel retry")));
        QVERIFY2(wait_for_control(pill, QStringLiteral("Record")), qPrintable(diagnostics()));
        check_state(QStringLiteral("idle again"), {"Settings", "Record", "Support"});
    }

    // What a dictation says to a screen reader, in order, and nothing more:
    // the seconds counter is shown but not read out.
    void dictation_is_announced_in_order_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("speech");
        QTest::addColumn<QStringList>("expected");  // regular expressions, one per announcement
        QTest::newRow("success") << fake_text_answer(QStringLiteral("Heard you.")) << true
                                 << QStringList{"^Recording…$", "^Transcribing…$", "^Copied to clipboard!$"};
        QTest::newRow("failure") << fake_answer_of_kind(QStringLiteral("overloaded")) << true
                                 << QStringList{"^Recording…$", "^Transcribing…$", "^Failed: .+ \\(click to retry\\)$"};
        QTest::newRow("no speech") << fake_text_answer(QStringLiteral("Never asked for.")) << false
                                   << QStringList{"^Recording…$", "^No speech detected \\(click to send anyway\\)$"};
    }

    void dictation_is_announced_in_order() {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, speech);
        QFETCH(QStringList, expected);
        const QString pill = QStringLiteral("Sonavel");
        QVERIFY(scene->server.set_script({answer}));
        QVERIFY(wait_for_control(pill, QStringLiteral("Record")));
        listener.announcements.clear();

        const auto take = speech ? scene->record(QStringLiteral("Please read this back to me."))
                                 : scene->record_samples(QByteArray(2 * 16000 * 2, '\0'));
        QVERIFY2(take, qPrintable(scene->last_error()));
        const QRegularExpression last(expected.last());
        QTRY_VERIFY2_WITH_TIMEOUT(!listener.announcements.empty() && last.match(announced_texts().last()).hasMatch(),
                                  qPrintable(announced_texts().join(QStringLiteral(" | ")) + QLatin1Char('\n') +
                                             diagnostics()),
                                  30000);
        // Anything that was still to come has come by now.
        pump(1500);
        const QStringList heard = announced_texts();
        qInfo("announced: %s", qPrintable(heard.join(QStringLiteral(" | "))));
        QCOMPARE(heard.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(QRegularExpression(expected.at(i)).match(heard.at(i)).hasMatch(),
                     qPrintable(QStringLiteral("announcement %1: \"%2\"").arg(i).arg(heard.at(i))));
        }
        // All from the status bubble, which a screen reader knows as a notification.
        for (const Announcement &announcement : listener.announcements) {
            QCOMPARE(announcement.role_name, QStringLiteral("notification"));
        }

        // Back to Idle for the next row.
        if (wait_for_control(pill, QStringLiteral("Cancel retry"), 500)) {
            QVERIFY(press(pill, QStringLiteral("Cancel retry")));
            QTRY_VERIFY_WITH_TIMEOUT(announced_texts().contains(QStringLiteral("Ready. Record new audio")), 10000);
        }
        QVERIFY(wait_for_control(pill, QStringLiteral("Record")));
    }

    // The dialogs as a keyboard and screen reader user meets them: every
    // control named, and Tab goes through all of them in reading order and
    // comes round again, never caught in a field.
    void dialogs_are_named_and_reached_by_keyboard() {
        const QString pill = QStringLiteral("Sonavel");
        const QString settings = QStringLiteral("Sonavel Settings");
        const QString help = QStringLiteral("Sonavel Help");
        QVERIFY(scene->focus_target());
        QVERIFY(press(pill, QStringLiteral("Settings")));
        QVERIFY2(wait_for_window(settings, true), qPrintable(diagnostics()));
        QVERIFY(wait_for_control(settings, QStringLiteral("Gemini API key")));

        const std::vector<Control> settings_controls = controls(settings);
        log_controls(settings, settings_controls);
        QVERIFY2(unnamed(settings_controls).isEmpty(), qPrintable(unnamed(settings_controls)));
        const QStringList settings_order{"password text: Gemini API key",
                                          "push button: Clear API key",
                                          "combo box: Language",
                                          "text: Show/hide shortcut",
                                          "push button: Capture show/hide shortcut",
                                          "text: Dictation shortcut",
                                          "push button: Capture dictation shortcut",
                                          "push button: Clear dictation shortcut",
                                          "check box: Hold to talk",
                                          "check box: Enhance Mode",
                                          "check box: JSON Mode",
                                          "check box: Always on Top",
                                          "check box: Run at Startup",
                                          "check box: Auto Enter After Paste",
                                          "check box: Compact upload",
                                          "push button: Help",
                                          "push button: Cancel",
                                          "push button: Apply",
                                          "push button: Buy Me a Coffee"};
        // The key field has the focus when the dialog opens; from there Tab
        // goes round every control once.
        QStringList named;
        for (const Control &control : interactive(settings_controls)) {
            named << control.role_name + QStringLiteral(": ") + control.spoken_name();
        }
        named.sort();
        QStringList expected_names = settings_order;
        expected_names.sort();
        QCOMPARE(named, expected_names);
        QCOMPARE(tab_cycle(settings), settings_order);

        // Help, from its button by the keyboard: focus on "Help", then Space.
        const QString help_button = QStringLiteral("push button: Help");
        for (int i = 0; i < 40 && focused_in(settings) != help_button; ++i) {
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
            pump(150);
        }
        QCOMPARE(focused_in(settings), help_button);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
        QVERIFY2(wait_for_window(help, true), qPrintable(diagnostics()));
        QVERIFY(wait_for_control(help, QStringLiteral("Close")));
        const std::vector<Control> help_controls = controls(help);
        log_controls(help, help_controls);
        QVERIFY2(unnamed(help_controls).isEmpty(), qPrintable(unnamed(help_controls)));
        const QStringList help_cycle = tab_cycle(help);
        qInfo("help tab order: %s", qPrintable(help_cycle.join(QStringLiteral(" > "))));
        // Every button, the tab bar and the page's text are on the way round.
        for (const char *stop : {"push button: Hire Me", "push button: Hire via LinkedIn",
                                 "push button: Hire via WhatsApp", "page tab: API Setup", "label: API Setup",
                                 "push button: Close"}) {
            QVERIFY2(help_cycle.contains(QString::fromUtf8(stop)), qPrintable(help_cycle.join(QStringLiteral(" > "))));
        }
        QVERIFY2(!help_cycle.last().startsWith(QLatin1Char('<')), qPrintable(help_cycle.join(QStringLiteral(" > "))));

        // Every tab page, chosen from the keyboard, is named too.
        for (const QString tab : {"Features", "Interface", "Community"}) {
            QVERIFY(press(help, tab));
            // The page's text, named after its tab, shows once the tab is chosen
            // (read-only, Qt presents it as a label).
            const auto page_text = [&] {
                for (const Control &control : controls(help)) {
                    if (control.role == ATSPI_ROLE_LABEL && control.name == tab) return true;
                }
                return false;
            };
            QVERIFY2(QTest::qWaitFor(page_text, 10000), qPrintable(tab));
            const std::vector<Control> page = controls(help);
            QVERIFY2(unnamed(page).isEmpty(), qPrintable(tab + QStringLiteral(": ") + unnamed(page)));
            if (tab == QLatin1String("Community")) {
                QVERIFY(names_of(page).contains(QStringLiteral("Buy Me a Coffee")));
                log_controls(help + QStringLiteral(", Community"), page);
            }
        }

        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(wait_for_window(help, false));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QVERIFY(wait_for_window(settings, false));
    }
};

QTEST_MAIN(TestEndToEndAccessibility)
#include "test_e2e_accessibility.moc"
