#pragma once

#include <QDeadlineTimer>
#include <QIcon>
#include <QMainWindow>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AudioCleanupManager;
class AudioVisualizer;
class CommandServer;
class DictationWindow;
class CredentialStore;
class Delivery;
class HotkeyManager;
class ModelManager;
class PillMenu;
class QHBoxLayout;
enum class RemoteCommand;
class QLabel;
class QContextMenuEvent;
class QMovie;
class QPushButton;
class QStackedWidget;
class QTimer;
class Recorder;
class RecentTranscripts;
class RecordingWorkflowManager;
class SettingsManager;
class StatusPopup;
class TranscriberThread;
class TrayIcon;

// The application icon file in `assets_dir`: "logo.ico", else "icon.png",
// else none (empty).
QString _application_icon_candidate(const QString &assets_dir);

// The pill's window flags on the system Qt names `kernel_type`: frameless, on
// top, and never taking the keyboard focus, so a click on it leaves the focus
// with the application the user is writing in. On macOS only a panel (a Qt
// tool window) can be kept from activating the program.
Qt::WindowFlags pill_window_flags(const QString &kernel_type);

// Hands the channel's commands to `window`; those that came while it was
// being built are carried out once its start-up has run.
void drive_by_commands(CommandServer &commands, DictationWindow &window);

// The program's one main window: a small frameless pill with the settings
// button, the record button and the support button. It owns every long-lived
// component and carries the workflow's state flags and widgets.
class DictationWindow : public QMainWindow {
    Q_OBJECT
public:
    // The deferred start (which shows the window) runs this long after the
    // application object was made.
    static constexpr int DEFERRED_START_MS = 100;

    DictationWindow();
    // The entry hands in a recorder whose audio library is already starting,
    // tests one on a fake audio backend and their own credential store; null
    // ones are replaced by the real ones. `deferred_start` is when the deferred
    // start (which shows the window) is due: the entry starts it with the
    // application object, so the window's own construction spends the wait
    // instead of adding to it. Without it, the start is due DEFERRED_START_MS
    // after the construction.
    DictationWindow(std::unique_ptr<Recorder> recorder_override, std::shared_ptr<CredentialStore> credentials,
                    std::optional<QDeadlineTimer> deferred_start = std::nullopt);
    ~DictationWindow() override;

    // Every sheet set on the window also carries the status label's rules.
    void setStyleSheet(const QString &style_sheet);
    QString get_combined_style(const QString &base) const;

    void _show_visualizer(bool active);
    void _center_spinner();
    void _reposition_overlays();
    void _apply_pin_setting();
    void _toggle_window();

    // The dictation shortcut: registers `sequence` with the hotkey manager, its
    // press and release going to the workflow as clicks on the microphone do.
    bool _register_dictation_shortcut(const QString &sequence, bool suppress_warning);
    void _on_dictation_shortcut_press();
    void _on_dictation_shortcut_release();
    // A press of the dictation shortcut, in hold mode or press mode.
    void _dictation_press(bool hold);
    // A command from the command line (`sonavel --toggle`...), which does what
    // the shortcuts do.
    void _on_command(RemoteCommand command);
    // Once the workflow is back in Idle and its bubble has gone, a pill the
    // dictation shortcut brought up goes too.
    void _dictation_over();

    // Workflow operations (the controller drives them).
    // The current run's outcome, handled once it can be: not while the cancel
    // question is open, nor, for a transcript, while the previous one's paste
    // has yet to go out.
    void _on_transcribed(const QString &status, const QString &text);
    void _on_transcription_progress(const QString &text);
    void _cancel_transcription();
    void _cancel_retry_mode();
    // The retry's held recording is deleted and forgotten, as its "Cancel" does.
    void _discard_held_take();
    QString _make_prompt() const;
    // Stops the held worker, disconnects it and waits up to `timeout_ms` for its
    // thread; the window's reference is dropped either way and a worker still
    // running deletes itself when its thread ends. Returns whether it ended.
    bool _release_worker(int timeout_ms);

    // Result delivery: the clipboard step, the announcement with the paste
    // scheduled, and the paste and Enter keystrokes (see Delivery).
    bool _copy_to_clipboard(const QString &text);
    void _auto_paste();
    void _perform_paste();
    void _perform_enter();

    // The menu (a right-click on the pill, or the tray icon's) and what it offers.
    void _open_settings();
    // A click on the microphone from the menu; a hidden pill shows for the
    // dictation, as it does for the dictation shortcut.
    void _dictate_from_menu();
    // Puts an earlier transcript on the clipboard again (not pasted: the
    // user's application is not the one in front while the menu is).
    void _copy_recent_transcript(const QString &text);
    // Ends the program, after asking when a dictation would be lost.
    void _quit_from_menu();
    // Ends the program now, whatever the pill shows: hidden or not, with a
    // dialog or the cancel question open.
    void _quit();
    // Components, in the order they are created.
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<ModelManager> model_manager;
    HotkeyManager *hotkey_manager = nullptr;
    std::unique_ptr<RecordingWorkflowManager> recording_workflow;
    std::unique_ptr<AudioCleanupManager> audio_cleanup;
    std::unique_ptr<StatusPopup> status_popup;
    TranscriberThread *worker = nullptr;
    // Owned by the window (a child object).
    Delivery *delivery = nullptr;
    std::unique_ptr<RecentTranscripts> recent_transcripts;
    std::unique_ptr<PillMenu> menu;
    std::unique_ptr<TrayIcon> tray_icon;

    bool is_recording = false;
    bool is_processing = false;
    bool retry_mode = false;
    // In retry mode: the take could not be written, so there is no file; the
    // recorder still holds its chunks and the retry writes them again.
    bool unsaved_take = false;
    QString current_filename;
    QPoint drag_pos;

    QWidget *main_widget = nullptr;
    QWidget *container = nullptr;
    QHBoxLayout *layout = nullptr;
    QHBoxLayout *left_layout = nullptr;
    QHBoxLayout *right_layout = nullptr;
    QPushButton *settings_btn = nullptr;
    QPushButton *coffee_btn = nullptr;
    QPushButton *cancel_retry_btn = nullptr;
    QStackedWidget *center_stack = nullptr;
    QPushButton *record_btn = nullptr;
    AudioVisualizer *visualizer = nullptr;
    QMovie *spinner_movie = nullptr;
    QLabel *spinner_lbl = nullptr;
    QIcon icon_mic_default;
    QIcon icon_mic_red;
    QIcon icon_retry;
    QTimer *cleanup_timer = nullptr;
    // For how long after the "Processing" question opens clicks on its
    // buttons are ignored: the second click of a double click on the spinner
    // lands where the question has just appeared. The system's double-click
    // interval unless a test sets another.
    int question_click_guard_ms = -1;

signals:
    // The start-up has run: the pill is shown, the key read, and it takes commands.
    void started_up();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void _build_ui();
    QPushButton *_create_icon_button(const QString &svg_name, bool big, const QString &tool_tip);
    static QIcon _load_svg_icon(const QString &path, int size);
    void _deferred_init();
    // After the first paint: the key is read, then the shortcuts are
    // registered and the commands that came meanwhile are carried out.
    void _after_first_paint();
    void _register_shortcuts();
    void _tell_shortcut_loss(const QString &text, int wait_ms);
    // Shows the pill, without the focus, for as long as a dictation lasts.
    void _show_for_dictation();
    // Waits for PortAudio's start; a failed one ends the program.
    void _wait_for_audio();
    void _open_support();
    // The clipboard is free again: a transcript held back meanwhile goes out.
    void _deliver_held_outcome();
    bool _capture_shortcut_key(QKeyEvent *event, QObject *field);

    // Shown by the dictation shortcut while hidden, and hidden again when the
    // dictation is over, unless the user showed it meanwhile.
    bool _shown_for_dictation = false;
    // The API key is read once the pill has been painted for the first time.
    bool _key_read_begun = false;
    // While the "Processing" question is open, or while the previous
    // transcript's paste has yet to go out, a worker's outcome is held here and
    // handled once the user has answered or the paste has gone.
    bool _cancel_question_open = false;
    // The time the click on the spinner that opens the question was made.
    ulong _opening_click_time = 0;
    std::optional<std::pair<QString, QString>> _held_outcome;
};

