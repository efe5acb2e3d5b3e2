#include "app/core/recording_workflow_manager.h"

#include "app/core/delivery.h"

#include "app/components/status_popup.h"
#include "app/core/audio_manager.h"
#include "app/core/model_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/speech_detector.h"
#include "app/core/transcriber.h"
#include "app/main.h"
#include "app/utils/diagnostics.h"
#include "app/utils/wav_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <utility>

namespace {

// How long the bubble keeps a word about a return to Idle.
constexpr int NOTICE_MS = 2000;
// Without a microphone nothing said is kept: that word stays longer.
constexpr int MICROPHONE_NOTICE_MS = 5000;
// How long the reason for an automatic stop stays before the counter returns.
constexpr int STOP_REASON_HOLD_MS = 3000;

}  // namespace

QString retry_message(const QString &message) {
    return QStringLiteral("Failed: %1 (click to retry)").arg(message);
}

bool recording_holds_speech(const QString &path) {
    // Whatever cannot be judged is sent: a dictation must never be lost to this check.
    try {
        const QByteArray bytes = read_wav_bytes(path);
        const WavLayout wav = read_wav_layout(bytes);
        const char *data = bytes.constData() + wav.data_offset;
        // Our files are mono 16-bit with the samples at offset 44; anything else is sent unjudged.
        if (wav.channels != 1 || wav.sample_width != 2 ||
            reinterpret_cast<std::uintptr_t>(data) % alignof(qint16) != 0) {
            return true;
        }
        return contains_speech(reinterpret_cast<const qint16 *>(data), wav.data_size / 2, wav.frame_rate);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Speech check skipped: %1").arg(exception_text(e)));
        return true;
    }
}

RecordingWorkflowManager::RecordingWorkflowManager(DictationWindow *window) : parent(window) {
    processing_timer = new QTimer(window);
    processing_timer->setInterval(1000);
    QObject::connect(processing_timer, &QTimer::timeout, window, [this] { _tick_processing_timer(); });
    worker_factory = [](const QString &filename, std::shared_ptr<GenerativeModel> model, const QString &prompt,
                        bool enhance_mode, bool json_prompt_mode) {
        return new TranscriberThread(filename, std::move(model), prompt, enhance_mode, json_prompt_mode);
    };
}

void RecordingWorkflowManager::handle_record_click() {
    if (parent->retry_mode) {
        _handle_retry_mode();
    } else if (parent->is_recording) {
        _handle_stop_recording();
    } else if (parent->is_processing) {
        parent->_cancel_transcription();
    } else {
        _handle_start_recording();
    }
}

void RecordingWorkflowManager::handle_shortcut_press(bool hold) {
    // A press that comes while an earlier one still waits (for the credential
    // store) is dropped, as a click then is; its release then counts for the
    // earlier press.
    if (_pressing) return;
    if (parent->is_processing) {
        print_line(QStringLiteral("DEBUG: Dictation shortcut ignored while transcribing"));
        return;
    }
    // "Send anyway" is for a click. A take without speech most often comes from
    // a muted microphone: the user unmutes it and presses the shortcut to say it
    // again, so the silent take goes, as with the retry "Cancel", and a new
    // recording starts (held, in hold mode, until the release).
    if (parent->retry_mode && _silent_take) {
        parent->_discard_held_take();
        enter_idle();
    }
    const bool idle = !parent->is_recording && !parent->retry_mode;
    _held_take = false;
    _released_during_press = false;
    _pressing = true;
    handle_record_click();
    _pressing = false;
    _held_take = hold && idle && parent->is_recording;
    // Starting may wait for the credential store, with events running: a key
    // let go meanwhile must still stop the take it started, or the recording
    // would run on with nobody holding the key.
    if (std::exchange(_released_during_press, false)) handle_shortcut_release();
}

void RecordingWorkflowManager::handle_shortcut_release() {
    if (_pressing) {
        _released_during_press = true;
        return;
    }
    // A release after a click stopped the take, or after a press that only
    // stopped or retried, has nothing left to do.
    if (!std::exchange(_held_take, false) || !parent->is_recording) return;
    _handle_stop_recording();
}

void RecordingWorkflowManager::_show_controls(bool retrying) {
    parent->settings_btn->show();
    parent->record_btn->show();
    // The retry "Cancel" button takes the support button's place: both do not fit.
    parent->coffee_btn->setVisible(!retrying);
    parent->cancel_retry_btn->setVisible(retrying);
}

void RecordingWorkflowManager::_hide_spinner() {
    parent->spinner_lbl->hide();
    parent->spinner_movie->stop();
    _stop_counter();
}

void RecordingWorkflowManager::_stop_counter() {
    if (processing_timer->isActive()) processing_timer->stop();
    processing_elapsed = 0;
}

void RecordingWorkflowManager::_set_flags(bool recording, bool processing, bool retrying, bool silent_take) {
    parent->is_recording = recording;
    parent->is_processing = processing;
    parent->retry_mode = retrying;
    // Set again by the one path that leaves a take unwritten.
    parent->unsaved_take = false;
    // Every new state ends the take a held shortcut started.
    _held_take = false;
    // Before the state is told: the tray tells a silent take from a failure.
    _silent_take = retrying && silent_take;
    if (on_state_change) on_state_change();
}

void RecordingWorkflowManager::_settle(bool retrying, bool silent_take) {
    _set_flags(false, false, retrying, silent_take);
    stop_recording_animation();
    parent->_show_visualizer(false);
    _hide_spinner();
    _show_controls(retrying);
}

void RecordingWorkflowManager::enter_idle(const QString &notice, int notice_ms) {
    _settle(false);
    parent->record_btn->setIcon(parent->icon_mic_default);
    parent->record_btn->setAccessibleName(QStringLiteral("Record"));
    if (notice.isEmpty()) {
        parent->status_popup->hideMessage();
    } else {
        parent->status_popup->showMessage(notice);
        parent->status_popup->hideAfter(notice_ms);
    }
    parent->_reposition_overlays();
    parent->_dictation_over();
}

void RecordingWorkflowManager::enter_recording() {
    _set_flags(true, false, false);
    _hide_spinner();
    _show_controls(false);
    parent->record_btn->setIcon(parent->icon_mic_red);
    parent->record_btn->setAccessibleName(QStringLiteral("Stop recording"));
    parent->status_popup->showMessage(QStringLiteral("Recording…"));
    parent->_reposition_overlays();
    start_recording_animation();
    // The view listens before the stream starts, so it sees the first chunk.
    parent->_show_visualizer(true);
}

void RecordingWorkflowManager::enter_processing() {
    _set_flags(false, true, false);
    stop_recording_animation();
    start_processing_animation();
}

void RecordingWorkflowManager::enter_retry(const QString &message, bool silent_take) {
    _settle(true, silent_take);
    parent->record_btn->setIcon(parent->icon_retry);
    parent->record_btn->setAccessibleName(QStringLiteral("Retry"));
    parent->status_popup->showMessage(message);
    parent->_reposition_overlays();
}

void RecordingWorkflowManager::_handle_start_recording() {
    // A click or press that comes while the key is being fetched is dropped,
    // not started on top of this one.
    if (_asking_for_key) return;
    if (parent->settings->api_key_unread && parent->settings->api_key.isEmpty()) _fetch_unread_key();
    if (parent->settings->api_key.isEmpty()) {
        QString text = QStringLiteral("Please set API key in settings.");
        // A key may well be saved, in a store that could not be asked.
        if (!parent->settings->credential_store_error.isEmpty()) {
            text += QStringLiteral("\n\nThe credential store is not available: %1")
                        .arg(parent->settings->credential_store_error);
        }
        QMessageBox::warning(parent, QStringLiteral("API Key"), text);
        return;
    }
    enter_recording();
    parent->recorder->microphone = parent->settings->microphone;
    parent->recorder->start_recording();
    // The recorder has told what failed in its own lines; the user hears of it
    // now, not after speaking into nothing.
    if (!parent->recorder->is_recording) {
        enter_idle(QStringLiteral("Microphone not available"), MICROPHONE_NOTICE_MS);
    } else if (!parent->recorder->missing_microphone.isEmpty()) {
        // Told before the user speaks, in place of "Recording…".
        parent->status_popup->showMessage(QStringLiteral("Using the default microphone: %1 is not connected")
                                              .arg(parent->recorder->missing_microphone));
        parent->_reposition_overlays();
    }
}

// The store could not be read before and is asked again; that may take a few
// seconds, during which it holds the user's clicks back and hands them over
// once it has answered. A click made then in doubt ("did it hear me?") would
// stop the take it was meant to start. So the pill says that it waits, its
// controls take no clicks, and whatever was held back reaches them while they
// still take none.
void RecordingWorkflowManager::_fetch_unread_key() {
    _asking_for_key = true;
    parent->container->setEnabled(false);
    parent->status_popup->showMessage(QStringLiteral("Waiting for the credential store…"));
    parent->_reposition_overlays();
    QCoreApplication::processEvents();
    parent->settings->reload_unread_api_key();
    QCoreApplication::processEvents();
    parent->container->setEnabled(true);
    parent->status_popup->hideMessage();
    _asking_for_key = false;
}

void RecordingWorkflowManager::start_recording_animation() {
    auto *effect = new QGraphicsOpacityEffect(parent->record_btn);
    parent->record_btn->setGraphicsEffect(effect);
    record_pulse_anim = new QPropertyAnimation(effect, "opacity", parent);
    record_pulse_anim->setDuration(800);
    record_pulse_anim->setStartValue(1.0);
    record_pulse_anim->setEndValue(0.3);
    record_pulse_anim->setEasingCurve(QEasingCurve::InOutQuad);
    record_pulse_anim->setLoopCount(-1);
    record_pulse_anim->start();
    if (parent->status_popup) parent->_reposition_overlays();
}

void RecordingWorkflowManager::stop_recording_animation() {
    if (!record_pulse_anim) return;
    record_pulse_anim->stop();
    record_pulse_anim->deleteLater();
    record_pulse_anim = nullptr;
    // Removing the effect deletes it; the animation that drove it is already stopped.
    parent->record_btn->setGraphicsEffect(nullptr);
}

void RecordingWorkflowManager::on_recording_limit_reached() {
    // Queued from the capture thread: a stop click may have come first.
    if (!parent->is_recording || !parent->recorder->cap_reached) return;
    _handle_stop_recording(QStringLiteral("Recording stopped at the %1-minute limit")
                               .arg(parent->recorder->max_recording_duration / 60));
}

void RecordingWorkflowManager::on_microphone_lost() {
    // Queued from the watch's thread: a stop click may have come first.
    if (!parent->is_recording || !parent->recorder->microphone_lost) return;
    _handle_stop_recording(
        QStringLiteral("Recording stopped: %1 was disconnected").arg(parent->recorder->microphone_in_use));
}

void RecordingWorkflowManager::_handle_stop_recording(const QString &reason) {
    parent->is_recording = false;
    stop_recording_animation();
    parent->_show_visualizer(false);

    if (!_take_file([this] { return parent->recorder->stop_recording(); },
                    QStringLiteral("DEBUG: Error stopping recording: %1"))) {
        return;
    }
    // A take without speech is not sent: the model would invent words for it.
    // It is kept for the retry button, which sends it all the same.
    if (!recording_holds_speech(parent->current_filename)) {
        print_line(QStringLiteral("DEBUG: No speech detected in %1").arg(parent->current_filename));
        enter_retry(QStringLiteral("No speech detected (click to send anyway)"), true);
        return;
    }
    _begin_processing();
    if (!reason.isEmpty() && parent->is_processing) _hold_notice(reason);
}

// Shows the spinner, then starts the worker once there is a model; without
// one (no key, or the key was refused) the window goes back to Idle.
void RecordingWorkflowManager::_begin_processing() {
    enter_processing();
    if (!parent->model_manager->ensure_model(parent)) {
        enter_idle();
        return;
    }
    // Painting the spinner and asking for the model both run events: should
    // one of them have ended this run, no worker is started for it.
    if (!parent->is_processing) {
        print_line(QStringLiteral("DEBUG: Transcription not started: the window is no longer processing"));
        return;
    }
    _start_transcription_worker();
}

void RecordingWorkflowManager::_handle_retry_mode() {
    if (parent->unsaved_take) {
        _save_held_take();
    } else {
        _retry_held_file();
    }
}

void RecordingWorkflowManager::_retry_held_file() {
    const QString held = parent->current_filename;
    if (!held.isEmpty() && QFileInfo::exists(held)) {
        print_line(QStringLiteral("DEBUG: Retrying with audio file: %1").arg(held));
        // Replaced at once by "Transcribing…", which is what is announced.
        parent->status_popup->showMessage(QStringLiteral("Retrying…"), QString());
        _begin_processing();
        return;
    }
    print_line(QStringLiteral("DEBUG: Audio file not found for retry: %1").arg(held));
    enter_idle(QStringLiteral("Original audio not found. Please record again."), NOTICE_MS);
}

// The take whose file could not be written: write it again, then send it.
void RecordingWorkflowManager::_save_held_take() {
    if (_take_file([this] { return parent->recorder->save_recording(); },
                   QStringLiteral("DEBUG: Error saving recording: %1"))) {
        _retry_held_file();
    }
}

// Runs the recorder's stop or save and settles its result: true with a file,
// which current_filename then names; otherwise the state that fits.
bool RecordingWorkflowManager::_take_file(const std::function<std::optional<QString>()> &write,
                                          const QString &error_line) {
    std::optional<QString> path;
    try {
        path = write();
    } catch (const RecordingWriteError &e) {
        // The take is still in the recorder's memory: the retry saves it again
        // once the user has made room.
        print_line(error_line.arg(exception_text(e)));
        parent->current_filename.clear();
        enter_retry(retry_message(QStringLiteral("Could not save the recording: %1").arg(e.reason)));
        parent->unsaved_take = true;
        return false;
    } catch (const std::exception &e) {
        print_line(error_line.arg(exception_text(e)));
        enter_idle(QStringLiteral("Could not save the recording"), NOTICE_MS);
        return false;
    }
    if (!path) {
        parent->current_filename.clear();
        enter_idle(QStringLiteral("Nothing was recorded"), NOTICE_MS);
        return false;
    }
    parent->unsaved_take = false;
    parent->current_filename = *path;
    print_line(QStringLiteral("DEBUG: Recorded new audio file: %1").arg(parent->current_filename));
    return true;
}

void RecordingWorkflowManager::start_processing_animation() {
    parent->_show_visualizer(false);
    parent->settings_btn->hide();
    parent->record_btn->hide();
    parent->coffee_btn->hide();
    parent->cancel_retry_btn->hide();

    parent->_center_spinner();
    parent->spinner_lbl->show();
    parent->spinner_lbl->raise();
    parent->spinner_movie->start();

    processing_elapsed = 0;
    _notice_until = QDeadlineTimer();
    // Announced once, without the counter: a screen reader reading out every
    // second would drown everything else.
    parent->status_popup->showMessage(QStringLiteral("Transcribing… 0s"), QStringLiteral("Transcribing…"));
    if (!processing_timer->isActive()) processing_timer->start();
    parent->_reposition_overlays();
    QCoreApplication::processEvents();
}

void RecordingWorkflowManager::_hold_notice(const QString &text) {
    parent->status_popup->showMessage(text);
    parent->_reposition_overlays();
    _notice_until = QDeadlineTimer(STOP_REASON_HOLD_MS);
}

void RecordingWorkflowManager::_tick_processing_timer() {
    if (!parent->is_processing) {
        if (processing_timer->isActive()) processing_timer->stop();
        return;
    }
    try {
        ++processing_elapsed;
        if (holds_notice()) return;
        parent->status_popup->showMessage(QStringLiteral("Transcribing… %1s").arg(processing_elapsed), QString());
        parent->_reposition_overlays();
        QCoreApplication::processEvents();
    } catch (const std::exception &) {
        processing_timer->stop();
    }
}

void RecordingWorkflowManager::_start_transcription_worker() {
    if (parent->worker) parent->_release_worker(3000);

    // A rule for the application the text is for may ask for another mode.
    const Delivery::RequestModes modes = parent->delivery->request_modes();
    TranscriberThread *worker = worker_factory(parent->current_filename, parent->model_manager->get_model(),
                                               parent->_make_prompt(), modes.enhance, modes.json);
    worker->set_vocabulary(parent->settings->vocabulary);
    worker->compact_upload = parent->settings->compact_upload;
    // A report queued just before its worker was let go (a cancel answered as
    // the answer came, say) still arrives: its run is over, and nothing of it
    // may reach the clipboard, the window or the user's application.
    DictationWindow *window = parent;
    QObject::connect(worker, &TranscriberThread::finished, window, [window, worker](const QString &status,
                                                                                   const QString &text) {
        if (window->worker != worker) {
            print_line(QStringLiteral("DEBUG: Dropped the outcome of a transcription that is no longer current: %1")
                           .arg(status));
            return;
        }
        window->_on_transcribed(status, text);
    });
    QObject::connect(worker, &TranscriberThread::progress, parent, &DictationWindow::_on_transcription_progress);
    parent->worker = worker;
    worker->start();
}

void RecordingWorkflowManager::on_transcription_finished() {
    // Only the flag and the counter: enter_idle or enter_retry does the display
    // work right after, and no event may run in between, or a queued shortcut
    // press would find the window neither in Processing nor in its next state.
    parent->is_processing = false;
    _stop_counter();
}
