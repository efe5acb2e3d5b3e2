#pragma once

#include <QString>

#include <utility>

class DesktopKeysSection;
class DictationWindow;
class HotkeyManager;
class MicrophoneMeter;
class ModelManager;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QWidget;
class SettingsManager;
class ToggleSwitch;

// Builds the glass settings panel anew at each opening, fills it from the
// settings, runs it modally and writes everything back in one step on Apply.
class ModernSettingsDialog {
public:
    ModernSettingsDialog(DictationWindow *parent, SettingsManager *settings, ModelManager *model_manager,
                         HotkeyManager *hotkey_manager = nullptr);

    // Runs the dialog; returns when it has closed, with QDialog's result.
    int show_settings();

    DictationWindow *parent;
    SettingsManager *settings;
    ModelManager *model_manager;
    HotkeyManager *hotkey_manager;

    QDialog *dialog = nullptr;  // the running dialog, null outside show_settings
    QLineEdit *api_key_input = nullptr;
    QComboBox *language_combo = nullptr;
    QLineEdit *shortcut_input = nullptr;
    ToggleSwitch *enhance_switch = nullptr;
    ToggleSwitch *json_prompt_switch = nullptr;
    ToggleSwitch *pin_switch = nullptr;
    ToggleSwitch *startup_switch = nullptr;
    ToggleSwitch *auto_enter_switch = nullptr;
    QLineEdit *dictation_shortcut_input = nullptr;
    ToggleSwitch *dictation_hold_switch = nullptr;
    ToggleSwitch *keep_history_switch = nullptr;
    QComboBox *microphone_combo = nullptr;  // item data: the microphone's id, empty for the default
    MicrophoneMeter *microphone_meter = nullptr;
    QPlainTextEdit *vocabulary_input = nullptr;
    QLabel *vocabulary_cap_label = nullptr;
    ToggleSwitch *compact_upload_switch = nullptr;
    // Only on desktops that bind the keys themselves (desktop_keybindings.h).
    DesktopKeysSection *desktop_keys_section = nullptr;

    QPushButton *_create_coffee_button(QWidget *owner);
    QWidget *_create_api_section(QWidget *owner);
    QWidget *_create_language_section(QWidget *owner);
    QWidget *_create_shortcut_section(QWidget *owner);
    // "Dictation shortcut": captured as the show/hide shortcut is, with a clear
    // button, and the "Hold to talk" switch under it.
    QWidget *_create_dictation_section(QWidget *owner);
    // "Microphone": the system default and every input the desktop offers,
    // with a live level of the one chosen while the dialog is open.
    QWidget *_create_microphone_section(QWidget *owner);
    // "Vocabulary": names and terms for the model to spell as written.
    QWidget *_create_vocabulary_section(QWidget *owner);
    void _fill_microphones();
    // Says whether the terms written go beyond what is sent.
    void _update_vocabulary_cap();
    QWidget *_create_options_section(QWidget *owner);
    QWidget *_create_action_buttons(QWidget *owner);
    std::pair<QWidget *, ToggleSwitch *> _create_compact_toggle(QWidget *owner, const QString &title,
                                                                const QString &key, bool checked);
    void _fit_to_screen(QDialog &window, QScrollArea &scroll);
    static QString _get_glass_dialog_style();
    void _initialize_form_values();
    void _setup_event_filters();
    void _start_shortcut_capture();
    void _start_dictation_shortcut_capture();
    void _clear_dictation_shortcut();
    // Apply's steps for the two shortcuts; a refused change is told in a
    // "Shortcut Error" box and undone, and the other settings still apply.
    void _apply_run_at_startup();
    void _apply_shortcut();
    void _apply_dictation_shortcut();
    // Entries of ours in the desktop's keyboard settings follow the keys
    // just applied.
    void _apply_desktop_keybindings();
    void _clear_api_key();
    void _save_settings();

private:
    // The key field starts empty because the store could not be read.
    bool _key_unread_at_opening = false;
};
