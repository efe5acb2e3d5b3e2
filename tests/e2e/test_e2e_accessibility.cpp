// The program as a screen reader meets it: the real sonavel binary in the test
// session, publishing its widgets on the session's accessibility bus, read
// through libatspi, the library screen readers use. The test walks the widget
// tree as a screen reader does, presses controls through their accessible
// actions, moves through the dialogs with the keyboard and listens to what the
// program announces while a dictation runs.
//
// libatspi comes first: Qt's keyword macros must not meet GLib's headers.
#include "atspi/atspi_reader.h"

#include "support/dictation_scene.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QString TARGET_TITLE = QStringLiteral("Sonavel AT-SPI target");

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

}  // namespace

class TestEndToEndAccessibility : public QObject, public AtspiReader {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<DictationScene> scene;
    Listener listener;
    AtspiEventListener *text_listener = nullptr;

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
        QVERIFY2(start_atspi(), "no accessibility bus; run the test in scripts/headless-session.sh");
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
                                          "combo box: Microphone",
                                          "text: Vocabulary",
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
                                          "check box: Keep transcripts after quitting",
                                          "check box: Restore the clipboard after pasting",
                                          "check box: Compact upload",
                                          "push button: Per-application rules",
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

        // The per-application rules editor, from its button by the keyboard:
        // every control named, the table and its buttons on the way round.
        const QString rules = QStringLiteral("Per-application rules");
        const QString rules_button = QStringLiteral("push button: Per-application rules");
        for (int i = 0; i < 40 && focused_in(settings) != rules_button; ++i) {
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
            pump(150);
        }
        QCOMPARE(focused_in(settings), rules_button);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
        QVERIFY2(wait_for_window(rules, true), qPrintable(diagnostics()));
        QVERIFY(wait_for_control(rules, QStringLiteral("Add a rule")));
        const std::vector<Control> rules_controls = controls(rules);
        log_controls(rules, rules_controls);
        QVERIFY2(unnamed(rules_controls).isEmpty(), qPrintable(unnamed(rules_controls)));
        const QStringList rules_cycle = tab_cycle(rules);
        qInfo("rules editor tab order: %s", qPrintable(rules_cycle.join(QStringLiteral(" > "))));
        // The table is reached as its current cell.
        QVERIFY2(!rules_cycle.filter(QRegularExpression(QStringLiteral("^table cell: "))).isEmpty(),
                 qPrintable(rules_cycle.join(QLatin1Char('|'))));
        for (const char *stop : {"push button: Add a rule", "push button: OK", "push button: Cancel"}) {
            QVERIFY2(rules_cycle.contains(QLatin1String(stop)), stop);
        }
        QVERIFY(press(rules, QStringLiteral("Cancel")));
        QVERIFY(wait_for_window(rules, false));

        // The microphone's level, as a screen reader reads it: a progress bar
        // from 0 to 100 that rises while the microphone (the default one,
        // chosen) hears speech and lies low while it is silent.
        const auto level = [&]() -> std::optional<double> {
            for (const Control &control : controls(settings)) {
                if (control.role != ATSPI_ROLE_PROGRESS_BAR || control.name != QLatin1String("Microphone level")) {
                    continue;
                }
                AtspiValue *value = atspi_accessible_get_value_iface(control.object.get());
                if (!value) return std::nullopt;
                const double minimum = atspi_value_get_minimum_value(value, nullptr);
                const double maximum = atspi_value_get_maximum_value(value, nullptr);
                const double current = atspi_value_get_current_value(value, nullptr);
                g_object_unref(value);
                if (minimum != 0 || maximum != 100) return std::nullopt;
                return current;
            }
            return std::nullopt;
        };
        QVERIFY2(level(), "no \"Microphone level\" progress bar from 0 to 100 in the settings");
        double quiet = 0;
        for (int i = 0; i < 10; ++i) {
            quiet = std::max(quiet, level().value_or(100));
            pump(100);
        }
        QVERIFY2(quiet < 3, qPrintable(QString::number(quiet)));
        const VirtmicSpeech spoken =
            queue_virtmic_samples(synthesize_speech(QStringLiteral("Can you hear me through the settings?")));
        double loudest = 0;
        QDeadlineTimer until(int(spoken.seconds * 1000) * 3 + 10000);
        while (loudest <= 10 && !until.hasExpired()) {
            loudest = std::max(loudest, level().value_or(0));
            pump(50);
        }
        QVERIFY2(loudest > 10, qPrintable(QString::number(loudest)));
        QVERIFY(spoken.wait_played(int(spoken.seconds * 1000) * 3 + 10000));
        qInfo("microphone level through AT-SPI: %.0f at most while silent, %.0f while spoken to", quiet, loudest);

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
