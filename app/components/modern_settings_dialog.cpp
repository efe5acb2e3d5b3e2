#include "app/components/modern_settings_dialog.h"

#include "app/components/desktop_keys_section.h"
#include "app/components/help_menu.h"
#include "app/components/microphone_meter.h"
#include "app/core/audio_manager.h"
#include "app/core/hotkey_manager.h"
#include "app/core/model_manager.h"
#include "app/core/recent_transcripts.h"
#include "app/core/settings_manager.h"
#include "app/core/toggle_switch.h"
#include "app/core/transcriber.h"
#include "app/main.h"
#include "app/platform/desktop_keybindings.h"
#include "app/platform/global_hotkey.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"
#include "app/utils/url_utils.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int DIALOG_WIDTH = 350;
constexpr int DIALOG_MIN_HEIGHT = 550;
// What the dialog leaves free of the screen's available height.
constexpr int SCREEN_MARGIN = 40;
// A thin light thumb on the glass, without arrows.
const QString SCROLL_BAR_STYLE = QStringLiteral(R"(
QScrollBar:vertical {
    border: none;
    background: transparent;
    width: 8px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: rgba(255, 255, 255, 0.3);
    border-radius: 4px;
    min-height: 24px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    border: none;
    background: none;
    height: 0px;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
)");
const QString PRESS_KEYS = QStringLiteral("Press keys...");
const QString SHORTCUT_PLACEHOLDER = QStringLiteral("Click and press keys for shortcut");
const QString COMPACT_UPLOAD_HINT =
    QStringLiteral("Sends the audio as Ogg Vorbis, about a twelfth of the size: for slow or metered connections.");

// Where our shortcuts cannot reach every application (a Wayland desktop
// without the GlobalShortcuts portal), the user binds a key in the desktop's
// own settings to our command line; the commands can be selected and copied.
QLabel *desktop_bindings_note(QWidget *owner) {
    auto *note = new QLabel(
        QStringLiteral("This desktop binds keys in its own keyboard settings. Bind a key there to the command "
                       "<b>sonavel --toggle</b>, or, to hold to talk, its press to <b>sonavel --start</b> "
                       "and its release to <b>sonavel --stop</b>."),
        owner);
    note->setObjectName(QStringLiteral("shortcutNote"));
    note->setWordWrap(true);
    note->setTextFormat(Qt::RichText);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    note->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.8); font-size: 12px;"));
    return note;
}

// A read-only field that the main window's filter fills with captured keys.
QLineEdit *shortcut_field(QWidget *owner, const QString &object_name, const QString &accessible_name) {
    auto *field = new QLineEdit(owner);
    field->setAccessibleName(accessible_name);
    field->setReadOnly(true);
    field->setPlaceholderText(SHORTCUT_PLACEHOLDER);
    field->setObjectName(object_name);
    return field;
}

// A small button showing a symbol; `accessible_name` says what it does, since
// the symbol says nothing to a screen reader.
QPushButton *square_button(QWidget *owner, const QString &text, const QString &object_name, const QString &tool_tip,
                           const QString &accessible_name) {
    auto *button = new QPushButton(text, owner);
    button->setObjectName(object_name);
    button->setAccessibleName(accessible_name);
    button->setFixedSize(30, 30);
    button->setToolTip(tool_tip);
    return button;
}

// The "Shortcut Error" text for a shortcut that was not registered: refused
// for `refusal`, taken by another program, or without any hotkey backend.
QString shortcut_error(const QString &shortcut, const std::optional<QString> &refusal, bool has_backend) {
    QString message = QStringLiteral("Could not register shortcut: '%1'.").arg(shortcut_for_display(shortcut));
    if (refusal) return message + QLatin1Char(' ') + *refusal;
    return message + (has_backend ? QStringLiteral(" It might be in use by another application.")
                                  : QStringLiteral(" No global hotkey backend available on this system."));
}

// A section of the panel under a heading row: the title's label, and room
// beside it.
struct Section {
    QWidget *widget;
    QVBoxLayout *column;
    QHBoxLayout *heading;
    QLabel *label;
};
Section titled_section(QWidget *owner, const QString &title) {
    Section section;
    section.widget = new QWidget(owner);
    section.column = new QVBoxLayout(section.widget);
    section.column->setContentsMargins(0, 0, 0, 0);
    section.column->setSpacing(6);
    section.heading = new QHBoxLayout();
    section.label = new QLabel(title, section.widget);
    section.label->setObjectName(QStringLiteral("toggleLabel"));
    section.heading->addWidget(section.label);
    section.column->addLayout(section.heading);
    return section;
}

void start_capture(QLineEdit *field) {
    field->setText(PRESS_KEYS);
    field->setReadOnly(false);
    field->setFocus();
}

}  // namespace

ModernSettingsDialog::ModernSettingsDialog(DictationWindow *parent_window, SettingsManager *settings_store,
                                           ModelManager *models, HotkeyManager *hotkeys)
    : parent(parent_window), settings(settings_store), model_manager(models), hotkey_manager(hotkeys) {}

int ModernSettingsDialog::show_settings() {
    QDialog window(parent);
    dialog = &window;
    window.setWindowTitle(QStringLiteral("Sonavel Settings"));
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setStyleSheet(_get_glass_dialog_style());

    auto *outer = new QVBoxLayout(&window);
    outer->setContentsMargins(10, 10, 10, 10);
    auto *container = new QWidget(&window);
    container->setObjectName(QStringLiteral("glassContainer"));
    auto *column = new QVBoxLayout(container);
    column->setContentsMargins(20, 15, 20, 15);
    column->setSpacing(15);
    outer->addWidget(container);

    column->addWidget(_create_coffee_button(container));
    // The settings themselves scroll when the screen is too short for all of
    // them (a laptop's 768 pixels, less a panel); the support button and the
    // action buttons stay in view.
    auto *scroll = new QScrollArea(container);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // Only its rows are stops for Tab; it follows them into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *form = new QWidget(scroll);
    form->setObjectName(QStringLiteral("settingsForm"));
    auto *rows = new QVBoxLayout(form);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(column->spacing());
    rows->addWidget(_create_api_section(form));
    rows->addWidget(_create_language_section(form));
    rows->addWidget(_create_microphone_section(form));
    rows->addWidget(_create_vocabulary_section(form));
    rows->addWidget(_create_shortcut_section(form));
    rows->addWidget(_create_dictation_section(form));
    if (desktop_keybindings_offered()) {
        // The program sets up what the note would ask the user to do by hand.
        desktop_keys_section = new DesktopKeysSection(
            [this] {
                return DesktopKeysSection::Keys{shortcut_input->text().trimmed(),
                                                dictation_shortcut_input->text().trimmed()};
            },
            form);
        rows->addWidget(desktop_keys_section);
    } else if (!global_shortcuts_reach_everywhere() ||
               (hotkey_manager && hotkey_manager->desktop_unbound_shortcuts())) {
        rows->addWidget(desktop_bindings_note(form));
    }
    rows->addWidget(_create_options_section(form));
    scroll->setWidget(form);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->verticalScrollBar()->setStyleSheet(SCROLL_BAR_STYLE);
    column->addWidget(scroll);
    column->addWidget(_create_action_buttons(container));
    _fit_to_screen(window, *scroll);

    _key_unread_at_opening = settings->api_key_unread;
    _initialize_form_values();
    // Ready for the key, the setting people come here for most.
    api_key_input->setFocus();
    _setup_event_filters();
    const int result = window.exec();
    // The level stops with the dialog, whichever way it closed.
    microphone_meter->stop();
    dialog = nullptr;
    api_key_input = nullptr;
    language_combo = nullptr;
    shortcut_input = nullptr;
    dictation_shortcut_input = nullptr;
    dictation_hold_switch = nullptr;
    microphone_combo = nullptr;
    microphone_meter = nullptr;
    vocabulary_input = nullptr;
    vocabulary_cap_label = nullptr;
    compact_upload_switch = nullptr;
    desktop_keys_section = nullptr;
    enhance_switch = json_prompt_switch = pin_switch = startup_switch = auto_enter_switch = nullptr;
    keep_history_switch = nullptr;
    return result;
}

QPushButton *ModernSettingsDialog::_create_coffee_button(QWidget *owner) {
    auto *button = new QPushButton(QStringLiteral("☕ Buy Me a Coffee"), owner);
    button->setObjectName(QStringLiteral("coffeeButton"));
    button->setAccessibleName(QStringLiteral("Buy Me a Coffee"));
    button->setFixedHeight(40);
    QObject::connect(button, &QPushButton::clicked, button, [] { open_external_url(SUPPORT_URL); });
    return button;
}

QWidget *ModernSettingsDialog::_create_api_section(QWidget *owner) {
    auto *row = new QWidget(owner);
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    api_key_input = new QLineEdit(row);
    api_key_input->setEchoMode(QLineEdit::Password);
    api_key_input->setPlaceholderText(QStringLiteral("Enter Gemini API key"));
    api_key_input->setObjectName(QStringLiteral("inputField"));
    api_key_input->setAccessibleName(QStringLiteral("Gemini API key"));
    auto *clear = square_button(row, QStringLiteral("\U0001F5D1\uFE0F"), QStringLiteral("clearButton"),
                                QStringLiteral("Clear API key"), QStringLiteral("Clear API key"));
    QObject::connect(clear, &QPushButton::clicked, clear, [this] { _clear_api_key(); });
    box->addWidget(api_key_input);
    box->addWidget(clear);
    return row;
}

QWidget *ModernSettingsDialog::_create_language_section(QWidget *owner) {
    language_combo = new QComboBox(owner);
    language_combo->setObjectName(QStringLiteral("inputField"));
    language_combo->setAccessibleName(QStringLiteral("Language"));
    // Over AT-SPI Qt gives a combo box its current entry as name and its label
    // through a "labelled by" relation; the panel shows no label, so this one
    // stays hidden and only labels the combo.
    auto *label = new QLabel(QStringLiteral("Language"), owner);
    label->setBuddy(language_combo);
    label->hide();
    for (const Language &language : LANGUAGES()) language_combo->addItem(language.name);
    language_combo->setEditable(false);
    return language_combo;
}

QWidget *ModernSettingsDialog::_create_microphone_section(QWidget *owner) {
    const Section section = titled_section(owner, QStringLiteral("Microphone"));
    Recorder *recorder = parent->recorder.get();
    microphone_meter = new MicrophoneMeter(recorder ? recorder->audio.get() : nullptr,
                                           recorder ? recorder->microphones : nullptr, section.widget);
    section.heading->addWidget(microphone_meter, 1);

    microphone_combo = new QComboBox(section.widget);
    microphone_combo->setObjectName(QStringLiteral("microphoneCombo"));
    microphone_combo->setAccessibleName(QStringLiteral("Microphone"));
    microphone_combo->setEditable(false);
    // Long device names are cut short rather than widening the panel.
    microphone_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    microphone_combo->setMinimumContentsLength(10);
    section.label->setBuddy(microphone_combo);
    section.column->addWidget(microphone_combo);
    return section.widget;
}

QWidget *ModernSettingsDialog::_create_vocabulary_section(QWidget *owner) {
    const Section section = titled_section(owner, QStringLiteral("Vocabulary"));
    // Beside the heading, so that showing it never changes the panel's height.
    vocabulary_cap_label = new QLabel(section.widget);
    vocabulary_cap_label->setObjectName(QStringLiteral("vocabularyCap"));
    vocabulary_cap_label->setStyleSheet(QStringLiteral("color: #FFDD00; font-size: 12px;"));
    vocabulary_cap_label->setToolTip(
        QStringLiteral("At most %1 terms or %2 characters go to the model.")
            .arg(transcription::VOCABULARY_MAX_TERMS)
            .arg(QLocale(QLocale::English).toString(transcription::VOCABULARY_MAX_CHARS)));
    vocabulary_cap_label->hide();
    section.heading->addStretch();
    section.heading->addWidget(vocabulary_cap_label);

    vocabulary_input = new QPlainTextEdit(section.widget);
    vocabulary_input->setObjectName(QStringLiteral("vocabularyInput"));
    vocabulary_input->setAccessibleName(QStringLiteral("Vocabulary"));
    vocabulary_input->setPlaceholderText(
        QStringLiteral("Names and terms to spell exactly as written, one per line or separated by commas"));
    // Tab moves on to the next control, as in the other fields.
    vocabulary_input->setTabChangesFocus(true);
    const QFontMetrics metrics(vocabulary_input->font());
    // Two lines show; more scroll. The panel has little height to spare.
    vocabulary_input->setFixedHeight(metrics.lineSpacing() * 2 + 24);
    section.label->setBuddy(vocabulary_input);
    section.column->addWidget(vocabulary_input);
    QObject::connect(vocabulary_input, &QPlainTextEdit::textChanged, vocabulary_input,
                     [this] { _update_vocabulary_cap(); });
    return section.widget;
}

void ModernSettingsDialog::_fill_microphones() {
    microphone_combo->addItem(QStringLiteral("System default"), QString());
    Recorder *recorder = parent->recorder.get();
    std::shared_ptr<Microphones> microphones = recorder ? recorder->microphones : nullptr;
    if (microphones && recorder->audio) {
        try {
            for (const Microphone &mic : microphones->list(*recorder->audio)) microphone_combo->addItem(mic.name, mic.id);
        } catch (const std::exception &e) {
            print_line(QStringLiteral("DEBUG: Error listing microphones: ") + exception_text(e));
        }
    }
    const QString saved = settings->microphone;
    if (saved.isEmpty()) return;
    int index = microphone_combo->findData(saved);
    if (index < 0) {
        // Kept in the list, so an Apply of something else does not drop it:
        // it is used again once it is plugged back in.
        const QString name = microphones ? microphones->name_of(saved) : saved;
        microphone_combo->addItem(QStringLiteral("%1 (not connected)").arg(name), saved);
        index = microphone_combo->count() - 1;
    }
    microphone_combo->setCurrentIndex(index);
}

void ModernSettingsDialog::_update_vocabulary_cap() {
    const transcription::Vocabulary vocabulary =
        transcription::clean_vocabulary(transcription::split_vocabulary(vocabulary_input->toPlainText()));
    if (!vocabulary.capped) {
        vocabulary_cap_label->hide();
        return;
    }
    vocabulary_cap_label->setText(QStringLiteral("Full: only the first %1 terms are used").arg(vocabulary.terms.size()));
    vocabulary_cap_label->show();
}

QWidget *ModernSettingsDialog::_create_shortcut_section(QWidget *owner) {
    auto *row = new QWidget(owner);
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    shortcut_input = shortcut_field(row, QStringLiteral("shortcut_input"), QStringLiteral("Show/hide shortcut"));
    auto *capture = square_button(row, QStringLiteral("\u2328\uFE0F"), QStringLiteral("captureButton"),
                                  QStringLiteral("Click to capture new shortcut"),
                                  QStringLiteral("Capture show/hide shortcut"));
    QObject::connect(capture, &QPushButton::clicked, capture, [this] { _start_shortcut_capture(); });
    box->addWidget(shortcut_input);
    box->addWidget(capture);
    return row;
}

QWidget *ModernSettingsDialog::_create_dictation_section(QWidget *owner) {
    auto *section = new QWidget(owner);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *label = new QLabel(QStringLiteral("Dictation shortcut"), section);
    label->setObjectName(QStringLiteral("toggleLabel"));
    column->addWidget(label);

    auto *row = new QHBoxLayout();
    dictation_shortcut_input = shortcut_field(section, QStringLiteral("dictation_shortcut_input"),
                                              QStringLiteral("Dictation shortcut"));
    auto *capture = square_button(section, QStringLiteral("\u2328\uFE0F"), QStringLiteral("dictationCaptureButton"),
                                  QStringLiteral("Click to capture the dictation shortcut"),
                                  QStringLiteral("Capture dictation shortcut"));
    QObject::connect(capture, &QPushButton::clicked, capture, [this] { _start_dictation_shortcut_capture(); });
    auto *clear = square_button(section, QStringLiteral("\U0001F5D1\uFE0F"), QStringLiteral("dictationClearButton"),
                                QStringLiteral("Clear dictation shortcut"), QStringLiteral("Clear dictation shortcut"));
    QObject::connect(clear, &QPushButton::clicked, clear, [this] { _clear_dictation_shortcut(); });
    row->addWidget(dictation_shortcut_input);
    row->addWidget(capture);
    row->addWidget(clear);
    column->addLayout(row);

    auto [hold_row, hold] =
        _create_compact_toggle(section, QStringLiteral("Hold to talk"), QStringLiteral("dictation_hold"),
                               settings->dictation_hold);
    dictation_hold_switch = hold;
    column->addWidget(hold_row);
    return section;
}

std::pair<QWidget *, ToggleSwitch *> ModernSettingsDialog::_create_compact_toggle(QWidget *owner,
                                                                                  const QString &title,
                                                                                  const QString &key, bool checked) {
    auto *row = new QWidget(owner);
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(0, 5, 0, 5);
    auto *label = new QLabel(title, row);
    label->setObjectName(QStringLiteral("toggleLabel"));
    auto *toggle = new ToggleSwitch(row, QStringLiteral("#4CAF50"), QStringLiteral("#3a3a3a"), checked);
    toggle->setObjectName(key + QStringLiteral("Switch"));
    // A switch draws no text: it is named after its row.
    toggle->setAccessibleName(title);
    label->setBuddy(toggle);
    box->addWidget(label);
    box->addStretch();
    box->addWidget(toggle);
    return {row, toggle};
}

QWidget *ModernSettingsDialog::_create_options_section(QWidget *owner) {
    auto *section = new QWidget(owner);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    const auto add = [&](const QString &title, const QString &key, bool value) {
        auto [row, toggle] = _create_compact_toggle(section, title, key, value);
        column->addWidget(row);
        return toggle;
    };
    enhance_switch = add(QStringLiteral("Enhance Mode"), QStringLiteral("enhance_mode"), settings->enhance_mode);
    json_prompt_switch =
        add(QStringLiteral("JSON Mode"), QStringLiteral("json_prompt_mode"), settings->json_prompt_mode);
    pin_switch = add(QStringLiteral("Always on Top"), QStringLiteral("pin_on_top"), settings->pin_on_top);
    startup_switch = add(QStringLiteral("Run at Startup"), QStringLiteral("run_at_startup"), settings->run_at_startup);
    auto_enter_switch = add(QStringLiteral("Auto Enter After Paste"), QStringLiteral("auto_enter_after_paste"),
                            settings->auto_enter_after_paste);
    keep_history_switch =
        add(QStringLiteral("Keep transcripts after quitting"), QStringLiteral("keep_history"), settings->keep_history);
    compact_upload_switch =
        add(QStringLiteral("Compact upload"), QStringLiteral("compact_upload"), settings->compact_upload);
    // What the switch does is not plain from its name: one line under it says so.
    auto *hint = new QLabel(COMPACT_UPLOAD_HINT, section);
    hint->setObjectName(QStringLiteral("optionHint"));
    hint->setWordWrap(true);
    compact_upload_switch->setAccessibleDescription(COMPACT_UPLOAD_HINT);
    column->addWidget(hint);
    return section;
}

QWidget *ModernSettingsDialog::_create_action_buttons(QWidget *owner) {
    auto *row = new QWidget(owner);
    auto *box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    auto *help = new QPushButton(QStringLiteral("\U0001F4DC Help"), row);
    help->setObjectName(QStringLiteral("helpButton"));
    help->setAccessibleName(QStringLiteral("Help"));
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), row);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto *apply = new QPushButton(QStringLiteral("Apply"), row);
    apply->setObjectName(QStringLiteral("okButton"));
    apply->setDefault(true);
    QObject::connect(help, &QPushButton::clicked, help, [this] { show_help(parent); });
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(apply, &QPushButton::clicked, apply, [this] { _save_settings(); });
    box->addWidget(help);
    box->addStretch();
    box->addWidget(cancel);
    box->addWidget(apply);
    return row;
}

// As tall as its rows need, never less than the panel has always been, and
// never taller than the screen the pill is on: there the form scrolls, every
// row at its natural height.
void ModernSettingsDialog::_fit_to_screen(QDialog &window, QScrollArea &scroll) {
    QWidget *form = scroll.widget();
    const auto form_height = [form](int width) {
        QLayout *rows = form->layout();
        return rows->hasHeightForWidth() ? rows->totalHeightForWidth(width) : rows->totalSizeHint().height();
    };
    const QMargins around = window.layout()->contentsMargins();
    const QMargins inside = scroll.parentWidget()->layout()->contentsMargins();
    const int width = DIALOG_WIDTH - around.left() - around.right() - inside.left() - inside.right();
    const int whole = form_height(width);
    scroll.setFixedHeight(whole);
    window.layout()->activate();
    const int wanted = std::max(DIALOG_MIN_HEIGHT, window.layout()->totalSizeHint().height());
    const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    const int room = screen ? screen->availableGeometry().height() - SCREEN_MARGIN : wanted;
    if (wanted > room) {
        scroll.setFixedHeight(std::max(0, whole - (wanted - room)));
        // The scroll bar takes its width from the rows, and wrapped text then
        // needs a little more height.
        form->setMinimumHeight(form_height(width - scroll.verticalScrollBar()->sizeHint().width()));
    }
    window.setFixedSize(DIALOG_WIDTH, std::min(wanted, room));
}

QString ModernSettingsDialog::_get_glass_dialog_style() {
    return QStringLiteral(R"(
QDialog {
    background-color: transparent;
}
#glassContainer {
    background-color: rgba(0, 0, 0, 0.8);
    border-radius: 20px;
    border: 1px solid rgba(255, 255, 255, 0.2);
}
#settingsScroll, #settingsForm {
    background: transparent;
}
#toggleLabel {
    font-size: 14px;
    font-weight: 500;
    color: #ffffff;
}
#inputField, #microphoneCombo, #vocabularyInput {
    background-color: rgba(255, 255, 255, 0.1);
    border: 1px solid rgba(255, 255, 255, 0.2);
    border-radius: 8px;
    padding: 8px 12px;
    font-size: 14px;
    color: #ffffff;
}
#inputField:focus, #microphoneCombo:focus, #vocabularyInput:focus {
    border-color: rgba(255, 255, 255, 0.4);
    outline: none;
    background-color: rgba(255, 255, 255, 0.15);
}
QComboBox {
    background-color: rgba(255, 255, 255, 0.1);
    border: 1px solid rgba(255, 255, 255, 0.2);
    border-radius: 8px;
    padding: 8px 12px;
    color: #ffffff;
}
QComboBox::drop-down {
    border: none;
    width: 20px;
}
QComboBox::down-arrow {
    image: none;
    border-left: 5px solid transparent;
    border-right: 5px solid transparent;
    border-top: 5px solid #ffffff;
    margin-right: 5px;
}
#clearButton, #captureButton, #dictationCaptureButton, #dictationClearButton {
    background-color: rgba(220, 53, 69, 0.8);
    color: white;
    border: none;
    border-radius: 8px;
    font-size: 14px;
}
#clearButton:hover, #captureButton:hover, #dictationCaptureButton:hover, #dictationClearButton:hover {
    background-color: rgba(220, 53, 69, 1.0);
}
#helpButton {
    background-color: rgba(0, 123, 255, 0.8);
    color: white;
    border: none;
    border-radius: 8px;
    padding: 8px 16px;
    font-weight: 500;
}
#helpButton:hover {
    background-color: rgba(0, 123, 255, 1.0);
}
#coffeeButton {
    background-color: #FFDD00;
    color: #000000;
    border: none;
    border-radius: 12px;
    padding: 12px 24px;
    font-weight: 600;
    font-size: 16px;
}
#coffeeButton:hover {
    background-color: #FFE650;
}
#okButton {
    background-color: rgba(40, 167, 69, 0.9);
    color: white;
    border: none;
    border-radius: 8px;
    padding: 10px 24px;
    font-weight: 500;
    font-size: 14px;
}
#okButton:hover {
    background-color: rgba(40, 167, 69, 1.0);
}
#cancelButton {
    background-color: rgba(108, 117, 125, 0.8);
    color: white;
    border: none;
    border-radius: 8px;
    padding: 10px 20px;
    font-weight: 500;
    margin-right: 10px;
}
#cancelButton:hover {
    background-color: rgba(108, 117, 125, 1.0);
}
#optionHint {
    font-size: 12px;
    color: #cccccc;
}
)");
}

void ModernSettingsDialog::_initialize_form_values() {
    const int index = language_combo->findText(settings->language, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) language_combo->setCurrentIndex(index);
    shortcut_input->setText(settings->shortcut);
    dictation_shortcut_input->setText(settings->dictation_shortcut);
    if (!settings->api_key.isEmpty()) api_key_input->setText(settings->api_key);
    vocabulary_input->setPlainText(settings->vocabulary.join(QLatin1Char('\n')));
    _fill_microphones();
    // The level follows the box, and starts with the microphone in use.
    QObject::connect(microphone_combo, &QComboBox::currentIndexChanged, microphone_meter,
                     [this] { microphone_meter->listen_to(microphone_combo->currentData().toString()); });
    microphone_meter->listen_to(microphone_combo->currentData().toString());
}

void ModernSettingsDialog::_setup_event_filters() {
    shortcut_input->installEventFilter(parent);
    dictation_shortcut_input->installEventFilter(parent);
}

void ModernSettingsDialog::_start_shortcut_capture() { start_capture(shortcut_input); }

void ModernSettingsDialog::_start_dictation_shortcut_capture() { start_capture(dictation_shortcut_input); }

// Applied with the rest: an empty field on Apply lets the shortcut go.
void ModernSettingsDialog::_clear_dictation_shortcut() { dictation_shortcut_input->clear(); }

void ModernSettingsDialog::_clear_api_key() {
    const QString typed = api_key_input->text();
    api_key_input->clear();
    const SettingsManager::ChangeResult removed = settings->delete_api_key();
    if (!removed.ok) {
        // The key is still stored, so the field shows it again.
        api_key_input->setText(typed);
        QMessageBox::warning(dialog, QStringLiteral("API Key"),
                             QStringLiteral("The API key could not be deleted: %1").arg(removed.error));
        return;
    }
    // A model made with the deleted key must not be used again.
    model_manager->reset_model();
}

void ModernSettingsDialog::_save_settings() {
    // The key comes first, and when the store refuses a new key nothing else
    // is applied: the dialog stays open as it was, so that Apply can be tried
    // again and Cancel still means that nothing changed. The store is asked
    // only when the field differs from the key in use: a store that is locked
    // or slow must not stand between the user and every other setting.
    const QString key = api_key_input->text().trimmed();
    SettingsManager::ChangeResult stored;
    bool key_changed = false;
    QString move_failure;
    if (!key.isEmpty() && key != settings->api_key) {
        stored = settings->save_api_key(key);
        key_changed = stored.ok;
    } else if (!key.isEmpty()) {
        // The key in use may still live only in the old key file: it moves into
        // the store now. Should the store refuse, the key stays where it is and
        // still works, so the rest of the settings is applied all the same.
        if (settings->api_key_from_legacy_file) {
            const SettingsManager::ChangeResult moved = settings->save_api_key(key);
            if (!moved.ok) move_failure = moved.error;
        }
    } else if (_key_unread_at_opening || settings->api_key_unread) {
        // The field is empty only because the store could not be read: the key
        // it may hold is not the user's to lose by an Apply of something else.
        // The clear button still deletes it.
        print_line(QStringLiteral("DEBUG: API key field empty while the stored key could not be read; "
                                  "the credential store is left as it is"));
    } else if (!settings->api_key.isEmpty()) {
        stored = settings->delete_api_key();
        key_changed = stored.ok;
    }
    if (!stored.ok) {
        const QString action = key.isEmpty() ? QStringLiteral("deleted") : QStringLiteral("stored");
        QMessageBox::warning(dialog, QStringLiteral("API Key"),
                             QStringLiteral("The API key could not be %1: %2\n\nNo setting was changed.")
                                 .arg(action, stored.error));
        return;
    }
    if (!move_failure.isEmpty()) {
        QMessageBox::warning(dialog, QStringLiteral("API Key"),
                             QStringLiteral("The API key could not be moved into the credential store: %1\n\n"
                                            "It stays in %2 and is still used; the other settings are applied.")
                                 .arg(move_failure, QDir::toNativeSeparators(settings->api_path)));
    }
    // The next transcription makes its model with the key now stored, or
    // none at all once the key is gone.
    if (key_changed) model_manager->reset_model();

    settings->language = language_combo->currentText();
    _apply_run_at_startup();
    settings->pin_on_top = pin_switch->isChecked();
    settings->enhance_mode = enhance_switch->isChecked();
    settings->json_prompt_mode = json_prompt_switch->isChecked();
    settings->auto_enter_after_paste = auto_enter_switch->isChecked();
    settings->microphone = microphone_combo->currentData().toString();
    settings->vocabulary =
        transcription::clean_vocabulary(transcription::split_vocabulary(vocabulary_input->toPlainText())).terms;
    settings->compact_upload = compact_upload_switch->isChecked();

    settings->dictation_hold = dictation_hold_switch->isChecked();
    settings->keep_history = keep_history_switch->isChecked();
    _apply_shortcut();
    _apply_dictation_shortcut();
    _apply_desktop_keybindings();

    settings->save_settings();
    // On: this run's transcripts are written at once; off: the file goes.
    parent->recent_transcripts->set_kept(settings->keep_history);
    parent->_apply_pin_setting();
    dialog->accept();
}

// Run at login is set up before it is written down: when the desktop's
// autostart entry (or the system's equivalent) cannot be made or removed, the
// user hears why, and the switch and config.json keep saying what is true.
void ModernSettingsDialog::_apply_run_at_startup() {
    const bool wanted = startup_switch->isChecked();
    if (wanted == settings->run_at_startup) return;
    const SettingsManager::ChangeResult applied = settings->apply_run_at_startup(wanted);
    if (applied.ok) return;
    startup_switch->setChecked(settings->run_at_startup);
    QMessageBox::warning(dialog, QStringLiteral("Run at Startup"),
                         QStringLiteral("Run at Startup could not be turned %1: %2\n\nThe other settings are applied.")
                             .arg(wanted ? QStringLiteral("on") : QStringLiteral("off"), applied.error));
}

void ModernSettingsDialog::_apply_desktop_keybindings() {
    if (!desktop_keys_section) return;
    const QString error = desktop_keys_section->follow({settings->shortcut, settings->dictation_shortcut});
    if (error.isEmpty()) return;
    QMessageBox::warning(dialog, QStringLiteral("GNOME Keyboard Shortcuts"),
                         QStringLiteral("GNOME's keyboard shortcuts still run the keys before: %1\n\n"
                                        "The other settings are applied.")
                             .arg(error));
}

void ModernSettingsDialog::_apply_shortcut() {
    const QString new_shortcut = shortcut_input->text().trimmed();
    if (new_shortcut.isEmpty() || new_shortcut == settings->shortcut) return;
    const bool has_backend = hotkey_manager->get_backend().has_value();
    // A shortcut that would take keys from typing is refused before the one
    // in force is let go, and so is the dictation shortcut's combination.
    std::optional<QString> refusal = has_backend ? shortcut_refusal(new_shortcut) : std::nullopt;
    if (!refusal && same_shortcut(new_shortcut, dictation_shortcut_input->text().trimmed()))
        refusal = QStringLiteral("It is already the dictation shortcut.");
    DictationWindow *window = parent;
    bool registered = false;
    if (!refusal) {
        hotkey_manager->unregister_shortcut();
        registered =
            has_backend && hotkey_manager->register_shortcut(new_shortcut, [window] { window->_toggle_window(); }, true);
    }
    if (registered) {
        settings->shortcut = new_shortcut;
        return;
    }
    QMessageBox::warning(dialog, QStringLiteral("Shortcut Error"), shortcut_error(new_shortcut, refusal, has_backend));
    if (!refusal && !settings->shortcut.isEmpty() && has_backend) {
        hotkey_manager->register_shortcut(settings->shortcut, [window] { window->_toggle_window(); }, false);
    }
    shortcut_input->setText(settings->shortcut);
}

void ModernSettingsDialog::_apply_dictation_shortcut() {
    const QString wanted = dictation_shortcut_input->text().trimmed();
    const QString previous = settings->dictation_shortcut;
    if (wanted == previous) return;
    if (wanted.isEmpty()) {
        hotkey_manager->unregister_dictation_shortcut();
        settings->dictation_shortcut.clear();
        return;
    }
    const bool has_backend = hotkey_manager->get_backend().has_value();
    std::optional<QString> refusal = has_backend ? shortcut_refusal(wanted) : std::nullopt;
    // Checked against the show/hide shortcut now in force, which Apply has
    // just settled.
    if (!refusal && same_shortcut(wanted, settings->shortcut)) refusal = dictation_conflict_reason();
    if (!refusal && has_backend && parent->_register_dictation_shortcut(wanted, true)) {
        settings->dictation_shortcut = wanted;
        return;
    }
    QMessageBox::warning(dialog, QStringLiteral("Shortcut Error"), shortcut_error(wanted, refusal, has_backend));
    // A refused registration let the previous one go; it is put back.
    if (!refusal && has_backend && !previous.isEmpty()) parent->_register_dictation_shortcut(previous, false);
    dictation_shortcut_input->setText(previous);
}
