#include "app/main.h"

#include "app/components/accessible_widgets.h"
#include "app/components/audio_visualizer.h"
#include "app/components/modern_settings_dialog.h"
#include "app/components/pill_menu.h"
#include "app/components/status_popup.h"
#include "app/components/tray_icon.h"
#include "app/core/audio_cleanup_manager.h"
#include "app/core/audio_manager.h"
#include "app/core/command_channel.h"
#include "app/core/delivery.h"
#include "app/core/hotkey_manager.h"
#include "app/core/model_manager.h"
#include "app/core/recent_transcripts.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/transcriber.h"
#include "app/platform/focus_return.h"
#include "app/platform/window_activation.h"
#include "app/styles/styles.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"
#include "app/utils/url_utils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {


// How long a shortcut the desktop did not bind, or ended, is told.
constexpr int SHORTCUT_NOTICE_MS = 8000;
// How long it may wait for the bubbles of a dictation in progress.
constexpr int SHORTCUT_NOTICE_WAIT_MS = 15000;

// The API key is read, and the shortcuts and commands start, once the pill has
// been painted; at the latest this long after it was shown.
constexpr int FIRST_PAINT_WAIT_MS = 1000;

// How often a pill shown for a dictation looks whether the bubble has gone.
constexpr int DICTATION_BUBBLE_RECHECK_MS = 200;

// Swallows mouse clicks on a question's buttons while the question is new:
// it opens where the user has just clicked, and the second click of a double
// click would otherwise answer it before it could be read. A click counts as
// early by the time it reaches us, and, when the question was opened by a
// click, by the time it was made: on a busy machine both clicks may be
// handled long after they were made.
class EarlyClickFilter : public QObject {
public:
    EarlyClickFilter(int guard_ms, ulong opening_click_time, QObject *parent)
        : QObject(parent), _guard_ms(guard_ms), _opening_click_time(opening_click_time) {
        _opened.start();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseButtonRelease: {
                if (!_opened.hasExpired(_guard_ms)) return true;
                const ulong made = static_cast<QInputEvent *>(event)->timestamp();
                // Window system times are milliseconds that wrap around.
                if (_opening_click_time && made && quint32(made - _opening_click_time) < quint32(_guard_ms)) {
                    return true;
                }
                break;
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QElapsedTimer _opened;
    int _guard_ms;
    ulong _opening_click_time;
};

}  // namespace

QString _application_icon_candidate(const QString &assets_dir) {
    const QString logo = QDir(assets_dir).filePath(QStringLiteral("logo.ico"));
    if (QFileInfo::exists(logo)) return logo;
    const QString png = QDir(assets_dir).filePath(QStringLiteral("icon.png"));
    return QFileInfo::exists(png) ? png : QString();
}

Qt::WindowFlags pill_window_flags(const QString &kernel_type) {
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (kernel_type == QLatin1String("darwin")) flags |= Qt::Tool;
    return flags;
}

DictationWindow::DictationWindow() : DictationWindow(nullptr, nullptr) {}

DictationWindow::DictationWindow(std::unique_ptr<Recorder> recorder_override,
                                 std::shared_ptr<CredentialStore> credentials,
                                 std::optional<QDeadlineTimer> deferred_start) {
    // Before any widget is described to a screen reader: Qt keeps the first
    // description it makes of each.
    install_accessible_factory();
    setWindowTitle(QStringLiteral("Sonavel"));
    setFixedSize(160, 70);
    setWindowFlags(pill_window_flags(QSysInfo::kernelType()) | unfocused_window_flags());
    // No window manager places a window that bypasses it: the bottom middle of
    // the screen, where a floating bar is looked for.
    if (windowFlags().testFlag(Qt::X11BypassWindowManagerHint)) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center().x() - width() / 2, area.bottom() - height() - 80);
        }
    }
    setAttribute(Qt::WA_TranslucentBackground);
    // Shown, by the start-up or a shortcut, without taking the focus.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A tool window would not keep the program running; the pill does.
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    // Dialogs take the focus when they open; it goes back when they close.
    new DialogFocusReturn(this);

    // PortAudio starts on a thread of its own (the entry's recorder has been
    // starting it since before the application object); _deferred_init waits
    // for it before the window shows.
    recorder = recorder_override ? std::move(recorder_override)
                                 : std::make_unique<Recorder>(start_portaudio_backend(), system_microphones());
    startup_mark("recorder");
    // The key is read once the pill has been painted (asking the store loads
    // its library and waits for its answers on this thread, about a fifth of
    // the start), or earlier by whatever needs it first: a click on the
    // microphone, the settings dialog.
    settings = std::make_unique<SettingsManager>(credentials ? credentials : system_credential_store(),
                                                 SettingsManager::KeyRead::Later);
    startup_mark("settings");
    model_manager = std::make_unique<ModelManager>(settings.get());
    hotkey_manager = new HotkeyManager(this);
    connect(hotkey_manager, &HotkeyManager::shortcut_lost, this,
            [this](const QString &text) { _tell_shortcut_loss(text, SHORTCUT_NOTICE_WAIT_MS); });
    startup_mark("hotkeys");
    recording_workflow = std::make_unique<RecordingWorkflowManager>(this);
    audio_cleanup = std::make_unique<AudioCleanupManager>(AUDIOS_DIR());

    is_recording = false;
    is_processing = false;
    retry_mode = false;
    current_filename.clear();
    drag_pos = QPoint();

    QDir().mkpath(AUDIOS_DIR());

    _build_ui();
    startup_mark("ui");
    status_popup = std::make_unique<StatusPopup>(this);
    delivery = new Delivery(this, settings.get(), hotkey_manager);
    connect(delivery, &Delivery::notice, this, [this](const QString &text, int hide_after_ms) {
        status_popup->showMessage(text);
        if (hide_after_ms > 0) status_popup->hideAfter(hide_after_ms);
    });
    connect(delivery, &Delivery::finished, this, &DictationWindow::_deliver_held_outcome);
    recent_transcripts =
        std::make_unique<RecentTranscripts>(QDir(settings->config_dir).filePath(QStringLiteral("history.jsonl")));
    if (settings->keep_history) recent_transcripts->set_kept(true);
    menu = std::make_unique<PillMenu>(this);
    startup_mark("menu");
    tray_icon = std::make_unique<TrayIcon>(this, menu.get());
    startup_mark("tray");
    recording_workflow->on_state_change = [this] { tray_icon->update_state(); };
    // The cap is noticed on the capture thread; the stop runs on this one.
    recorder->on_duration_cap = [this] {
        QMetaObject::invokeMethod(this, [this] { recording_workflow->on_recording_limit_reached(); },
                                  Qt::QueuedConnection);
    };
    recorder->on_microphone_lost = [this] {
        QMetaObject::invokeMethod(this, [this] { recording_workflow->on_microphone_lost(); }, Qt::QueuedConnection);
    };
    // A construction that outlasted the deadline starts at once, at the event
    // loop's first turn, as a timer of 0 ms does.
    const qint64 wait = deferred_start ? std::max<qint64>(0, deferred_start->remainingTime()) : DEFERRED_START_MS;
    QTimer::singleShot(std::chrono::milliseconds(wait), this, &DictationWindow::_deferred_init);
}

DictationWindow::~DictationWindow() {
    // The waveform view is a child widget and outlives the members below: let it
    // stop listening before the recorder goes.
    if (visualizer) visualizer->stop();
    // A capture still running could post its cap notice to a window half gone.
    if (recorder) recorder->close();
    // A worker that is still running is never destroyed under its thread: it
    // has no parent and deletes itself when its run ends.
    if (worker) _release_worker(0);
}

void DictationWindow::setStyleSheet(const QString &style_sheet) {
    QMainWindow::setStyleSheet(get_combined_style(style_sheet));
}

QString DictationWindow::get_combined_style(const QString &base) const { return base + STATUS_LABEL_STYLE; }

void DictationWindow::_build_ui() {
    main_widget = new QWidget(this);
    main_widget->setFixedSize(160, 90);
    setCentralWidget(main_widget);

    container = new QWidget(main_widget);
    container->setObjectName(QStringLiteral("container"));
    container->setGeometry(0, 0, 160, 70);

    layout = new QHBoxLayout(container);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);

    settings_btn = _create_icon_button(QStringLiteral("gear.svg"), false, QStringLiteral("Settings"));
    settings_btn->setAccessibleName(QStringLiteral("Settings"));
    connect(settings_btn, &QPushButton::clicked, this, &DictationWindow::_open_settings);

    left_layout = new QHBoxLayout();
    left_layout->setSpacing(6);
    left_layout->addWidget(settings_btn);
    layout->addLayout(left_layout);
    layout->addStretch(1);

    center_stack = new QStackedWidget(container);
    center_stack->setFixedSize(45, 45);
    record_btn = _create_icon_button(QStringLiteral("mic.svg"), true, QStringLiteral("Record / Stop"));
    // Renamed with each state the workflow enters.
    record_btn->setAccessibleName(QStringLiteral("Record"));
    connect(record_btn, &QPushButton::clicked, this, [this] { recording_workflow->handle_record_click(); });
    visualizer = new AudioVisualizer(center_stack);
    // Shown only while recording, in the record button's place, and a click on it stops.
    visualizer->setAccessibleName(QStringLiteral("Stop recording"));
    connect(visualizer, &AudioVisualizer::clicked, this, [this] { recording_workflow->handle_record_click(); });
    center_stack->addWidget(record_btn);
    center_stack->addWidget(visualizer);
    center_stack->setCurrentIndex(0);
    layout->addWidget(center_stack);
    layout->addStretch(1);

    coffee_btn = _create_icon_button(QStringLiteral("buymeacoffee.svg"), false, QStringLiteral("Support Development"));
    coffee_btn->setStyleSheet(COFFEE_BUTTON_STYLE);
    coffee_btn->setAccessibleName(QStringLiteral("Support"));
    connect(coffee_btn, &QPushButton::clicked, this, &DictationWindow::_open_support);
    // In retry mode an icon "Cancel" stands where the support button stands (which
    // is hidden then): a text button beside the gear does not fit the pill, and
    // gear | retry | cancel stays symmetric about the centre.
    cancel_retry_btn = _create_icon_button(QStringLiteral("cancel.svg"), false,
                                           QStringLiteral("Cancel retry and record new audio"));
    cancel_retry_btn->setAccessibleName(QStringLiteral("Cancel retry"));
    cancel_retry_btn->hide();
    connect(cancel_retry_btn, &QPushButton::clicked, this, &DictationWindow::_cancel_retry_mode);
    right_layout = new QHBoxLayout();
    right_layout->setSpacing(6);
    right_layout->addWidget(coffee_btn);
    right_layout->addWidget(cancel_retry_btn);
    layout->addLayout(right_layout);

    spinner_movie = new QMovie(QDir(ASSETS_DIR()).filePath(QStringLiteral("Spinner.gif")), QByteArray(), this);
    spinner_lbl = new SpinnerLabel(this);
    spinner_lbl->setAccessibleName(QStringLiteral("Cancel transcription"));
    spinner_lbl->setMovie(spinner_movie);
    spinner_lbl->setAlignment(Qt::AlignCenter);
    spinner_lbl->setFixedSize(60, 49);
    spinner_lbl->hide();
    spinner_lbl->installEventFilter(this);
    if (!spinner_movie->isValid()) print_line(QStringLiteral("Warning: Spinner GIF could not be loaded properly"));

    setStyleSheet(MAIN_WINDOW_STYLE);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(25);
    shadow->setOffset(0, 5);
    shadow->setColor(QColor(0, 0, 0, 40));
    container->setGraphicsEffect(shadow);
}

QPushButton *DictationWindow::_create_icon_button(const QString &svg_name, bool big, const QString &tool_tip) {
    auto *button = new QPushButton(container);
    button->setToolTip(tool_tip);
    const int icon_size = big ? 32 : 16;
    if (big) {
        button->setFixedSize(45, 45);
        button->setObjectName(QStringLiteral("micButton"));
    } else {
        button->setFixedSize(26, 26);
    }
    button->setIcon(_load_svg_icon(QDir(ASSETS_DIR()).filePath(svg_name), icon_size));
    button->setIconSize(QSize(icon_size, icon_size));
    button->setFlat(true);
    // The pill never takes the focus, and tells a screen reader so: the
    // dictation shortcut is its keyboard path.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QIcon DictationWindow::_load_svg_icon(const QString &path, int size) {
    if (!QFileInfo::exists(path)) return QIcon();
    QSvgRenderer renderer(path);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

void DictationWindow::_deferred_init() {
    startup_mark("deferred-start");
    _wait_for_audio();
    startup_mark("audio-started");
    icon_mic_default = _load_svg_icon(QDir(ASSETS_DIR()).filePath(QStringLiteral("mic.svg")), 32);
    icon_mic_red = _load_svg_icon(QDir(ASSETS_DIR()).filePath(QStringLiteral("mic_red.svg")), 32);
    icon_retry = _load_svg_icon(QDir(ASSETS_DIR()).filePath(QStringLiteral("retry.svg")), 32);
    record_btn->setIcon(icon_mic_default);

    cleanup_timer = new QTimer(this);
    cleanup_timer->setInterval(300000);
    connect(cleanup_timer, &QTimer::timeout, this, [] { cleanup_audios(); });
    cleanup_timer->start();
    cleanup_audios();
    startup_mark("before-show");

    _apply_pin_setting();
    startup_mark("shown");
    // The rest waits for the first paint (see paintEvent); a window system
    // that never paints a hidden or unmapped pill still gets there.
    QTimer::singleShot(FIRST_PAINT_WAIT_MS, this, &DictationWindow::_after_first_paint);
}

void DictationWindow::_after_first_paint() {
    if (_key_read_begun) return;
    _key_read_begun = true;
    // The store's answer is waited for with the user's input held back, but a
    // shortcut press or a command would still run into the wait and ask the
    // store a second time from inside it: they come once the key is known.
    settings->read_api_key_if_due();
    // From the event loop, after the show: a desktop's shortcut portal may
    // take its time (or show a dialog), and the pill is there meanwhile.
    _register_shortcuts();
    emit started_up();
}

void DictationWindow::_tell_shortcut_loss(const QString &text, int wait_ms) {
    // A take the loss ended goes on to its transcript: the notice waits for
    // its bubbles, which would cover it at once (for a while at most).
    if (wait_ms > 0 && (is_recording || is_processing || status_popup->isVisible())) {
        QTimer::singleShot(DICTATION_BUBBLE_RECHECK_MS, this,
                           [this, text, wait_ms] { _tell_shortcut_loss(text, wait_ms - DICTATION_BUBBLE_RECHECK_MS); });
        return;
    }
    status_popup->showMessage(text);
    status_popup->hideAfter(SHORTCUT_NOTICE_MS);
}

void DictationWindow::_register_shortcuts() {
    if (!settings->shortcut.isEmpty() && hotkey_manager->get_backend()) {
        hotkey_manager->register_shortcut(settings->shortcut, [this] { _toggle_window(); });
    }
    if (!settings->dictation_shortcut.isEmpty() && hotkey_manager->get_backend()) {
        _register_dictation_shortcut(settings->dictation_shortcut, false);
    }
}

void DictationWindow::_wait_for_audio() {
    if (!recorder || !recorder->audio) return;
    try {
        recorder->audio->wait_until_started();
    } catch (...) {
        // As when the recorder could not be made at all: the program ends,
        // with the same words, before its window is ever shown.
        [failure = std::current_exception()]() noexcept { std::rethrow_exception(failure); }();
    }
}

void DictationWindow::_apply_pin_setting() {
    // Shown now because the user applied the settings: it stays.
    _shown_for_dictation = false;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, settings->pin_on_top);
    // Changing the flags of a visible window hides it, so always show it again.
    setWindowFlags(flags);
    show();
}

void DictationWindow::_show_visualizer(bool active) {
    try {
        if (active) {
            if (visualizer && recorder) {
                center_stack->setCurrentIndex(1);
                visualizer->start(recorder.get());
            }
        } else {
            if (visualizer) visualizer->stop();
            center_stack->setCurrentIndex(0);
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: _show_visualizer error: %1").arg(exception_text(e)));
    }
}

void DictationWindow::_open_support() {
    if (!open_external_url(SUPPORT_URL)) print_line(QStringLiteral("DEBUG: Failed to open support URL via all methods"));
}

void DictationWindow::_open_settings() {
    // A store that could not be read at start-up may answer now.
    settings->reload_unread_api_key();
    ModernSettingsDialog dialog(this, settings.get(), model_manager.get(), hotkey_manager);
    dialog.show_settings();
}

void DictationWindow::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) drag_pos = event->globalPosition().toPoint();
    QMainWindow::mousePressEvent(event);
}

void DictationWindow::mouseMoveEvent(QMouseEvent *event) {
    if ((event->buttons() & Qt::LeftButton) && !drag_pos.isNull()) {
        const QPoint global = event->globalPosition().toPoint();
        move(pos() + global - drag_pos);
        drag_pos = global;
        _reposition_overlays();
    }
    QMainWindow::mouseMoveEvent(event);
}

void DictationWindow::_center_spinner() {
    if (spinner_lbl && container) {
        spinner_lbl->move(floor_div(width() - spinner_lbl->width(), 2),
                          floor_div(container->height() - spinner_lbl->height(), 2));
    }
}

void DictationWindow::_reposition_overlays() {
    _center_spinner();
    if (status_popup) status_popup->followHost();
}

void DictationWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    _reposition_overlays();
    if (status_popup) status_popup->followHost();
}

void DictationWindow::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    _reposition_overlays();
    if (status_popup) status_popup->followHost();
}

void DictationWindow::paintEvent(QPaintEvent *event) {
    QMainWindow::paintEvent(event);
    if (!_key_read_begun) QTimer::singleShot(0, this, &DictationWindow::_after_first_paint);
}

void DictationWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // A change of flags made a new native window; it is kept from activating anew.
    keep_from_activating(this);
    _reposition_overlays();
    if (status_popup) status_popup->followHost();
}

bool DictationWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == spinner_lbl && event->type() == QEvent::MouseButtonPress) {
        // A right-click goes on to open the menu, as anywhere on the pill: a
        // question opened under it would take the keys meant for the menu.
        if (is_processing && static_cast<QMouseEvent *>(event)->button() != Qt::RightButton) {
            _opening_click_time = static_cast<QMouseEvent *>(event)->timestamp();
            _cancel_transcription();
            _opening_click_time = 0;
            return true;
        }
        return QMainWindow::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress && (watched->objectName() == QLatin1String("shortcut_input") ||
                                              watched->objectName() == QLatin1String("dictation_shortcut_input"))) {
        return _capture_shortcut_key(static_cast<QKeyEvent *>(event), watched);
    }
    return QMainWindow::eventFilter(watched, event);
}

// Key presses in the settings dialog's shortcut fields become the shortcut text:
// a modifier alone changes nothing (so it can be held first), Tab moves on, and
// anything else is written as the key with its modifiers, in the system's
// native form.
bool DictationWindow::_capture_shortcut_key(QKeyEvent *event, QObject *field) {
    // Tab and Shift+Tab still move on, so the keyboard is never caught in the
    // field. Neither could be a global shortcut: they would take keys from typing.
    const Qt::KeyboardModifiers held = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Tab && held == Qt::NoModifier) ||
        (event->key() == Qt::Key_Backtab && (held == Qt::ShiftModifier || held == Qt::NoModifier))) {
        return false;
    }
    switch (event->key()) {
        case Qt::Key_Control:
        case Qt::Key_Shift:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
            return true;
        default:
            break;
    }
    const QKeySequence sequence(event->keyCombination());
    if (auto *edit = qobject_cast<QLineEdit *>(field)) edit->setText(sequence.toString(QKeySequence::NativeText));
    return true;
}

void DictationWindow::_toggle_window() {
    // The user decides now: a pill the dictation shortcut brought up stays.
    _shown_for_dictation = false;
    if (isVisible()) {
        hide();
    } else {
        // Not activated: the focus stays with the application the user is in.
        show();
        raise();
    }
}

bool DictationWindow::_register_dictation_shortcut(const QString &sequence, bool suppress_warning) {
    return hotkey_manager->register_dictation_shortcut(
        sequence, [this] { _on_dictation_shortcut_press(); }, [this] { _on_dictation_shortcut_release(); },
        suppress_warning);
}

void DictationWindow::_on_dictation_shortcut_press() { _dictation_press(settings->dictation_hold); }

void DictationWindow::_dictation_press(bool hold) {
    // An earlier press is still being handled: nothing to show or start.
    if (recording_workflow->handling_shortcut_press()) return;
    // While one of our dialogs is open the microphone cannot be clicked either.
    if (QApplication::activeModalWidget()) {
        print_line(QStringLiteral("DEBUG: Dictation shortcut ignored while a dialog is open"));
        return;
    }
    if (!is_processing) _show_for_dictation();
    recording_workflow->handle_shortcut_press(hold);
    // A press may have come to nothing (no API key): Idle all the same.
    _dictation_over();
}

void DictationWindow::_show_for_dictation() {
    if (isVisible()) return;
    // So the user sees what the shortcut or the menu did; shown without the focus.
    _shown_for_dictation = true;
    show();
    raise();
}

void DictationWindow::_on_dictation_shortcut_release() { recording_workflow->handle_shortcut_release(); }

void DictationWindow::_on_command(RemoteCommand command) {
    switch (command) {
        case RemoteCommand::Show:
            // A second start of the program: the user is looking for the pill.
            if (!isVisible()) _toggle_window();
            break;
        case RemoteCommand::Toggle:
            _dictation_press(false);
            break;
        case RemoteCommand::Start:
            // A key's press bound to --start and its release to --stop: the
            // dictation shortcut held down.
            if (is_recording || is_processing) {
                print_line(QStringLiteral("DEBUG: Start command ignored: %1")
                               .arg(is_recording ? QStringLiteral("already recording") : QStringLiteral("transcribing")));
                break;
            }
            _dictation_press(true);
            break;
        case RemoteCommand::Stop:
            if (recording_workflow->handling_shortcut_press()) {
                // The start is still under way: it stops as soon as it has begun.
                _on_dictation_shortcut_release();
            } else if (is_recording) {
                _dictation_press(false);
            } else {
                print_line(QStringLiteral("DEBUG: Stop command ignored: not recording"));
            }
            break;
        case RemoteCommand::ShowHide:
            _toggle_window();
            break;
        case RemoteCommand::Quit:
            // A script cannot answer a question: nothing is asked.
            print_line(QStringLiteral("DEBUG: Quit by command"));
            _quit();
            break;
    }
}

void DictationWindow::_dictation_over() {
    if (!_shown_for_dictation) return;
    QTimer::singleShot(0, this, [this] {
        // A new dictation may have begun meanwhile.
        if (!_shown_for_dictation || is_recording || is_processing || retry_mode) return;
        // The last word ("Copied to clipboard!") is read first.
        if (status_popup->isVisible()) {
            QTimer::singleShot(DICTATION_BUBBLE_RECHECK_MS, this, [this] { _dictation_over(); });
            return;
        }
        _shown_for_dictation = false;
        hide();
    });
}

void DictationWindow::closeEvent(QCloseEvent *event) {
    delivery->stop();
    try {
        _show_visualizer(false);
        audio_cleanup->stop_periodic_cleanup();
        // A worker past its first answer no longer looks at its stop flag and
        // may make several more calls; closing waits a little for it, then leaves
        // it to end with the process. Its signals are cut first, so nothing it
        // reports is delivered any more.
        if (worker) _release_worker(3000);
        hotkey_manager->cleanup();
        print_line(QStringLiteral("DEBUG: Application cleanup completed"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during cleanup: %1").arg(exception_text(e)));
    }
    event->accept();
}

bool DictationWindow::_release_worker(int timeout_ms) {
    TranscriberThread *old = worker;
    worker = nullptr;
    if (!old) return true;
    old->stop();
    QObject::disconnect(old, &TranscriberThread::finished, this, nullptr);
    QObject::disconnect(old, &TranscriberThread::progress, this, nullptr);
    const bool ended = old->wait(QDeadlineTimer(timeout_ms));
    // Deleted on the GUI thread once its run is over, never under its thread.
    connect(old, &QThread::finished, old, &QObject::deleteLater);
    if (ended || old->isFinished()) old->deleteLater();
    return ended;
}

QString DictationWindow::_make_prompt() const {
    if (settings->language == QLatin1String("English")) return QStringLiteral("Transcribe this audio.");
    return QStringLiteral("Transcribe this audio in %1.").arg(settings->language);
}

void DictationWindow::_on_transcription_progress(const QString &text) {
    if (recording_workflow->holds_notice()) return;
    // A step inside "Transcribing…", shown but not announced.
    status_popup->showMessage(text, QString());
    _reposition_overlays();
    QCoreApplication::processEvents();
}

void DictationWindow::_on_transcribed(const QString &status, const QString &text) {
    // Nothing is delivered while the user looks at the cancel question: the
    // answer decides whether this outcome counts. A transcript also waits
    // while the previous one's paste has yet to go out: taking the clipboard
    // now would paste this text in place of that one, and this one twice.
    if (_cancel_question_open || (delivery->busy() && status == QLatin1String("success"))) {
        _held_outcome = std::make_pair(status, text);
        return;
    }
    // The worker knows the modes it ran with; the settings may have changed since.
    const QString mode = worker ? transcript_mode(worker->enhance_mode, worker->json_prompt_mode)
                                : transcript_mode(settings->enhance_mode, settings->json_prompt_mode);
    // The run has reported: its worker goes now, so that nothing of the next
    // run (a click on its spinner before its worker starts) can take it for its own.
    _release_worker(0);
    recording_workflow->on_transcription_finished();
    QString message = text;
    if (status == QLatin1String("success")) {
        print_line(QStringLiteral("DEBUG: Transcription successful"));
        print_line(QStringLiteral("DEBUG: Transcribed text: %1").arg(text_preview(text, 100)));
        // "Copied to clipboard!" follows at once and is the one announced.
        status_popup->showMessage(QStringLiteral("Copied!"), QString());
        _reposition_overlays();
        if (_copy_to_clipboard(text)) {
            recent_transcripts->add(text, mode);
            // A history that cannot be written (a full disk) is said once, under the copy notice.
            const QString history_failure = recent_transcripts->take_write_failure();
            _auto_paste();
            if (!current_filename.isEmpty() && QFileInfo::exists(current_filename)) {
                print_line(QStringLiteral("DEBUG: Success - removing audio file: %1").arg(current_filename));
                QFile file(current_filename);
                if (!file.remove()) print_line(QStringLiteral("DEBUG: Error removing file: %1").arg(file.errorString()));
            } else {
                print_line(QStringLiteral("DEBUG: Audio file not found or already removed: %1").arg(current_filename));
            }
            current_filename.clear();
            cleanup_audios();
            if (history_failure.isEmpty()) {
                recording_workflow->enter_idle(delivery->copied_notice(), 1500);
            } else {
                recording_workflow->enter_idle(delivery->copied_notice() + QLatin1Char('\n') + history_failure, 5000);
            }
            // Idle is whole now: the bubble is painted before the paste goes out.
            QCoreApplication::processEvents();
            return;
        }
        // The transcript never reached the clipboard: nothing can be pasted, so
        // treat it as a failed run and keep the recording for a retry.
        print_line(QStringLiteral("DEBUG: Error writing clipboard: the clipboard did not take the text"));
        message = QStringLiteral("Could not copy the text to the clipboard");
    }
    print_line(QStringLiteral("DEBUG: Transcription failed: %1").arg(message));
    print_line(QStringLiteral("DEBUG: Keeping audio file for retry: %1").arg(current_filename));
    recording_workflow->enter_retry(retry_message(message));
    QCoreApplication::processEvents();
}

void DictationWindow::_cancel_transcription() {
    // One question at a time, however the second request came.
    if (!is_processing || !worker || _cancel_question_open) return;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Processing"));
    dialog.setFixedSize(250, 120);
    auto *box = new QVBoxLayout(&dialog);
    box->addWidget(new QLabel(QStringLiteral("Processing audio..."), &dialog));
    box->addWidget(new QLabel(QStringLiteral("What would you like to do?"), &dialog));
    auto *row = new QHBoxLayout();
    auto *continue_btn = new QPushButton(QStringLiteral("Continue"), &dialog);
    auto *cancel_btn = new QPushButton(QStringLiteral("Cancel"), &dialog);
    connect(continue_btn, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(cancel_btn, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(continue_btn);
    row->addWidget(cancel_btn);
    box->addLayout(row);
    const int guard_ms = question_click_guard_ms >= 0 ? question_click_guard_ms : QApplication::doubleClickInterval();
    auto *guard = new EarlyClickFilter(guard_ms, std::exchange(_opening_click_time, 0), &dialog);
    continue_btn->installEventFilter(guard);
    cancel_btn->installEventFilter(guard);

    _cancel_question_open = true;
    const int answer = dialog.exec();
    _cancel_question_open = false;
    const auto held = std::exchange(_held_outcome, std::nullopt);
    if (answer != QDialog::Accepted) {
        print_line(QStringLiteral("DEBUG: User chose to continue processing"));
        // The outcome that came while the question was open goes out now.
        if (held) _on_transcribed(held->first, held->second);
        return;
    }
    // Cancelled: an outcome that came meanwhile is dropped with the recording.

    print_line(QStringLiteral("DEBUG: User canceled processing, terminating worker"));
    try {
        if (worker) {
            print_line(QStringLiteral("DEBUG: Stopping worker thread..."));
            if (_release_worker(3000)) {
                print_line(QStringLiteral("DEBUG: Worker thread terminated successfully"));
            } else {
                print_line(QStringLiteral("DEBUG: Worker thread termination timeout - forcing cleanup"));
            }
            print_line(QStringLiteral("DEBUG: Worker cleanup completed"));
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during worker termination: %1").arg(exception_text(e)));
        worker = nullptr;
    }
    is_processing = false;

    try {
        print_line(QStringLiteral("DEBUG: Worker cleanup completed"));
        recording_workflow->enter_idle();
        print_line(QStringLiteral("DEBUG: Processing animation stopped successfully"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error stopping processing animation: %1").arg(exception_text(e)));
    }
    try {
        record_btn->setIcon(icon_mic_default);
        print_line(QStringLiteral("DEBUG: Record button icon set successfully"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error setting record button icon: %1").arg(exception_text(e)));
    }
    try {
        status_popup->showMessage(QStringLiteral("Cancelled"));
        print_line(QStringLiteral("DEBUG: Status message displayed successfully"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error displaying status message: %1").arg(exception_text(e)));
    }
    try {
        status_popup->hideAfter(1500);
        print_line(QStringLiteral("DEBUG: Status hide timer scheduled successfully"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error scheduling status hide timer: %1").arg(exception_text(e)));
    }
    try {
        if (!current_filename.isEmpty() && QFileInfo::exists(current_filename)) {
            print_line(QStringLiteral("DEBUG: Cancellation - removing audio file: %1").arg(current_filename));
            QFile file(current_filename);
            if (file.remove()) {
                print_line(QStringLiteral("DEBUG: Successfully removed: %1").arg(current_filename));
            } else {
                print_line(QStringLiteral("DEBUG: Error removing file: %1").arg(file.errorString()));
            }
        } else {
            print_line(QStringLiteral("DEBUG: Audio file not found or already removed: %1").arg(current_filename));
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error removing file: %1").arg(exception_text(e)));
    }
    current_filename.clear();
    cleanup_audios();
    retry_mode = false;
    print_line(QStringLiteral("DEBUG: Cancellation workflow completed - end of function"));
}

void DictationWindow::_cancel_retry_mode() {
    if (retry_mode) {
        _discard_held_take();
        recording_workflow->enter_idle(QStringLiteral("Ready. Record new audio"), 1500);
    }
    QCoreApplication::processEvents();
}

void DictationWindow::_discard_held_take() {
    if (!current_filename.isEmpty() && QFileInfo::exists(current_filename)) {
        print_line(QStringLiteral("DEBUG: Cancel retry - removing audio file: %1").arg(current_filename));
        QFile file(current_filename);
        if (!file.remove()) {
            print_line(QStringLiteral("DEBUG: Error removing file during cancel: %1").arg(file.errorString()));
        }
    }
    current_filename.clear();
    cleanup_audios();
}

bool DictationWindow::_copy_to_clipboard(const QString &text) { return delivery->copy_to_clipboard(text); }

void DictationWindow::_auto_paste() { delivery->schedule_paste(); }

void DictationWindow::_perform_paste() { delivery->perform_paste(); }

void DictationWindow::_perform_enter() { delivery->perform_enter(); }

void DictationWindow::_deliver_held_outcome() {
    if (!_held_outcome || _cancel_question_open) return;
    const auto held = *std::exchange(_held_outcome, std::nullopt);
    _on_transcribed(held.first, held.second);
}

void DictationWindow::contextMenuEvent(QContextMenuEvent *event) {
    // The pill never takes the focus, and neither does its menu: it holds the
    // keyboard only while it is open.
    menu->popup(event->globalPos());
    event->accept();
}

void DictationWindow::_dictate_from_menu() {
    // The spinner offers to cancel; the menu has nothing to start meanwhile.
    if (is_processing || QApplication::activeModalWidget()) return;
    _show_for_dictation();
    recording_workflow->handle_record_click();
    _dictation_over();
}

void DictationWindow::_copy_recent_transcript(const QString &text) {
    const bool copied = _copy_to_clipboard(text);
    const QString notice = copied ? QStringLiteral("Copied to clipboard!")
                                  : QStringLiteral("Could not copy the text to the clipboard");
    if (!copied) print_line(QStringLiteral("DEBUG: Error writing clipboard: the clipboard did not take the text"));
    if (!is_recording && !is_processing && !retry_mode) {
        status_popup->showMessage(notice);
        status_popup->hideAfter(1500);
        return;
    }
    // A dictation is under way: its own word comes back after this one.
    const QString before = status_popup->text();
    status_popup->showMessage(notice);
    QTimer::singleShot(1500, this, [this, notice, before] {
        if (status_popup->text() == notice && (is_recording || retry_mode)) {
            status_popup->showMessage(before, QString());
        }
    });
}

void DictationWindow::_quit_from_menu() {
    if (is_recording || is_processing) {
        QMessageBox question(QMessageBox::Question, QStringLiteral("Quit Sonavel"),
                             QStringLiteral("A dictation is under way. Quit anyway?"),
                             QMessageBox::Yes | QMessageBox::No, this);
        question.setDefaultButton(QMessageBox::No);
        if (question.exec() != QMessageBox::Yes) return;
    }
    print_line(QStringLiteral("DEBUG: Quit from the menu"));
    _quit();
}

void DictationWindow::_quit() {
    // The pill may be hidden, when no window's closing would end the loop; a
    // dialog's own loop ends with it.
    if (close()) QCoreApplication::exit(0);
}

void drive_by_commands(CommandServer &commands, DictationWindow &window) {
    QObject::connect(&commands, &CommandServer::command_received, &window, &DictationWindow::_on_command);
    QObject::connect(&window, &DictationWindow::started_up, &commands, &CommandServer::start_delivering);
}
