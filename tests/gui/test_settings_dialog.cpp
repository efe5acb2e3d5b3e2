// The settings dialog, opened from the gear button of a main window built on
// fakes (scripted audio, in-memory key store) and driven with key presses and
// clicks on its real widgets while it runs modally. Shortcut changes go through
// the real X11 keyboard hook: xdotool presses the keys, and another X client
// (x11_key_grabber) holds a combination to make a registration fail.
#include "app/components/microphone_meter.h"
#include "app/core/hotkey_manager.h"
#include "app/core/model_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/toggle_switch.h"
#include "app/main.h"
#include "app/platform/gemini_client.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/fake_microphones.h"
#include "support/environment.h"
#include "support/first_run_config.h"
#include "support/settings_dialog_driver.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

// Last: Xlib's macros clash with names in Qt's headers.
#include "tests/integration/x11_test_support.h"

namespace {

const QString KEY_ENTRY = QStringLiteral("Sonavel/api_key");
const QString PRESS_KEYS = QStringLiteral("Press keys...");

// The five option switches, top to bottom, with their labels and settings keys.
struct SwitchRow {
    const char *label;
    const char *key;
};
const SwitchRow SWITCHES[] = {
    {"Enhance Mode", "enhance_mode"},     {"JSON Mode", "json_prompt_mode"},
    {"Always on Top", "pin_on_top"},      {"Run at Startup", "run_at_startup"},
    {"Auto Enter After Paste", "auto_enter_after_paste"},
};

int combined(QKeyCombination combination) { return combination.toCombined(); }

QString stored_key(const WindowFixture &f) { return f.keys->entries.value(KEY_ENTRY, QStringLiteral("<none>")); }

QByteArray config_bytes() {
    QFile file(config_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Everything the dialog may write, one line each, so that a failed comparison
// shows what changed.
QStringList settings_state(const WindowFixture &f) {
    const SettingsManager &s = *f.window->settings;
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return {
        QStringLiteral("shortcut=") + s.shortcut,
        QStringLiteral("language=") + s.language,
        QStringLiteral("enhance_mode=") + flag(s.enhance_mode),
        QStringLiteral("json_prompt_mode=") + flag(s.json_prompt_mode),
        QStringLiteral("pin_on_top=") + flag(s.pin_on_top),
        QStringLiteral("run_at_startup=") + flag(s.run_at_startup),
        QStringLiteral("auto_enter_after_paste=") + flag(s.auto_enter_after_paste),
        QStringLiteral("compact_upload=") + flag(s.compact_upload),
        QStringLiteral("audio_quality=") + s.audio_quality,
        QStringLiteral("api_key=") + s.api_key,
        QStringLiteral("stored key=") + stored_key(f),
        QStringLiteral("config.json=") + QString::fromUtf8(config_bytes()),
    };
}

// Clicks into a line edit and replaces its text by typing, as a user would.
void retype(QLineEdit *field, const QString &text) {
    click(field);
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    QCOMPARE(field->text(), text);
}

// Picks a language in the combo by typing its name, as keyboard search does.
void choose_language(QDialog *dialog, const QString &language) {
    auto *combo = child<QComboBox>(dialog, "inputField");
    QVERIFY(combo);
    combo->setFocus();
    QTest::keyClicks(combo, language);
    QCOMPARE(combo->currentText(), language);
}

void press_x_keys(const QString &combination) {
    const QString error = run_xdotool({QStringLiteral("key"), combination});
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Makes model handles without the network and notes the key of each.
void record_models(ModelManager &manager, std::shared_ptr<QStringList> keys_used) {
    manager.set_model_factory([keys_used](const QString &key) {
        keys_used->append(key);
        return std::make_shared<GenerativeModel>(key, QUrl(QStringLiteral("http://127.0.0.1:9")),
                                                 ModelManager::MODEL_NAME, ModelManager::default_generation_config(),
                                                 ModelManager::safety_settings());
    });
}

// Microphones for the window's recorder: a built-in one and a headset, both
// plugged in and listed once, so their names are known.
std::shared_ptr<FakeMicrophones> plug_microphones(WindowFixture &f) {
    auto mics = std::make_shared<FakeMicrophones>();
    mics->route_device = 1;
    mics->plugged = {{QStringLiteral("builtin"), QStringLiteral("Built-in Audio Analog Stereo")},
                     {QStringLiteral("headset"), QStringLiteral("Sonavel Headset")}};
    mics->list(*f.window->recorder->audio);
    f.window->recorder->microphones = mics;
    return mics;
}

QStringList combo_texts(QComboBox *combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

// Whether a stream of the fake backend is running (the level's, here).
bool stream_running(WindowFixture &f) { return f.audio->deliver(pcm16_constant(400, 0)).has_value(); }

const QString IN_USE = QStringLiteral("Could not register shortcut: '%1'. It might be in use by another application.");
const QString NEEDS_MODIFIER =
    QStringLiteral("A shortcut needs Ctrl, Alt or Meta, or must be a function key F1\u2013F24 on its own.");
const QString NOT_KEYS = QStringLiteral("It is not a key combination.");

}  // namespace

// Opens the dialog, runs `act` on it and makes sure that it opened and that
// `act` closed it. Returns from the calling test on failure.
#define RUN_SETTINGS(run, fixture, ...)                                                              \
    const SettingsRun run = run_settings_dialog(*(fixture).window, __VA_ARGS__);                     \
    if (QTest::currentTestFailed()) return;                                                          \
    QVERIFY2(run.opened, "the settings dialog did not open or never became the active window");      \
    QVERIFY2(!run.left_open, "the settings dialog was still open after the test's actions")

class TestSettingsDialog : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        // The shortcut tests work against this session's X server.
        QCOMPARE(HOTKEY_BACKEND(), std::optional<QString>(QStringLiteral("keyboard")));
    }

    // Every test starts from the defaults unless it writes its own file.
    void init() {
        QFile::remove(config_path());
        QFile::remove(config_path() + QStringLiteral(".bad"));
    }

    // ---- the dialog as built -------------------------------------------------

    void window_as_built() {
        WindowFixture f;
        DictationWindow *main_window = f.window.get();
        RUN_SETTINGS(run, f, [main_window](QDialog *d) {
            QCOMPARE(d->windowTitle(), QStringLiteral("Sonavel Settings"));
            // As wide as ever, as tall as its rows need (550 at the least), and
            // never taller than the screen: this session's 800 pixels are too
            // few for every row, so the form scrolls.
            QCOMPARE(d->minimumSize(), d->maximumSize());
            QCOMPARE(d->width(), 350);
            const QRect screen = d->screen()->availableGeometry();
            QVERIFY2(d->height() <= screen.height() - 40, qPrintable(QString::number(d->height())));
            QVERIFY(d->height() >= qMin(550, screen.height() - 40));
            QVERIFY2(screen.contains(d->frameGeometry()), "the dialog reaches past the screen");
            QCOMPARE(d->windowFlags(), Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
            QVERIFY(d->testAttribute(Qt::WA_TranslucentBackground));
            QCOMPARE(d->parentWidget(), main_window);
            QVERIFY(d->isModal());

            // The visible panel sits 10 pixels inside the transparent dialog.
            auto *glass = child<QWidget>(d, "glassContainer");
            QVERIFY(glass);
            QCOMPARE(glass->parentWidget(), d);
            QCOMPARE(glass->geometry(), QRect(10, 10, 330, d->height() - 20));
            QCOMPARE(glass->layout()->contentsMargins(), QMargins(20, 15, 20, 15));
            QCOMPARE(glass->layout()->spacing(), 15);
            // No row is squeezed below its natural height (or its fixed one):
            // the support button, the form's rows, and the action buttons.
            auto *scroll = child<QScrollArea>(d, "settingsScroll");
            QVERIFY(scroll);
            QList<QWidget *> rows;
            for (QLayout *layout : {glass->layout(), scroll->widget()->layout()}) {
                for (int i = 0; i < layout->count(); ++i) {
                    QWidget *row = layout->itemAt(i)->widget();
                    QVERIFY(row);
                    if (row != scroll) rows << row;
                }
            }
            for (int i = 0; i < rows.size(); ++i) {
                QWidget *row = rows[i];
                // A row holding wrapped text is as tall as that text at the row's width.
                const int natural = qMin(row->hasHeightForWidth() ? row->heightForWidth(row->width())
                                                                  : row->sizeHint().height(),
                                         row->maximumHeight());
                QVERIFY2(row->height() >= natural,
                         qPrintable(QStringLiteral("row %1: %2 < %3").arg(i).arg(row->height()).arg(natural)));
            }

            // The sections, top to bottom.
            const QList<QWidget *> sections = {
                child<QWidget>(d, "coffeeButton"),   child<QLineEdit>(d, "inputField"),
                child<QComboBox>(d, "inputField"),   child<QComboBox>(d, "microphoneCombo"),
                child<QPlainTextEdit>(d, "vocabularyInput"), child<QWidget>(d, "shortcut_input"),
                child<QWidget>(d, "dictation_shortcut_input"), child<QWidget>(d, "dictation_holdSwitch"),
                child<QWidget>(d, "enhance_modeSwitch"), child<QWidget>(d, "auto_enter_after_pasteSwitch"),
                child<QWidget>(d, "okButton"),
            };
            int previous_top = -1;
            for (QWidget *section : sections) {
                QVERIFY(section);
                QVERIFY(glass->isAncestorOf(section));
                const int top = section->mapTo(glass, QPoint(0, 0)).y();
                QVERIFY2(top > previous_top, qPrintable(section->objectName() + " is out of order"));
                previous_top = top;
            }

            // Only Apply is the default button, so Return in the key field applies.
            QVERIFY(child<QPushButton>(d, "okButton")->isDefault());
            QVERIFY(!child<QPushButton>(d, "cancelButton")->isDefault());
            QVERIFY(!child<QPushButton>(d, "helpButton")->isDefault());
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
    }

    // This session's screen is too short for every row: the form scrolls,
    // and a control the keyboard moves to is brought into view.
    void form_scrolls_to_the_focused_control() {
        WindowFixture f;
        RUN_SETTINGS(run, f, [](QDialog *d) {
            auto *scroll = child<QScrollArea>(d, "settingsScroll");
            QVERIFY(scroll);
            QVERIFY2(scroll->widget()->height() > scroll->viewport()->height(), "every row fits: nothing scrolls");
            QVERIFY(scroll->verticalScrollBar()->isVisible());
            QCOMPARE(scroll->verticalScrollBar()->value(), 0);
            ToggleSwitch *last = switch_for(d, QStringLiteral("compact_upload"));
            QVERIFY(last);
            const auto in_view = [&] {
                return scroll->viewport()->rect().contains(QRect(last->mapTo(scroll->viewport(), QPoint(0, 0)),
                                                                 last->size()));
            };
            QVERIFY(!in_view());
            switch_for(d, QStringLiteral("auto_enter_after_paste"))->setFocus(Qt::OtherFocusReason);
            for (int i = 0; i < 5 && QApplication::focusWidget() != last; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(last));
            QVERIFY(in_view());
            click(child<QPushButton>(d, "cancelButton"));
        });
    }

    void widgets_as_built_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");  // a button's text; a line edit's placeholder
        QTest::addColumn<QString>("tool_tip");
        QTest::addColumn<QSize>("fixed");  // -1 where that side is not fixed
        QTest::newRow("support") << "coffeeButton" << "QPushButton" << "☕ Buy Me a Coffee" << "" << QSize(-1, 40);
        QTest::newRow("clear key") << "clearButton" << "QPushButton" << "\U0001F5D1\uFE0F" << "Clear API key"
                                   << QSize(30, 30);
        QTest::newRow("capture") << "captureButton" << "QPushButton" << "\u2328\uFE0F"
                                 << "Click to capture new shortcut" << QSize(30, 30);
        QTest::newRow("shortcut field") << "shortcut_input" << "QLineEdit" << "Click and press keys for shortcut"
                                        << "" << QSize(-1, -1);
        QTest::newRow("dictation field") << "dictation_shortcut_input" << "QLineEdit"
                                         << "Click and press keys for shortcut" << "" << QSize(-1, -1);
        QTest::newRow("dictation capture") << "dictationCaptureButton" << "QPushButton" << "\u2328\uFE0F"
                                           << "Click to capture the dictation shortcut" << QSize(30, 30);
        QTest::newRow("dictation clear") << "dictationClearButton" << "QPushButton" << "\U0001F5D1\uFE0F"
                                         << "Clear dictation shortcut" << QSize(30, 30);
        QTest::newRow("help") << "helpButton" << "QPushButton" << "\U0001F4DC Help" << "" << QSize(-1, -1);
        QTest::newRow("cancel") << "cancelButton" << "QPushButton" << "Cancel" << "" << QSize(-1, -1);
        QTest::newRow("apply") << "okButton" << "QPushButton" << "Apply" << "" << QSize(-1, -1);
    }

    void widgets_as_built() {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(QString, tool_tip);
        QFETCH(QSize, fixed);
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            const QList<QWidget *> found = d->findChildren<QWidget *>(name);
            QCOMPARE(found.size(), 1);
            QWidget *widget = found.first();
            QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), type);
            if (auto *button = qobject_cast<QPushButton *>(widget)) QCOMPARE(button->text(), text);
            if (auto *edit = qobject_cast<QLineEdit *>(widget)) QCOMPARE(edit->placeholderText(), text);
            QCOMPARE(widget->toolTip(), tool_tip);
            if (fixed.width() >= 0) {
                QCOMPARE(widget->minimumWidth(), fixed.width());
                QCOMPARE(widget->maximumWidth(), fixed.width());
            }
            if (fixed.height() >= 0) {
                QCOMPARE(widget->minimumHeight(), fixed.height());
                QCOMPARE(widget->maximumHeight(), fixed.height());
            }
            click(child<QPushButton>(d, "cancelButton"));
        });
    }

    // On a desktop that keeps global keys to itself the dialog says, beside
    // the shortcut fields, which command to bind in the desktop's settings.
    void note_where_the_desktop_binds_keys_data() {
        QTest::addColumn<bool>("wayland");
        QTest::newRow("X11: the shortcuts reach every application") << false;
        QTest::newRow("Wayland without the GlobalShortcuts portal") << true;
    }

    void note_where_the_desktop_binds_keys() {
        QFETCH(bool, wayland);
        // A compositor's name is enough: the test session's bus has no portal.
        std::optional<EnvOverride> session;
        if (wayland) session.emplace("WAYLAND_DISPLAY", QByteArray("wayland-unreachable"));
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            const QList<QLabel *> notes = d->findChildren<QLabel *>(QStringLiteral("shortcutNote"));
            QCOMPARE(notes.size(), wayland ? 1 : 0);
            if (wayland) {
                QVERIFY(notes.first()->isVisible());
                const QString text = notes.first()->text();
                for (const char *command : {"sonavel --toggle", "sonavel --start", "sonavel --stop"}) {
                    QVERIFY2(text.contains(QLatin1String(command)), qPrintable(text));
                }
                // Below the dictation shortcut's row, above the options.
                QVERIFY(notes.first()->y() > child<QLineEdit>(d, "dictation_shortcut_input")->mapTo(notes.first()->parentWidget(), QPoint()).y());
            }
            click(child<QPushButton>(d, "cancelButton"));
        });
    }

    void key_field_and_languages() {
        WindowFixture f(QStringLiteral("sk-secret"));
        RUN_SETTINGS(run, f, [](QDialog *d) {
            // The key field and the combo share their object name (and style).
            const QList<QWidget *> inputs = d->findChildren<QWidget *>(QStringLiteral("inputField"));
            QCOMPARE(inputs.size(), 2);
            auto *key = child<QLineEdit>(d, "inputField");
            QVERIFY(key);
            QCOMPARE(key->echoMode(), QLineEdit::Password);
            QCOMPARE(key->placeholderText(), QStringLiteral("Enter Gemini API key"));
            QVERIFY(key->displayText() != key->text());  // masked on screen
            QVERIFY(!key->displayText().contains(QStringLiteral("secret")));

            auto *combo = child<QComboBox>(d, "inputField");
            QVERIFY(combo);
            QVERIFY(!combo->isEditable());
            QStringList offered;
            for (int i = 0; i < combo->count(); ++i) offered << combo->itemText(i);
            QStringList table;
            for (const Language &language : LANGUAGES()) table << language.name;
            QCOMPARE(offered, table);
            QCOMPARE(offered.first(), QStringLiteral("English"));

            auto *shortcut = child<QLineEdit>(d, "shortcut_input");
            QVERIFY(shortcut->isReadOnly());
            QCOMPARE(shortcut->echoMode(), QLineEdit::Normal);
            click(child<QPushButton>(d, "cancelButton"));
        });
    }

    void switches_in_order() {
        WindowFixture f;
        RUN_SETTINGS(run, f, [](QDialog *d) {
            // The five options, "Hold to talk" with the dictation shortcut,
            // "Keep transcripts after quitting", the clipboard restore and the
            // compact upload.
            const QList<ToggleSwitch *> all = d->findChildren<ToggleSwitch *>();
            QCOMPARE(all.size(), 9);
            ToggleSwitch *hold = switch_for(d, QStringLiteral("dictation_hold"));
            QVERIFY(hold);
            QCOMPARE(hold->parentWidget()->findChild<QLabel *>()->text(), QStringLiteral("Hold to talk"));
            QVERIFY(!hold->isChecked());
            QVERIFY(hold->mapTo(d, QPoint(0, 0)).y() > child<QWidget>(d, "dictation_shortcut_input")->mapTo(d, QPoint(0, 0)).y());
            int previous_top = -1;
            for (const SwitchRow &row : SWITCHES) {
                ToggleSwitch *toggle = switch_for(d, QLatin1String(row.key));
                QVERIFY2(toggle, row.key);
                // Its label is the one on the same row.
                const QList<QLabel *> labels = toggle->parentWidget()->findChildren<QLabel *>();
                QCOMPARE(labels.size(), 1);
                QCOMPARE(labels.first()->text(), QLatin1String(row.label));
                QCOMPARE(labels.first()->objectName(), QStringLiteral("toggleLabel"));
                const int top = toggle->mapTo(d, QPoint(0, 0)).y();
                QVERIFY2(top > previous_top, row.key);
                previous_top = top;
            }
            // Then the clipboard restore, off by default.
            ToggleSwitch *restore = switch_for(d, QStringLiteral("restore_clipboard"));
            QVERIFY(restore);
            QVERIFY(!restore->isChecked());
            QCOMPARE(restore->parentWidget()->findChild<QLabel *>()->text(),
                     QStringLiteral("Restore the clipboard after pasting"));
            QVERIFY(restore->mapTo(d, QPoint(0, 0)).y() > previous_top);
            previous_top = restore->mapTo(d, QPoint(0, 0)).y();
            // Last, the compact upload, off by default, and the line that says
            // what it does under it.
            ToggleSwitch *compact = switch_for(d, QStringLiteral("compact_upload"));
            QVERIFY(compact);
            QVERIFY(!compact->isChecked());
            QCOMPARE(compact->parentWidget()->findChild<QLabel *>()->text(), QStringLiteral("Compact upload"));
            QVERIFY(compact->mapTo(d, QPoint(0, 0)).y() > previous_top);
            auto *hint = child<QLabel>(d, "optionHint");
            QVERIFY(hint);
            QCOMPARE(hint->text(), QStringLiteral("Sends the audio as Ogg Vorbis, about a twelfth of the size: for "
                                                  "slow or metered connections."));
            QCOMPARE(compact->accessibleDescription(), hint->text());
            QVERIFY(hint->isVisible());
            QVERIFY(hint->mapTo(d, QPoint(0, 0)).y() > compact->mapTo(d, QPoint(0, 0)).y());
            // The form holds it whole (it scrolls to it where the screen is short).
            QWidget *form = child<QScrollArea>(d, "settingsScroll")->widget();
            QVERIFY(form->isAncestorOf(hint));
            QVERIFY(form->rect().contains(QRect(hint->mapTo(form, QPoint(0, 0)), hint->size())));
            click(child<QPushButton>(d, "cancelButton"));
        });
    }

    // ---- form initialisation ---------------------------------------------------

    void form_initialisation_data() {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<QList<bool>>("switches");  // in the order of SWITCHES
        // Every pair of switches differs in one of the rows, so a switch that
        // shows another one's setting is seen.

        QTest::newRow("exact language, all on")
            << QJsonObject{{"language", "Spanish"},      {"shortcut", "Ctrl+Alt+K"},
                           {"enhance_mode", true},        {"json_prompt_mode", true},
                           {"pin_on_top", true},          {"run_at_startup", true},
                           {"auto_enter_after_paste", true}}
            << "sk-123" << "Spanish" << "Ctrl+Alt+K" << QList<bool>{true, true, true, true, true};
        QTest::newRow("unknown language, all off, no key")
            << QJsonObject{{"language", "Klingon"},      {"shortcut", "Alt+X"},
                           {"enhance_mode", false},       {"json_prompt_mode", false},
                           {"pin_on_top", false},         {"run_at_startup", false},
                           {"auto_enter_after_paste", false}}
            << "" << "English" << "Alt+X" << QList<bool>{false, false, false, false, false};
        QTest::newRow("language differing in case only")
            << QJsonObject{{"language", "spanish"}, {"enhance_mode", true}, {"run_at_startup", true}} << "k"
            << "English" << "Alt+X" << QList<bool>{true, false, true, true, false};
        QTest::newRow("last language, mixed switches")
            << QJsonObject{{"language", LANGUAGES().last().name}, {"json_prompt_mode", true},
                           {"run_at_startup", true}, {"pin_on_top", false}}
            << "k" << LANGUAGES().last().name << "Alt+X" << QList<bool>{false, true, false, true, false};
        QTest::newRow("empty shortcut, no auto-enter member")
            << QJsonObject{{"shortcut", ""}, {"enhance_mode", true}, {"pin_on_top", false}} << "k" << "English" << ""
            << QList<bool>{true, false, false, false, false};
    }

    void form_initialisation() {
        QFETCH(QJsonObject, config);
        QFETCH(QString, key);
        QFETCH(QString, language);
        QFETCH(QString, shortcut);
        QFETCH(QList<bool>, switches);
        QVERIFY(write_config(config));
        WindowFixture f(key);
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *combo = child<QComboBox>(d, "inputField");
            QCOMPARE(combo->currentText(), language);
            auto *shortcut_field = child<QLineEdit>(d, "shortcut_input");
            QCOMPARE(shortcut_field->text(), shortcut);
            auto *key_field = child<QLineEdit>(d, "inputField");
            QCOMPARE(key_field->text(), key);
            QCOMPARE(key_field->echoMode(), QLineEdit::Password);
            for (int i = 0; i < 5; ++i) {
                ToggleSwitch *toggle = switch_for(d, QLatin1String(SWITCHES[i].key));
                QVERIFY2(toggle->isChecked() == switches[i], SWITCHES[i].key);
            }
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
    }

    void unknown_language_is_applied_as_english() {
        QVERIFY(write_config({{"language", "Klingon"}}));
        WindowFixture f;
        QCOMPARE(f.window->settings->language, QStringLiteral("Klingon"));
        RUN_SETTINGS(run, f, [](QDialog *d) { click(child<QPushButton>(d, "okButton")); });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(f.window->settings->language, QStringLiteral("English"));
        QCOMPARE(read_config().value("language").toString(), QStringLiteral("English"));
    }

    // ---- shortcut capture through the main window's filter ---------------------

    void capture_data() {
        QTest::addColumn<bool>("capture_button");
        QTest::addColumn<QList<int>>("presses");
        QTest::addColumn<QString>("expected");

        const QString untouched = QStringLiteral("Alt+X");
        QTest::newRow("Ctrl+Shift+D") << false << QList<int>{combined(Qt::CTRL | Qt::SHIFT | Qt::Key_D)}
                                      << native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
        QTest::newRow("Shift alone") << false << QList<int>{Qt::Key_Shift} << untouched;
        QTest::newRow("Shift alone, held") << false << QList<int>{combined(Qt::SHIFT | Qt::Key_Shift)} << untouched;
        QTest::newRow("Control alone") << false << QList<int>{Qt::Key_Control} << untouched;
        QTest::newRow("Alt alone") << false << QList<int>{Qt::Key_Alt} << untouched;
        QTest::newRow("Meta alone") << false << QList<int>{Qt::Key_Meta} << untouched;
        QTest::newRow("Escape is a shortcut, not Cancel") << false << QList<int>{Qt::Key_Escape}
                                                          << native_text(QKeyCombination(Qt::Key_Escape));
        QTest::newRow("Return is a shortcut, not Apply") << false << QList<int>{Qt::Key_Return}
                                                         << native_text(QKeyCombination(Qt::Key_Return));
        QTest::newRow("keypad Enter is a shortcut, not Apply")
            << false << QList<int>{combined(Qt::KeypadModifier | Qt::Key_Enter)}
            << native_text(Qt::KeypadModifier | Qt::Key_Enter);
        QTest::newRow("the last combination wins")
            << false
            << QList<int>{combined(Qt::CTRL | Qt::ALT | Qt::Key_K), Qt::Key_Shift, combined(Qt::ALT | Qt::Key_F5)}
            << native_text(Qt::ALT | Qt::Key_F5);
        QTest::newRow("capture button, nothing pressed") << true << QList<int>{} << PRESS_KEYS;
        QTest::newRow("capture button, Ctrl+Alt+K") << true << QList<int>{combined(Qt::CTRL | Qt::ALT | Qt::Key_K)}
                                                    << native_text(Qt::CTRL | Qt::ALT | Qt::Key_K);
        // The field is editable now, but a letter still replaces the text
        // instead of being typed into it, and Backspace deletes nothing.
        QTest::newRow("capture button, a plain letter") << true << QList<int>{Qt::Key_A}
                                                        << native_text(QKeyCombination(Qt::Key_A));
        QTest::newRow("capture button, Backspace") << true << QList<int>{Qt::Key_Backspace}
                                                   << native_text(QKeyCombination(Qt::Key_Backspace));
        QTest::newRow("capture button, modifier alone") << true << QList<int>{Qt::Key_Control} << PRESS_KEYS;
        // Only a bare Tab moves on (see tab_leaves_the_shortcut_fields).
        QTest::newRow("Ctrl+Tab is a shortcut") << false << QList<int>{combined(Qt::CTRL | Qt::Key_Tab)}
                                                << native_text(Qt::CTRL | Qt::Key_Tab);
    }

    // Tab and Shift+Tab move the keyboard on from either shortcut field, also
    // while a capture runs, and leave its text as it was: the keyboard is never
    // caught in the field.
    void tab_leaves_the_shortcut_fields_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("capture");
        QTest::addColumn<int>("press");
        QTest::addColumn<QString>("next");  // object name of the widget that has the focus after it
        const int tab = combined(QKeyCombination(Qt::Key_Tab));
        const int back = combined(Qt::SHIFT | Qt::Key_Backtab);
        QTest::newRow("show/hide, Tab") << "shortcut_input" << "" << tab << "captureButton";
        QTest::newRow("show/hide, Shift+Tab") << "shortcut_input" << "" << back << "vocabularyInput";
        QTest::newRow("show/hide, Tab while capturing") << "shortcut_input" << "captureButton" << tab << "captureButton";
        QTest::newRow("dictation, Tab") << "dictation_shortcut_input" << "" << tab << "dictationCaptureButton";
        QTest::newRow("dictation, Shift+Tab") << "dictation_shortcut_input" << "" << back << "captureButton";
    }

    void tab_leaves_the_shortcut_fields() {
        QFETCH(QString, field);
        QFETCH(QString, capture);
        QFETCH(int, press);
        QFETCH(QString, next);
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *edit = child<QLineEdit>(d, qPrintable(field));
            if (capture.isEmpty()) {
                click(edit);
            } else {
                click(child<QPushButton>(d, qPrintable(capture)));
            }
            QCOMPARE(QApplication::focusWidget(), edit);
            const QString before = edit->text();
            press_keys({press});
            QCOMPARE(edit->text(), before);
            QVERIFY(QApplication::focusWidget());
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
    }

    void capture() {
        QFETCH(bool, capture_button);
        QFETCH(QList<int>, presses);
        QFETCH(QString, expected);
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *field = child<QLineEdit>(d, "shortcut_input");
            QCOMPARE(field->text(), QStringLiteral("Alt+X"));
            if (capture_button) {
                click(child<QPushButton>(d, "captureButton"));
                QCOMPARE(field->text(), PRESS_KEYS);
                QVERIFY(!field->isReadOnly());
                QCOMPARE(QApplication::focusWidget(), field);
            } else {
                QVERIFY(field->isReadOnly());
                click(field);
                QCOMPARE(QApplication::focusWidget(), field);
            }
            press_keys(presses);
            QCOMPARE(field->text(), expected);
            // Neither applied nor cancelled by any of these keys.
            QVERIFY(d->isVisible());
            QCOMPARE(QApplication::activeModalWidget(), d);
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
        QCOMPARE(f.window->settings->shortcut, QStringLiteral("Alt+X"));
    }

    // The same through the X server, as a keyboard delivers the keys: the
    // modifiers then come with the platform's own key codes and flags.
    void capture_from_the_x_keyboard_data() {
        QTest::addColumn<QString>("pressed");  // xdotool's names
        QTest::addColumn<QString>("expected");
        QTest::newRow("Ctrl+Shift+D") << "ctrl+shift+d" << native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
        QTest::newRow("Alt+F5") << "alt+F5" << native_text(Qt::ALT | Qt::Key_F5);
        QTest::newRow("Shift alone") << "shift" << "Alt+X";
        QTest::newRow("Control alone") << "ctrl" << "Alt+X";
        QTest::newRow("Alt alone") << "alt" << "Alt+X";
        QTest::newRow("Super alone") << "super" << "Alt+X";
        QTest::newRow("Escape") << "Escape" << native_text(QKeyCombination(Qt::Key_Escape));
        QTest::newRow("Return") << "Return" << native_text(QKeyCombination(Qt::Key_Return));
    }

    void capture_from_the_x_keyboard() {
        QFETCH(QString, pressed);
        QFETCH(QString, expected);
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *field = child<QLineEdit>(d, "shortcut_input");
            click(field);
            QCOMPARE(QApplication::focusWidget(), field);
            // Counts the presses that reach the field. Installed last, it sees
            // each one before the window's filter does.
            int presses_seen = 0;
            struct Counter : QObject {
                int *count;
                explicit Counter(int *c) : count(c) {}
                bool eventFilter(QObject *, QEvent *event) override {
                    if (event->type() == QEvent::KeyPress) ++*count;
                    return false;
                }
            } counter(&presses_seen);
            field->installEventFilter(&counter);
            press_x_keys(pressed);
            QTRY_COMPARE(presses_seen, int(pressed.count(QLatin1Char('+')) + 1));
            QCoreApplication::processEvents();
            field->removeEventFilter(&counter);
            QCOMPARE(field->text(), expected);
            QVERIFY(d->isVisible());
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
    }

    // ---- Apply and the global shortcut -----------------------------------------

    void apply_leaves_registration_alone_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("held");  // what the manager holds before, in Qt's and xdotool's names
        QTest::addColumn<QString>("held_x");
        QTest::addColumn<QList<int>>("presses");
        QTest::newRow("field untouched") << "Alt+X" << "Alt+X" << "alt+x" << QList<int>{};
        QTest::newRow("same combination captured again")
            << "Alt+X" << "Alt+X" << "alt+x" << QList<int>{combined(Qt::ALT | Qt::Key_X)};
        QTest::newRow("no shortcut stored") << "" << "Ctrl+Alt+J" << "ctrl+alt+j" << QList<int>{};
    }

    // The registration in force before the dialog runs a counter instead of the
    // window toggle: were it unregistered, or registered again (with the
    // toggle), the key would no longer reach the counter.
    void apply_leaves_registration_alone() {
        QFETCH(QString, stored);
        QFETCH(QString, held);
        QFETCH(QString, held_x);
        QFETCH(QList<int>, presses);
        QVERIFY(write_config({{"shortcut", stored}}));
        WindowFixture f;
        int presses_seen = 0;
        QVERIFY(f.window->hotkey_manager->register_shortcut(held, [&presses_seen] { ++presses_seen; }, true));
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            if (!presses.isEmpty()) capture_shortcut(d, presses);
            if (QTest::currentTestFailed()) return;
            QCOMPARE(child<QLineEdit>(d, "shortcut_input")->text(), stored);
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QCOMPARE(f.window->settings->shortcut, stored);

        press_x_keys(held_x);
        QTRY_COMPARE(presses_seen, 1);
        QVERIFY(f.window->isVisible());
    }

    void apply_registers_a_changed_shortcut_data() {
        QTest::addColumn<int>("pressed");
        QTest::addColumn<QString>("pressed_x");  // the same in xdotool's names
        QTest::newRow("Ctrl+Shift+D") << combined(Qt::CTRL | Qt::SHIFT | Qt::Key_D) << "ctrl+shift+d";
        QTest::newRow("a function key alone") << combined(QKeyCombination(Qt::Key_F7)) << "F7";
    }

    void apply_registers_a_changed_shortcut() {
        QFETCH(int, pressed);
        QFETCH(QString, pressed_x);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(w.hotkey_manager->is_registered());
        const QString wanted = native_text(QKeyCombination::fromCombined(pressed));
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            capture_shortcut(d, {pressed});
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QCOMPARE(run.shortcut_at_close, wanted);
        QCOMPARE(w.settings->shortcut, wanted);
        QCOMPARE(read_config().value("shortcut").toString(), wanted);

        // The new combination shows and hides the window from anywhere...
        QVERIFY(w.isVisible());
        press_x_keys(pressed_x);
        QTRY_VERIFY(!w.isVisible());
        press_x_keys(pressed_x);
        QTRY_VERIFY(w.isVisible());
        // ...and the old one is free for other programs again.
        QCOMPARE(probe_grab(QStringLiteral("alt"), QStringLiteral("x")), QStringLiteral("grabbed"));
    }

    void apply_with_a_failing_shortcut_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("grab");  // another client's grab: modifiers, keysym
        QTest::addColumn<bool>("capture_button");
        QTest::addColumn<QList<int>>("presses");
        QTest::addColumn<QString>("attempted");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("previous_x");  // the previous shortcut in xdotool's names; empty: none

        const int ctrl_shift_d = combined(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
        const QString in_use = IN_USE.arg(native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
        const QString prompt_refused = QStringLiteral("Could not register shortcut: '%1'. %2").arg(PRESS_KEYS, NOT_KEYS);
        QTest::newRow("held by another client")
            << "Alt+X" << QStringList{"ctrl+shift", "d"} << false << QList<int>{ctrl_shift_d}
            << native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D) << in_use << "alt+x";
        QTest::newRow("capture started, no key pressed")
            << "Alt+X" << QStringList{} << true << QList<int>{} << PRESS_KEYS << prompt_refused << "alt+x";
        QTest::newRow("capture started, no key pressed, other shortcut before")
            << "Ctrl+Alt+J" << QStringList{} << true << QList<int>{} << PRESS_KEYS << prompt_refused << "ctrl+alt+j";
        QTest::newRow("held elsewhere, nothing stored before")
            << "" << QStringList{"ctrl+shift", "d"} << false << QList<int>{ctrl_shift_d}
            << native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D) << in_use << "";
    }

    void apply_with_a_failing_shortcut() {
        QFETCH(QString, stored);
        QFETCH(QStringList, grab);
        QFETCH(bool, capture_button);
        QFETCH(QList<int>, presses);
        QFETCH(QString, attempted);
        QFETCH(QString, message);
        QFETCH(QString, previous_x);
        KeyGrabber other_client;
        if (!grab.isEmpty()) QCOMPARE(other_client.start(grab), QStringLiteral("grabbed"));
        QVERIFY(write_config({{"shortcut", stored}}));
        WindowFixture f;
        DictationWindow &w = *f.window;
        QCOMPARE(w.hotkey_manager->is_registered(), !stored.isEmpty());

        MessageBoxRecorder boxes;
        const QDialog *settings_dialog = nullptr;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            settings_dialog = d;
            if (capture_button) click(child<QPushButton>(d, "captureButton"));
            if (!presses.isEmpty()) capture_shortcut(d, presses);
            if (QTest::currentTestFailed()) return;
            QCOMPARE(child<QLineEdit>(d, "shortcut_input")->text(), attempted);
            // The other settings are written all the same.
            click(switch_for(d, QStringLiteral("enhance_mode")));
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
        QCOMPARE(boxes.boxes[0].text, message);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.boxes[0].parent_title, QStringLiteral("Sonavel Settings"));
        QCOMPARE(boxes.boxes[0].parent_address, quintptr(settings_dialog));

        QCOMPARE(run.shortcut_at_close, stored);
        QCOMPARE(w.settings->shortcut, stored);
        QCOMPARE(read_config().value("shortcut").toString(), stored);
        QVERIFY(w.settings->enhance_mode);
        QCOMPARE(read_config().value("enhance_mode").toBool(), true);

        if (previous_x.isEmpty()) {
            QVERIFY(!w.hotkey_manager->is_registered());
        } else {
            // The previous shortcut is in force again, with the window toggle.
            QVERIFY(w.isVisible());
            press_x_keys(previous_x);
            QTRY_VERIFY(!w.isVisible());
        }
    }

    // A combination that typing produces would be taken from every other
    // application: it is refused before the shortcut in force is let go.
    void apply_refuses_a_shortcut_typing_needs_data() {
        QTest::addColumn<int>("pressed");
        QTest::addColumn<QStringList>("probe");  // another client's grab of it: modifiers, keysym
        QTest::newRow("Return") << combined(QKeyCombination(Qt::Key_Return)) << QStringList{"none", "Return"};
        QTest::newRow("a letter") << combined(QKeyCombination(Qt::Key_X)) << QStringList{"none", "x"};
        QTest::newRow("Shift with a letter") << combined(Qt::SHIFT | Qt::Key_X) << QStringList{"shift", "x"};
        QTest::newRow("Shift with a function key") << combined(Qt::SHIFT | Qt::Key_F7) << QStringList{"shift", "F7"};
    }

    void apply_refuses_a_shortcut_typing_needs() {
        QFETCH(int, pressed);
        QFETCH(QStringList, probe);
        WindowFixture f;
        DictationWindow &w = *f.window;
        const QString attempted = native_text(QKeyCombination::fromCombined(pressed));
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            capture_shortcut(d, {pressed});
            if (QTest::currentTestFailed()) return;
            QCOMPARE(child<QLineEdit>(d, "shortcut_input")->text(), attempted);
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
        QCOMPARE(boxes.boxes[0].text,
                 QStringLiteral("Could not register shortcut: '%1'. %2").arg(attempted, NEEDS_MODIFIER));
        QCOMPARE(boxes.boxes[0].parent_title, QStringLiteral("Sonavel Settings"));
        QCOMPARE(run.shortcut_at_close, QStringLiteral("Alt+X"));
        QCOMPARE(w.settings->shortcut, QStringLiteral("Alt+X"));
        QCOMPARE(read_config().value("shortcut").toString(), QStringLiteral("Alt+X"));

        // Nobody holds the refused combination, and Alt+X still works.
        QCOMPARE(probe_grab(probe[0], probe[1]), QStringLiteral("grabbed"));
        press_x_keys(QStringLiteral("alt+x"));
        QTRY_VERIFY(!w.isVisible());
    }

    // A shortcut saved before the rule existed, or written by hand.
    void start_up_refuses_a_saved_shortcut_typing_needs_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("probe");
        QTest::addColumn<QString>("refusal");  // empty: registered
        QTest::newRow("a letter") << "X" << QStringList{"none", "x"} << NEEDS_MODIFIER;
        QTest::newRow("Return") << "Return" << QStringList{"none", "Return"} << NEEDS_MODIFIER;
        QTest::newRow("Shift with a letter") << "Shift+X" << QStringList{"shift", "x"} << NEEDS_MODIFIER;
        QTest::newRow("a function key alone") << "F8" << QStringList{"none", "F8"} << "";
    }

    void start_up_refuses_a_saved_shortcut_typing_needs() {
        QFETCH(QString, saved);
        QFETCH(QStringList, probe);
        QFETCH(QString, refusal);
        QVERIFY(write_config({{"shortcut", saved}}));
        MessageBoxRecorder boxes;
        WindowFixture f;
        DictationWindow &w = *f.window;
        QCOMPARE(w.settings->shortcut, saved);
        if (refusal.isEmpty()) {
            QCOMPARE(boxes.boxes.size(), size_t(0));
            QVERIFY(w.hotkey_manager->is_registered());
            QVERIFY(probe_grab(probe[0], probe[1]).startsWith(QLatin1String("busy")));
            return;
        }
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Could not register '%1'. %2").arg(saved, refusal));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.boxes[0].parent_address, quintptr(&w));
        QVERIFY(!w.hotkey_manager->is_registered());
        QCOMPARE(probe_grab(probe[0], probe[1]), QStringLiteral("grabbed"));
    }

    // A saved shortcut another program holds, or a text far too long to be
    // one: the start-up box says why, at once, and the lines stay short.
    void start_up_tells_why_a_saved_shortcut_failed_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("held");  // by another program, or empty
        QTest::addColumn<QString>("text");
        QTest::newRow("held by another program")
            << "Ctrl+Alt+J" << QStringList{"ctrl+alt", "j"}
            << "Could not register 'Ctrl+Alt+J'. 'ctrl+alt+j' is already taken by another application.";
        QTest::newRow("200,000 characters")
            << QStringLiteral("Ctrl+") + QString(200000, u'J') << QStringList{}
            << QStringLiteral("Could not register 'Ctrl+%1...'. It is too long to be a key combination.")
                   .arg(QString(35, u'J'));
    }

    void start_up_tells_why_a_saved_shortcut_failed() {
        QFETCH(QString, saved);
        QFETCH(QStringList, held);
        QFETCH(QString, text);
        KeyGrabber other;
        if (!held.isEmpty()) QCOMPARE(other.start(held), QStringLiteral("grabbed"));
        QVERIFY(write_config({{"shortcut", saved}}));
        MessageBoxRecorder boxes;
        CapturedStdout out;
        QElapsedTimer clock;
        clock.start();
        WindowFixture f;
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), size_t(1), 5000);
        const qint64 elapsed = clock.elapsed();
        const QStringList lines = out.finish();
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
        QCOMPARE(boxes.boxes[0].text, text);
        QVERIFY(!f.window->hotkey_manager->is_registered());
        QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
        for (const QString &line : lines) QVERIFY2(line.size() < 300, qPrintable(line.left(300)));
    }

    // ---- the dictation shortcut ----------------------------------------------------

    // Its field captures keys as the show/hide field does; its bin empties it.
    void dictation_capture_data() {
        QTest::addColumn<bool>("capture_button");
        QTest::addColumn<QList<int>>("presses");
        QTest::addColumn<bool>("clear_after");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Ctrl+Alt+D") << false << QList<int>{combined(Qt::CTRL | Qt::ALT | Qt::Key_D)} << false
                                    << native_text(Qt::CTRL | Qt::ALT | Qt::Key_D);
        QTest::newRow("Shift alone") << false << QList<int>{Qt::Key_Shift} << false << "Ctrl+Alt+J";
        QTest::newRow("capture button, F9") << true << QList<int>{combined(QKeyCombination(Qt::Key_F9))} << false
                                            << native_text(QKeyCombination(Qt::Key_F9));
        QTest::newRow("capture button, nothing pressed") << true << QList<int>{} << false << PRESS_KEYS;
        QTest::newRow("captured, then cleared") << false << QList<int>{combined(Qt::CTRL | Qt::ALT | Qt::Key_D)}
                                                << true << "";
    }

    void dictation_capture() {
        QFETCH(bool, capture_button);
        QFETCH(QList<int>, presses);
        QFETCH(bool, clear_after);
        QFETCH(QString, expected);
        QVERIFY(write_config({{"dictation_shortcut", "Ctrl+Alt+J"}}));
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *field = child<QLineEdit>(d, "dictation_shortcut_input");
            QCOMPARE(field->text(), QStringLiteral("Ctrl+Alt+J"));
            QVERIFY(field->isReadOnly());
            if (capture_button) {
                click(child<QPushButton>(d, "dictationCaptureButton"));
                QCOMPARE(QApplication::focusWidget(), field);
                press_keys(presses);
            } else {
                capture_shortcut(d, presses, "dictation_shortcut_input");
            }
            if (clear_after) click(child<QPushButton>(d, "dictationClearButton"));
            QCOMPARE(field->text(), expected);
            // The show/hide field is left alone.
            QCOMPARE(child<QLineEdit>(d, "shortcut_input")->text(), QStringLiteral("Alt+X"));
            QVERIFY(d->isVisible());
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
        QCOMPARE(f.window->settings->dictation_shortcut, QStringLiteral("Ctrl+Alt+J"));
    }

    // Apply with the dictation row: what is registered, what config.json holds
    // (the eight members exactly, then the extra ones), and the "Shortcut
    // Error" box for a change that cannot be made.
    void apply_dictation_shortcut_data() {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QStringList>("grab");  // another client's grab: modifiers, keysym
        QTest::addColumn<QList<int>>("presses");            // captured into the dictation field
        QTest::addColumn<QList<int>>("show_hide_presses");  // captured into the show/hide field
        QTest::addColumn<bool>("clear");
        QTest::addColumn<bool>("flip_hold");
        QTest::addColumn<QString>("box");        // the warning's text; empty: none
        QTest::addColumn<QString>("dictation");  // the setting afterwards
        QTest::addColumn<QString>("tail");       // what config.json holds after the eight members
        QTest::addColumn<QStringList>("held");   // a combination we hold afterwards; empty: none registered
        QTest::addColumn<QStringList>("free");   // a combination free afterwards

        const int ctrl_alt_d = combined(Qt::CTRL | Qt::ALT | Qt::Key_D);
        const int ctrl_shift_d = combined(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
        const int ctrl_alt_j = combined(Qt::CTRL | Qt::ALT | Qt::Key_J);
        const QJsonObject stored{{"dictation_shortcut", "Ctrl+Alt+J"}};
        const QString stored_tail = R"(, "dictation_shortcut": "Ctrl+Alt+J")";
        const QString error = QStringLiteral("Could not register shortcut: '%1'. %2");

        QTest::newRow("nothing set: the file keeps its eight members")
            << QJsonObject{} << QStringList{} << QList<int>{} << QList<int>{} << false << false << "" << "" << ""
            << QStringList{} << QStringList{};
        QTest::newRow("captured: an extra member")
            << QJsonObject{} << QStringList{} << QList<int>{ctrl_alt_d} << QList<int>{} << false << false << ""
            << "Ctrl+Alt+D" << R"(, "dictation_shortcut": "Ctrl+Alt+D")" << QStringList{"ctrl+alt", "d"}
            << QStringList{};
        QTest::newRow("hold to talk: an extra member")
            << QJsonObject{} << QStringList{} << QList<int>{} << QList<int>{} << false << true << "" << ""
            << R"(, "dictation_hold": true)" << QStringList{} << QStringList{};
        QTest::newRow("stored with wrong types: written back as defaults")
            << QJsonObject{{"dictation_shortcut", 7}, {"dictation_hold", "yes"}} << QStringList{} << QList<int>{}
            << QList<int>{} << false << false << "" << "" << "" << QStringList{} << QStringList{};
        QTest::newRow("the show/hide shortcut's keys")
            << QJsonObject{} << QStringList{} << QList<int>{combined(Qt::ALT | Qt::Key_X)} << QList<int>{} << false
            << false
            << error.arg("Alt+X", "It is already the shortcut that shows and hides the window.") << "" << ""
            << QStringList{} << QStringList{};
        QTest::newRow("refused by the validity rule")
            << QJsonObject{} << QStringList{} << QList<int>{combined(QKeyCombination(Qt::Key_D))} << QList<int>{}
            << false << false << error.arg("D", NEEDS_MODIFIER) << "" << "" << QStringList{}
            << QStringList{"none", "d"};
        QTest::newRow("held by another client: the previous one stays")
            << stored << QStringList{"ctrl+shift", "d"} << QList<int>{ctrl_shift_d} << QList<int>{} << false
            << false << IN_USE.arg(native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D)) << "Ctrl+Alt+J" << stored_tail
            << QStringList{"ctrl+alt", "j"} << QStringList{};
        QTest::newRow("cleared: the member goes, the keys are free")
            << stored << QStringList{} << QList<int>{} << QList<int>{} << true << false << "" << "" << ""
            << QStringList{} << QStringList{"ctrl+alt", "j"};
        QTest::newRow("show/hide set to the dictation shortcut's keys")
            << stored << QStringList{} << QList<int>{} << QList<int>{ctrl_alt_j} << false << false
            << error.arg("Ctrl+Alt+J", "It is already the dictation shortcut.") << "Ctrl+Alt+J" << stored_tail
            << QStringList{"ctrl+alt", "j"} << QStringList{};
    }

    void apply_dictation_shortcut() {
        QFETCH(QJsonObject, config);
        QFETCH(QStringList, grab);
        QFETCH(QList<int>, presses);
        QFETCH(QList<int>, show_hide_presses);
        QFETCH(bool, clear);
        QFETCH(bool, flip_hold);
        QFETCH(QString, box);
        QFETCH(QString, dictation);
        QFETCH(QString, tail);
        QFETCH(QStringList, held);
        QFETCH(QStringList, free);
        KeyGrabber other_client;
        if (!grab.isEmpty()) QCOMPARE(other_client.start(grab), QStringLiteral("grabbed"));
        if (!config.isEmpty()) QVERIFY(write_config(config));
        WindowFixture f;
        DictationWindow &w = *f.window;
        const bool hold_before = w.settings->dictation_hold;

        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            if (!presses.isEmpty()) capture_shortcut(d, presses, "dictation_shortcut_input");
            if (!show_hide_presses.isEmpty()) capture_shortcut(d, show_hide_presses);
            if (clear) click(child<QPushButton>(d, "dictationClearButton"));
            if (flip_hold) click(switch_for(d, QStringLiteral("dictation_hold")));
            if (QTest::currentTestFailed()) return;
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        if (box.isEmpty()) {
            QCOMPARE(boxes.boxes.size(), size_t(0));
        } else {
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
            QCOMPARE(boxes.boxes[0].text, box);
            QCOMPARE(boxes.boxes[0].parent_title, QStringLiteral("Sonavel Settings"));
        }
        QCOMPARE(w.settings->dictation_shortcut, dictation);
        QCOMPARE(run.dictation_at_close, dictation);
        QCOMPARE(w.settings->dictation_hold, hold_before != flip_hold);
        // The show/hide shortcut is as it was.
        QCOMPARE(w.settings->shortcut, QStringLiteral("Alt+X"));
        const QString expected = defaults_line_with(tail);
        QCOMPARE(QString::fromLatin1(config_bytes()), expected);

        QCOMPARE(w.hotkey_manager->is_dictation_registered(), !held.isEmpty());
        if (!held.isEmpty()) QVERIFY(probe_grab(held[0], held[1]).startsWith(QLatin1String("busy")));
        other_client.release();
        if (!free.isEmpty()) QCOMPARE(probe_grab(free[0], free[1]), QStringLiteral("grabbed"));
        // Alt+X still shows and hides the window.
        press_x_keys(QStringLiteral("alt+x"));
        QTRY_VERIFY(!w.isVisible());
    }

    // ---- the API key -------------------------------------------------------------

    void apply_api_key_data() {
        QTest::addColumn<bool>("edit_field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");  // "<none>": deleted
        QTest::addColumn<bool>("model_dropped");
        QTest::newRow("surrounding spaces are trimmed") << true << "  new-key  " << "new-key" << true;
        QTest::newRow("unchanged key keeps its model") << false << "" << "old-key" << false;
        QTest::newRow("unchanged key typed again keeps its model") << true << " old-key " << "old-key" << false;
        QTest::newRow("emptied field deletes the key") << true << "" << "<none>" << true;
        QTest::newRow("blank field deletes the key") << true << "   " << "<none>" << true;
    }

    void apply_api_key() {
        QFETCH(bool, edit_field);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, model_dropped);
        WindowFixture f(QStringLiteral("old-key"));
        DictationWindow &w = *f.window;
        auto models = std::make_shared<QStringList>();
        record_models(*w.model_manager, models);
        QVERIFY(w.model_manager->ensure_model(&w));
        // A model made with the old key, for the dialog to drop.
        QVERIFY(w.model_manager->get_model());

        RUN_SETTINGS(run, f, [&](QDialog *d) {
            if (edit_field) retype(child<QLineEdit>(d, "inputField"), typed);
            if (QTest::currentTestFailed()) return;
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(stored_key(f), stored);
        QCOMPARE(w.settings->api_key, stored == "<none>" ? QString() : stored);
        if (!model_dropped) {
            // The key in use is the one the model was made with: it stays.
            QVERIFY(w.model_manager->get_model());
            QCOMPARE(*models, QStringList{"old-key"});
            return;
        }
        // The model made with the earlier key is gone.
        QVERIFY(!w.model_manager->get_model());
        if (stored != "<none>") {
            // The next transcription builds its model with the key now stored.
            QVERIFY(w.model_manager->ensure_model(&w));
            QCOMPARE(*models, (QStringList{"old-key", stored}));
        } else {
            MessageBoxRecorder boxes;
            QVERIFY(!w.model_manager->ensure_model(&w));
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key Missing"));
            QCOMPARE(*models, QStringList{"old-key"});
        }
    }

    // A key deleted in the dialog is deleted for the retry of a failed
    // transcription too: the model made with it is not used again.
    void retry_after_the_key_is_deleted_sends_nothing_data() {
        QTest::addColumn<bool>("clear_button");
        QTest::newRow("clear button, then Cancel") << true;
        QTest::newRow("Apply with an empty field") << false;
    }

    void retry_after_the_key_is_deleted_sends_nothing() {
        QFETCH(bool, clear_button);
        WindowFixture f(QStringLiteral("old-key"));
        DictationWindow &w = *f.window;
        auto models = std::make_shared<QStringList>();
        record_models(*w.model_manager, models);
        f.record_and_stop();
        QTRY_COMPARE(f.worker->started.load(), 1);
        f.worker->release(QStringLiteral("error"), QStringLiteral("the service is busy"));
        QTRY_VERIFY(w.retry_mode);

        RUN_SETTINGS(run, f, [&](QDialog *d) {
            if (clear_button) {
                click(child<QPushButton>(d, "clearButton"));
                click(child<QPushButton>(d, "cancelButton"));
            } else {
                retype(child<QLineEdit>(d, "inputField"), QString());
                click(child<QPushButton>(d, "okButton"));
            }
        });
        QCOMPARE(stored_key(f), QStringLiteral("<none>"));

        MessageBoxRecorder boxes;
        click(w.record_btn);  // the retry button now
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key Missing"));
        QCOMPARE(f.worker->started.load(), 1);
        QVERIFY(!w.model_manager->get_model());
        QCOMPARE(*models, QStringList{"old-key"});
        QVERIFY(!w.is_processing);
    }

    // A config.json cut short is no reason to lose the key: the field shows it,
    // and Apply keeps it.
    void a_damaged_settings_file_keeps_the_key() {
        // (Not a raw string: moc loses its way in one with an odd number of quotes.)
        const QByteArray cut_short = "{\"language\": \"Urdu\", \"enhance_mo";
        QDir().mkpath(CONFIG_DIR());
        QFile file(config_path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cut_short);
        file.close();
        WindowFixture f(QStringLiteral("stored-key"));
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            QCOMPARE(child<QLineEdit>(d, "inputField")->text(), QStringLiteral("stored-key"));
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(stored_key(f), QStringLiteral("stored-key"));
        QCOMPARE(f.window->settings->api_key, QStringLiteral("stored-key"));
        // The damaged file is kept beside the new one.
        QFile kept(config_path() + QStringLiteral(".bad"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), cut_short);
        QCOMPARE(read_config().value("shortcut").toString(), QStringLiteral("Alt+X"));
    }

    // A key that cannot be stored (or deleted) is reported, and nothing else is
    // applied: the dialog stays open as the user left it, so Apply can be tried
    // again and Cancel still changes nothing.
    void apply_stops_when_the_key_store_fails_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("failed");  // what could not be done to the key
        QTest::addColumn<QString>("stored_after");
        QTest::newRow("new key") << "new-key" << "stored" << "new-key";
        QTest::newRow("emptied field") << "" << "deleted" << "<none>";
    }

    void apply_stops_when_the_key_store_fails() {
        QFETCH(QString, typed);
        QFETCH(QString, failed);
        QFETCH(QString, stored_after);
        WindowFixture f(QStringLiteral("old-key"));
        DictationWindow &w = *f.window;
        const QStringList before = settings_state(f);
        f.keys->failure = QStringLiteral("the keyring is locked");
        MessageBoxRecorder boxes;
        const QDialog *settings_dialog = nullptr;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            settings_dialog = d;
            auto *key_field = child<QLineEdit>(d, "inputField");
            retype(key_field, typed);
            click(switch_for(d, QStringLiteral("enhance_mode")));
            choose_language(d, QStringLiteral("French"));
            capture_shortcut(d, {combined(Qt::CTRL | Qt::ALT | Qt::Key_K)});
            if (QTest::currentTestFailed()) return;
            click(child<QPushButton>(d, "okButton"));

            QCOMPARE(boxes.boxes.size(), size_t(1));
            QVERIFY(d->isVisible());
            QCOMPARE(key_field->text(), typed);
            QCOMPARE(child<QLineEdit>(d, "shortcut_input")->text(), native_text(Qt::CTRL | Qt::ALT | Qt::Key_K));
            QCOMPARE(settings_state(f), before);
            QCOMPARE(probe_grab(QStringLiteral("ctrl+alt"), QStringLiteral("k")), QStringLiteral("grabbed"));

            // The store answers again; the same Apply now goes through.
            f.keys->failure.clear();
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("The API key could not be %1: the keyring is locked\n\n"
                                                     "No setting was changed.")
                                          .arg(failed));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.boxes[0].parent_address, quintptr(settings_dialog));
        QCOMPARE(stored_key(f), stored_after);
        QVERIFY(w.settings->enhance_mode);
        QCOMPARE(read_config().value("language").toString(), QStringLiteral("French"));
        QCOMPARE(w.settings->shortcut, native_text(Qt::CTRL | Qt::ALT | Qt::Key_K));
    }

    // Apply asks the store only when the field differs from the key in use,
    // or to move a key that still lives in the old key file into it: a store
    // that is locked, slow or missing must not stand between the user and the
    // other settings. A move that fails leaves the key where it was, in use.
    void apply_with_a_store_that_refuses_data() {
        QTest::addColumn<QString>("stored_before");  // in the store at start, or empty
        QTest::addColumn<QString>("legacy_before");  // in api_key.json at start, or empty
        QTest::addColumn<bool>("store_refuses");
        QTest::addColumn<QString>("warning");  // the box's text, or empty for none
        QTest::addColumn<QString>("stored_after");
        QTest::addColumn<bool>("legacy_after");
        const QString moved_fails = QStringLiteral(
            "The API key could not be moved into the credential store: the keyring is locked\n\n"
            "It stays in %1 and is still used; the other settings are applied.");
        QTest::newRow("key unchanged, store locked") << "old-key" << "" << true << "" << "old-key" << false;
        QTest::newRow("no key, field empty, store locked") << "" << "" << true << "" << "<none>" << false;
        QTest::newRow("key in the old file, store refuses the move")
            << "" << "legacy-key" << true << moved_fails << "<none>" << true;
        QTest::newRow("key in the old file, moved into the store")
            << "" << "legacy-key" << false << "" << "legacy-key" << false;
    }

    void apply_with_a_store_that_refuses() {
        QFETCH(QString, stored_before);
        QFETCH(QString, legacy_before);
        QFETCH(bool, store_refuses);
        QFETCH(QString, warning);
        QFETCH(QString, stored_after);
        QFETCH(bool, legacy_after);
        const QString legacy = QDir(CONFIG_DIR()).filePath(QStringLiteral("api_key.json"));
        QFile::remove(legacy);
        if (!legacy_before.isEmpty()) {
            QVERIFY(QDir().mkpath(CONFIG_DIR()));
            QFile file(legacy);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("{\"api_key\": \"") + legacy_before.toUtf8() + "\"}");
        }
        WindowFixture f(stored_before);
        DictationWindow &w = *f.window;
        const QString in_use = stored_before.isEmpty() ? legacy_before : stored_before;
        QCOMPARE(w.settings->api_key, in_use);
        if (store_refuses) f.keys->failure = QStringLiteral("the keyring is locked");
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            choose_language(d, QStringLiteral("French"));
            click(switch_for(d, QStringLiteral("enhance_mode")));
            if (QTest::currentTestFailed()) return;
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        if (warning.isEmpty()) {
            QCOMPARE(boxes.boxes.size(), size_t(0));
        } else {
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
            QCOMPARE(boxes.boxes[0].text, warning.arg(QDir::toNativeSeparators(legacy)));
        }
        QCOMPARE(read_config().value("language").toString(), QStringLiteral("French"));
        QVERIFY(w.settings->enhance_mode);
        QCOMPARE(w.settings->api_key, in_use);
        QCOMPARE(stored_key(f), stored_after);
        QCOMPARE(QFile::exists(legacy), legacy_after);
        QFile::remove(legacy);
    }

    // Run at Startup is set up before it is written down: when the autostart
    // entry cannot be written, the user is told why, and neither the switch nor
    // config.json claims it is on. The other settings are applied.
    void run_at_startup_that_cannot_be_set_up_data() {
        QTest::addColumn<QString>("blocker");  // made a plain file, so no folder can be made there
        QTest::newRow("the autostart folder is a file") << "autostart";
        QTest::newRow("the config folder is a file") << "";
    }

    void run_at_startup_that_cannot_be_set_up() {
        QFETCH(QString, blocker);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString config_home = root.filePath(QStringLiteral("config"));
        const QString file = blocker.isEmpty() ? config_home : config_home + QLatin1Char('/') + blocker;
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        {
            QFile plain(file);
            QVERIFY(plain.open(QIODevice::WriteOnly));
        }
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config_home.toUtf8());
        const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });

        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(!w.settings->run_at_startup);
        MessageBoxRecorder boxes;
        bool switch_after = true;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            ToggleSwitch *startup = switch_for(d, QStringLiteral("run_at_startup"));
            click(startup);
            choose_language(d, QStringLiteral("French"));
            if (QTest::currentTestFailed()) return;
            QVERIFY(startup->isChecked());
            click(child<QPushButton>(d, "okButton"));
            switch_after = startup->isChecked();
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Run at Startup"));
        QVERIFY2(boxes.boxes[0].text.startsWith(QStringLiteral("Run at Startup could not be turned on: cannot create ")),
                 qPrintable(boxes.boxes[0].text));
        QVERIFY2(boxes.boxes[0].text.contains(QStringLiteral("Not a directory")), qPrintable(boxes.boxes[0].text));
        QVERIFY(!switch_after);
        QVERIFY(!w.settings->run_at_startup);
        QCOMPARE(read_config().value("run_at_startup").toBool(true), false);
        QCOMPARE(read_config().value("language").toString(), QStringLiteral("French"));
    }

    void clear_button_when_the_key_store_fails() {
        WindowFixture f(QStringLiteral("old-key"));
        DictationWindow &w = *f.window;
        f.keys->failure = QStringLiteral("the keyring is locked");
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *key_field = child<QLineEdit>(d, "inputField");
            click(child<QPushButton>(d, "clearButton"));
            QCOMPARE(boxes.boxes.size(), size_t(1));
            // Still stored, so still shown.
            QCOMPARE(key_field->text(), QStringLiteral("old-key"));
            QVERIFY(d->isVisible());
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("The API key could not be deleted: the keyring is locked"));
        QCOMPARE(boxes.boxes[0].parent_title, QStringLiteral("Sonavel Settings"));
        QCOMPARE(w.settings->api_key, QStringLiteral("old-key"));
        QCOMPARE(stored_key(f), QStringLiteral("old-key"));
    }

    // A key the store could not be read for (a keyring locked at login and
    // slow to unlock, or failing) shows as an empty field; an Apply of anything
    // else leaves the stored key alone. The store is asked again as the dialog
    // opens, and an answer that comes late still fills the key.
    void an_unread_key_survives_apply_data() {
        QTest::addColumn<QString>("store");     // how the first read went: "failing" or "slow"
        QTest::addColumn<QString>("answers");   // when the store answers: "never", "at opening" or "while open"
        QTest::addColumn<QString>("field");     // the key field as the dialog opens
        QTest::addColumn<QString>("api_key");   // the key the program holds afterwards
        QTest::newRow("failing, never") << "failing" << "never" << "" << "";
        QTest::newRow("failing, then answers at opening") << "failing" << "at opening" << "stored-key"
                                                          << "stored-key";
        QTest::newRow("slow, never") << "slow" << "never" << "" << "";
        QTest::newRow("slow, answers while open") << "slow" << "while open" << "" << "stored-key";
    }

    void an_unread_key_survives_apply() {
        QFETCH(QString, store);
        QFETCH(QString, answers);
        QFETCH(QString, field);
        QFETCH(QString, api_key);
        auto keys = std::make_shared<FakeCredentialStore>();
        keys->entries.insert(KEY_ENTRY, QStringLiteral("stored-key"));
        if (store == QLatin1String("failing")) keys->failure = QStringLiteral("the keyring is locked");
        if (store == QLatin1String("slow"))
            keys->time_out = QStringLiteral("the credential store did not answer within 3 s");
        WindowFixture f(keys);
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        if (answers == QLatin1String("at opening")) keys->failure.clear();
        MessageBoxRecorder boxes;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            QCOMPARE(child<QLineEdit>(d, "inputField")->text(), field);
            if (answers == QLatin1String("while open")) {
                keys->answer_late_reads(APP_NAME, QStringLiteral("api_key"));
                QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
            }
            choose_language(d, QStringLiteral("French"));
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QCOMPARE(keys->entries.value(KEY_ENTRY), QStringLiteral("stored-key"));
        QCOMPARE(w.settings->api_key, api_key);
        QCOMPARE(read_config().value("language").toString(), QStringLiteral("French"));
        // Only the clear button deletes it.
        keys->failure.clear();
        keys->time_out.clear();
        RUN_SETTINGS(cleared, f, [&](QDialog *d) {
            click(child<QPushButton>(d, "clearButton"));
            click(child<QPushButton>(d, "cancelButton"));
        });
        QVERIFY(!keys->entries.contains(KEY_ENTRY));
    }

    // The start of a recording needs the key: a store that could not be read
    // at start-up is asked again then.
    void a_recording_asks_an_unread_store_again() {
        auto keys = std::make_shared<FakeCredentialStore>();
        keys->entries.insert(KEY_ENTRY, QStringLiteral("stored-key"));
        keys->failure = QStringLiteral("the keyring is locked");
        WindowFixture f(keys);
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        keys->failure.clear();
        MessageBoxRecorder boxes;
        click(w.record_btn);
        QVERIFY(w.is_recording);
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
    }

    void clear_button_deletes_at_once_and_cancel_keeps_the_rest() {
        QVERIFY(write_config({{"language", "Urdu"}, {"enhance_mode", true}, {"audio_quality", "Quality"}}));
        WindowFixture f(QStringLiteral("old-key"));
        DictationWindow &w = *f.window;
        auto models = std::make_shared<QStringList>();
        record_models(*w.model_manager, models);
        QVERIFY(w.model_manager->ensure_model(&w));
        // A model made with the old key, for the dialog to drop.
        QVERIFY(w.model_manager->get_model());
        QStringList before = settings_state(f);

        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *key_field = child<QLineEdit>(d, "inputField");
            QCOMPARE(key_field->text(), QStringLiteral("old-key"));
            click(child<QPushButton>(d, "clearButton"));
            QCOMPARE(key_field->text(), QString());
            // Deleted from the store at once, before any Apply.
            QCOMPARE(stored_key(f), QStringLiteral("<none>"));
            QCOMPARE(w.settings->api_key, QString());
            // Edits made afterwards go nowhere on Cancel.
            click(switch_for(d, QStringLiteral("json_prompt_mode")));
            click(switch_for(d, QStringLiteral("compact_upload")));
            choose_language(d, QStringLiteral("German"));
            capture_shortcut(d, {combined(Qt::CTRL | Qt::ALT | Qt::Key_K)});
            retype(key_field, QStringLiteral("typed-but-cancelled"));
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));

        // Only the key differs from before.
        before.replaceInStrings(QRegularExpression(QStringLiteral("^(api_key=).*$")), QStringLiteral("\\1"));
        before.replaceInStrings(QRegularExpression(QStringLiteral("^(stored key=).*$")), QStringLiteral("\\1<none>"));
        QCOMPARE(settings_state(f), before);
        // The model made with the deleted key is dropped.
        QVERIFY(!w.model_manager->get_model());
        // No registration changed: Alt+X is still ours, Ctrl+Alt+K nobody's.
        QVERIFY(probe_grab(QStringLiteral("alt"), QStringLiteral("x")).startsWith(QLatin1String("busy")));
        QCOMPARE(probe_grab(QStringLiteral("ctrl+alt"), QStringLiteral("k")), QStringLiteral("grabbed"));
    }

    // ---- options, and the main window after Apply --------------------------------

    void options_written_back_data() {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QStringList>("flip");
        QTest::addColumn<QString>("language");  // empty: left as it is
        QTest::addColumn<QJsonObject>("expected");

        const QStringList all = {"enhance_mode", "json_prompt_mode", "pin_on_top", "run_at_startup",
                                 "auto_enter_after_paste"};
        QTest::newRow("every switch flipped from the defaults")
            << QJsonObject{} << all << "Spanish"
            << QJsonObject{{"language", "Spanish"},   {"enhance_mode", true},   {"json_prompt_mode", true},
                           {"pin_on_top", false},      {"run_at_startup", true}, {"auto_enter_after_paste", true},
                           {"shortcut", "Alt+X"},      {"audio_quality", "Fast"}};
        const QJsonObject all_on{{"language", "Urdu"},      {"enhance_mode", true},   {"json_prompt_mode", true},
                                 {"pin_on_top", true},       {"run_at_startup", true}, {"auto_enter_after_paste", true},
                                 {"audio_quality", "Quality"}};
        QTest::newRow("every switch flipped off, quality kept")
            << all_on << all << "English"
            << QJsonObject{{"language", "English"},    {"enhance_mode", false},   {"json_prompt_mode", false},
                           {"pin_on_top", false},       {"run_at_startup", false}, {"auto_enter_after_paste", false},
                           {"shortcut", "Alt+X"},       {"audio_quality", "Quality"}};
        QTest::newRow("nothing changed, written as loaded")
            << all_on << QStringList{} << ""
            << QJsonObject{{"language", "Urdu"},        {"enhance_mode", true},   {"json_prompt_mode", true},
                           {"pin_on_top", true},         {"run_at_startup", true}, {"auto_enter_after_paste", true},
                           {"shortcut", "Alt+X"},        {"audio_quality", "Quality"}};
        // Every pair of switches differs in one of these rows, so a switch
        // written into another's setting shows.
        const auto from_defaults = [](bool enhance, bool json, bool pin, bool startup, bool auto_enter) {
            return QJsonObject{{"language", "English"},      {"enhance_mode", enhance}, {"json_prompt_mode", json},
                               {"pin_on_top", pin},           {"run_at_startup", startup},
                               {"auto_enter_after_paste", auto_enter}, {"shortcut", "Alt+X"},
                               {"audio_quality", "Fast"}};
        };
        QTest::newRow("enhance and auto-enter on")
            << QJsonObject{} << QStringList{"enhance_mode", "auto_enter_after_paste"} << ""
            << from_defaults(true, false, true, false, true);
        QTest::newRow("JSON on") << QJsonObject{} << QStringList{"json_prompt_mode"} << ""
                                 << from_defaults(false, true, true, false, false);
        QTest::newRow("startup and auto-enter on, unpinned")
            << QJsonObject{} << QStringList{"run_at_startup", "auto_enter_after_paste", "pin_on_top"} << ""
            << from_defaults(false, false, false, true, true);
        // The compact upload is a member of its own, after the eight, only while on.
        QJsonObject compact_on = from_defaults(false, false, true, false, false);
        compact_on.insert("compact_upload", true);
        QTest::newRow("compact upload on: a member after the eight")
            << QJsonObject{} << QStringList{"compact_upload"} << "" << compact_on;
        QTest::newRow("compact upload kept on") << QJsonObject{{"compact_upload", true}} << QStringList{} << ""
                                                << compact_on;
        QTest::newRow("compact upload off again: the member goes")
            << QJsonObject{{"compact_upload", true}} << QStringList{"compact_upload"} << ""
            << from_defaults(false, false, true, false, false);
        // Restoring the clipboard likewise, and apart from the compact upload.
        QJsonObject restore_on = from_defaults(false, false, true, false, false);
        restore_on.insert("restore_clipboard", true);
        QTest::newRow("clipboard restore on: a member after the eight")
            << QJsonObject{} << QStringList{"restore_clipboard"} << "" << restore_on;
        QTest::newRow("clipboard restore off again: the member goes")
            << QJsonObject{{"restore_clipboard", true}} << QStringList{"restore_clipboard"} << ""
            << from_defaults(false, false, true, false, false);
    }

    void options_written_back() {
        QFETCH(QJsonObject, config);
        QFETCH(QStringList, flip);
        QFETCH(QString, language);
        QFETCH(QJsonObject, expected);
        if (!config.isEmpty()) QVERIFY(write_config(config));
        WindowFixture f;
        // The file as it is now, so the test sees that Apply wrote it.
        QVERIFY(write_config({{"language", "stale"}}));
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            for (const QString &key : flip) click(switch_for(d, key));
            if (!language.isEmpty()) choose_language(d, language);
            if (QTest::currentTestFailed()) return;
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        const SettingsManager &s = *f.window->settings;
        const QJsonObject written = read_config();
        QCOMPARE(written.size(), expected.size());
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QVERIFY2(written.value(it.key()) == it.value(), qPrintable("config.json member " + it.key()));
        }
        QCOMPARE(s.language, expected.value("language").toString());
        QCOMPARE(s.enhance_mode, expected.value("enhance_mode").toBool());
        QCOMPARE(s.json_prompt_mode, expected.value("json_prompt_mode").toBool());
        QCOMPARE(s.pin_on_top, expected.value("pin_on_top").toBool());
        QCOMPARE(s.run_at_startup, expected.value("run_at_startup").toBool());
        QCOMPARE(s.auto_enter_after_paste, expected.value("auto_enter_after_paste").toBool());
        QCOMPARE(s.compact_upload, expected.value("compact_upload").toBool());
        QCOMPARE(s.restore_clipboard, expected.value("restore_clipboard").toBool());
        QCOMPARE(s.audio_quality, expected.value("audio_quality").toString());
    }

    // ---- microphone and vocabulary ------------------------------------------

    // The microphone row lists the system default first, then every input by
    // name; its level bar listens to the one chosen, follows the box and
    // stops when the dialog closes, Apply or Cancel.
    void microphone_row_and_its_level_data() {
        QTest::addColumn<bool>("apply");
        QTest::newRow("closed by Apply") << true;
        QTest::newRow("closed by Cancel") << false;
    }
    void microphone_row_and_its_level() {
        QFETCH(bool, apply);
        WindowFixture f;
        auto mics = plug_microphones(f);
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *combo = child<QComboBox>(d, "microphoneCombo");
            QVERIFY(combo);
            QCOMPARE(combo->accessibleName(), QStringLiteral("Microphone"));
            QCOMPARE(combo_texts(combo),
                     (QStringList{"System default", "Built-in Audio Analog Stereo", "Sonavel Headset"}));
            QCOMPARE(combo->currentIndex(), 0);
            auto *meter = d->findChild<MicrophoneMeter *>();
            QVERIFY(meter);
            QCOMPARE(meter->accessibleName(), QStringLiteral("Microphone level"));
            QCOMPARE(meter->minimum(), 0);
            QCOMPARE(meter->maximum(), 100);
            // The default input, at the recorder's rate, in short buffers.
            QVERIFY(meter->is_listening());
            QCOMPARE(f.audio->opens.back().device, std::nullopt);
            QCOMPARE(f.audio->opens.back().rate, 8000);
            QCOMPARE(f.audio->opens.back().frames_per_buffer, MicrophoneMeter::FRAMES_PER_BUFFER);

            // Loud, then silent: the bar rises, then falls back.
            const auto hear = [&](qint16 level) {
                for (int i = 0; i < 4; ++i) f.audio->deliver(pcm16_constant(400, level));
            };
            hear(8000);
            QTRY_VERIFY(meter->value() > 10);
            hear(0);
            QTRY_VERIFY(meter->value() < 3);

            combo->setCurrentIndex(2);
            QCOMPARE(mics->routed, QStringList{"headset"});
            QCOMPARE(f.audio->opens.back().device, std::optional<int>(1));
            QVERIFY(meter->is_listening());
            const int opens = int(f.audio->opens.size());
            click(child<QPushButton>(d, apply ? "okButton" : "cancelButton"));
            QCOMPARE(int(f.audio->opens.size()), opens);
        });
        // Nothing listens once the dialog is gone; the recorder was not touched.
        QVERIFY(!stream_running(f));
        QVERIFY(!f.window->recorder->is_recording);
        QCOMPARE(f.window->settings->microphone, apply ? QStringLiteral("headset") : QString());
        QCOMPARE(read_config().value("microphone").toString(), apply ? QStringLiteral("headset") : QString());
    }

    // A chosen microphone that is unplugged while the dialog opens stays in
    // the list, chosen, so an Apply of something else does not drop it.
    void an_unplugged_microphone_stays_chosen() {
        QVERIFY(write_config({{"microphone", "headset"}}));
        WindowFixture f;
        auto mics = plug_microphones(f);
        mics->plugged.pop_back();
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *combo = child<QComboBox>(d, "microphoneCombo");
            QCOMPARE(combo_texts(combo), (QStringList{"System default", "Built-in Audio Analog Stereo",
                                                     "Sonavel Headset (not connected)"}));
            QCOMPARE(combo->currentIndex(), 2);
            auto *meter = d->findChild<MicrophoneMeter *>();
            QVERIFY(!meter->is_listening());
            QVERIFY(!meter->isEnabled());
            QCOMPARE(meter->toolTip(), QStringLiteral("Not connected"));
            click(switch_for(d, "enhance_mode"));
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(f.window->settings->microphone, QStringLiteral("headset"));
        QCOMPARE(read_config().value("microphone").toString(), QStringLiteral("headset"));
        QCOMPARE(read_config().value("enhance_mode").toBool(), true);
    }

    // The vocabulary field: filled from the settings one term a line, its
    // hint, and what Apply keeps of what was typed.
    void vocabulary_written_back_data() {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("typed");  // replaces the field's text; "-": left as it is
        QTest::addColumn<QJsonValue>("written");  // null: no member
        QTest::newRow("none, none typed: the file keeps its eight members")
            << QJsonObject{} << "" << "-" << QJsonValue();
        QTest::newRow("typed with commas and lines")
            << QJsonObject{} << "" << QString::fromUtf8("Kubernetes, Helm\nZo\u00eb Quarrington\n\n")
            << QJsonValue(QJsonArray{"Kubernetes", "Helm", QString::fromUtf8("Zo\u00eb Quarrington")});
        QTest::newRow("kept as loaded")
            << QJsonObject{{"vocabulary", QJsonArray{"gRPC", "Sonavel"}}} << "gRPC\nSonavel" << "-"
            << QJsonValue(QJsonArray{"gRPC", "Sonavel"});
        QTest::newRow("emptied") << QJsonObject{{"vocabulary", QJsonArray{"gRPC"}}} << "gRPC" << ""
                                 << QJsonValue();
        QTest::newRow("double quotes made single")
            << QJsonObject{} << "" << "The \"Big\" One" << QJsonValue(QJsonArray{"The 'Big' One"});
    }
    void vocabulary_written_back() {
        QFETCH(QJsonObject, config);
        QFETCH(QString, shown);
        QFETCH(QString, typed);
        QFETCH(QJsonValue, written);
        if (!config.isEmpty()) QVERIFY(write_config(config));
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *field = child<QPlainTextEdit>(d, "vocabularyInput");
            QVERIFY(field);
            QCOMPARE(field->accessibleName(), QStringLiteral("Vocabulary"));
            QVERIFY(field->placeholderText().contains(QStringLiteral("one per line or separated by commas")));
            QCOMPARE(field->toPlainText(), shown);
            if (typed != QLatin1String("-")) {
                field->setFocus();
                field->selectAll();
                QTest::keyClick(field, Qt::Key_Backspace);
                // Return breaks the line here; it does not apply the dialog.
                for (const QString &line : typed.split(QLatin1Char('\n'))) {
                    field->insertPlainText(line);
                    QTest::keyClick(field, Qt::Key_Return);
                }
                QVERIFY(d->isVisible());
            }
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(run.result, int(QDialog::Accepted));
        const QJsonObject file = read_config();
        QCOMPARE(file.value("vocabulary"), written.isNull() ? QJsonValue(QJsonValue::Undefined) : written);
        if (written.isNull()) QCOMPARE(QString::fromLatin1(config_bytes()), DEFAULTS_LINE);
        QStringList terms;
        for (const QJsonValue &term : written.toArray()) terms << term.toString();
        QCOMPARE(f.window->settings->vocabulary, terms);
    }

    // Past 100 terms the dialog says the list is full, without growing, and
    // Apply keeps the first 100.
    void vocabulary_cap_is_told() {
        WindowFixture f;
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            auto *field = child<QPlainTextEdit>(d, "vocabularyInput");
            auto *cap = child<QLabel>(d, "vocabularyCap");
            QVERIFY(cap);
            QVERIFY(!cap->isVisible());
            QStringList terms;
            for (int i = 1; i <= 100; ++i) terms << QStringLiteral("term%1").arg(i);
            field->setPlainText(terms.join(", "));
            QVERIFY(!cap->isVisible());
            const int height = d->height();
            field->appendPlainText(QStringLiteral("term101"));
            QVERIFY(cap->isVisible());
            QCOMPARE(cap->text(), QStringLiteral("Full: only the first 100 terms are used"));
            QVERIFY(cap->toolTip().contains(QStringLiteral("2,000 characters")));
            QCOMPARE(d->height(), height);
            click(child<QPushButton>(d, "okButton"));
        });
        QCOMPARE(f.window->settings->vocabulary.size(), qsizetype(100));
        QCOMPARE(f.window->settings->vocabulary.last(), QStringLiteral("term100"));
    }

    void main_window_after_closing_data() {
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<bool>("flip_pin");
        QTest::addColumn<bool>("hidden_before");
        QTest::addColumn<bool>("apply");
        QTest::addColumn<bool>("visible_after");
        QTest::addColumn<bool>("on_top_after");
        QTest::newRow("pinned, applied as is, window hidden") << true << false << true << true << true << true;
        QTest::newRow("pinned, unpinned") << true << true << false << true << true << false;
        QTest::newRow("unpinned, pinned, window hidden") << false << true << true << true << true << true;
        QTest::newRow("unpinned, applied as is, window hidden") << false << false << true << true << true << false;
        QTest::newRow("hidden, pin flipped, cancelled") << true << true << true << false << false << true;
    }

    void main_window_after_closing() {
        QFETCH(bool, pinned);
        QFETCH(bool, flip_pin);
        QFETCH(bool, hidden_before);
        QFETCH(bool, apply);
        QFETCH(bool, visible_after);
        QFETCH(bool, on_top_after);
        QVERIFY(write_config({{"pin_on_top", pinned}}));
        WindowFixture f;
        DictationWindow &w = *f.window;
        QCOMPARE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint), pinned);
        if (hidden_before) {
            w.hide();
            QVERIFY(!w.isVisible());
        }
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            if (flip_pin) click(switch_for(d, QStringLiteral("pin_on_top")));
            click(child<QPushButton>(d, apply ? "okButton" : "cancelButton"));
        });
        QCOMPARE(w.isVisible(), visible_after);
        QCOMPARE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint), on_top_after);
        QVERIFY(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        if (visible_after) QVERIFY(QTest::qWaitForWindowExposed(&w));
    }

    // ---- keys and buttons that close the dialog ----------------------------------

    void closing_data() {
        QTest::addColumn<QString>("closer");
        QTest::addColumn<bool>("applied");
        QTest::newRow("Apply button") << "Apply" << true;
        QTest::newRow("Return in the key field") << "Return" << true;
        QTest::newRow("keypad Enter in the key field") << "Enter" << true;
        QTest::newRow("Cancel button") << "Cancel" << false;
        QTest::newRow("Escape in the key field") << "Escape" << false;
    }

    void closing() {
        QFETCH(QString, closer);
        QFETCH(bool, applied);
        WindowFixture f(QStringLiteral("old-key"));
        const QStringList before = settings_state(f);
        const QString new_shortcut = native_text(Qt::CTRL | Qt::ALT | Qt::Key_K);
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            capture_shortcut(d, {combined(Qt::CTRL | Qt::ALT | Qt::Key_K)});
            click(switch_for(d, QStringLiteral("enhance_mode")));
            auto *key_field = child<QLineEdit>(d, "inputField");
            retype(key_field, QStringLiteral("fresh-key"));
            if (QTest::currentTestFailed()) return;
            if (closer == "Apply") click(child<QPushButton>(d, "okButton"));
            if (closer == "Cancel") click(child<QPushButton>(d, "cancelButton"));
            if (closer == "Return") QTest::keyClick(key_field, Qt::Key_Return);
            if (closer == "Enter") QTest::keyClick(key_field, Qt::Key_Enter, Qt::KeypadModifier);
            if (closer == "Escape") QTest::keyClick(key_field, Qt::Key_Escape);
            QVERIFY(!d->isVisible());
        });
        QCOMPARE(run.result, int(applied ? QDialog::Accepted : QDialog::Rejected));
        const SettingsManager &s = *f.window->settings;
        if (applied) {
            QCOMPARE(stored_key(f), QStringLiteral("fresh-key"));
            QVERIFY(s.enhance_mode);
            QCOMPARE(s.shortcut, new_shortcut);
            QVERIFY(f.window->hotkey_manager->is_registered());
            QCOMPARE(read_config().value("shortcut").toString(), new_shortcut);
        } else {
            QCOMPARE(settings_state(f), before);
            QCOMPARE(probe_grab(QStringLiteral("ctrl+alt"), QStringLiteral("k")), QStringLiteral("grabbed"));
        }
    }

    // ---- help ------------------------------------------------------------------------

    void help_opens_over_the_open_dialog() {
        WindowFixture f;
        struct Seen {
            int count = 0;
            quintptr parent = 0;  // compared only: the parent may be gone afterwards
            QString parent_title;
            bool modal = false;
            bool settings_open = false;
        } seen;
        QPointer<QDialog> settings_dialog;
        ModalWatcher help_watcher(
            [](QWidget *modal) { return modal->windowTitle() == QStringLiteral("Sonavel Help"); },
            [&](QWidget *help) {
                ++seen.count;
                seen.parent = quintptr(help->parentWidget());
                seen.parent_title = help->parentWidget() ? help->parentWidget()->windowTitle() : QString();
                seen.modal = help->isModal();
                seen.settings_open = settings_dialog && settings_dialog->isVisible();
                static_cast<QDialog *>(help)->reject();
            });
        RUN_SETTINGS(run, f, [&](QDialog *d) {
            settings_dialog = d;
            click(child<QPushButton>(d, "helpButton"));
            // The help dialog ran and was closed; the settings are still open.
            QCOMPARE(seen.count, 1);
            QVERIFY(d->isVisible());
            QCOMPARE(QApplication::activeModalWidget(), d);
            click(child<QPushButton>(d, "cancelButton"));
        });
        QCOMPARE(run.result, int(QDialog::Rejected));
        QCOMPARE(seen.parent_title, QStringLiteral("Sonavel"));
        QCOMPARE(seen.parent, quintptr(f.window.get()));
        QVERIFY(seen.modal);
        QVERIFY(seen.settings_open);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
