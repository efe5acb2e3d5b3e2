#include "app/core/recording_workflow_manager.h"

#include "app/components/status_popup.h"
#include "app/core/audio_manager.h"
#include "app/core/model_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/transcriber.h"
#include "app/main.h"
#include "app/utils/diagnostics.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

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

void RecordingWorkflowManager::_handle_start_recording() {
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
    parent->is_recording = true;
    parent->retry_mode = false;
    parent->record_btn->setIcon(parent->icon_mic_red);
    parent->status_popup->showMessage(QStringLiteral("Recording…"));
    parent->_reposition_overlays();
    start_recording_animation();
    // The view listens before the stream starts, so it sees the first chunk.
    parent->_show_visualizer(true);
    parent->recorder->start_recording();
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

void RecordingWorkflowManager::_handle_stop_recording() {
    parent->is_recording = false;
    stop_recording_animation();
    parent->_show_visualizer(false);

    std::optional<QString> path;
    try {
        path = parent->recorder->stop_recording();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error stopping recording: %1").arg(exception_text(e)));
        _show_idle_notice(QStringLiteral("Could not save the recording"));
        return;
    }
    parent->current_filename = path.value_or(QString());
    print_line(QStringLiteral("DEBUG: Recorded new audio file: %1").arg(parent->current_filename));
    if (!path) {
        _show_idle_notice(QStringLiteral("Nothing was recorded"));
        return;
    }

    _begin_processing();
}

// Shows the spinner, then starts the worker once there is a model; without
// one (no key, or the key was refused) the window goes back to Idle.
void RecordingWorkflowManager::_begin_processing() {
    parent->is_processing = true;
    start_processing_animation();
    if (!parent->model_manager->ensure_model(parent)) {
        stop_processing_animation();
        parent->is_processing = false;
        return;
    }
    _start_transcription_worker();
}

// A stop that yields no recording returns to Idle; the user sees the plain
// microphone again and a short word about what happened, instead of a red
// recording icon and a stale "Recording…".
void RecordingWorkflowManager::_show_idle_notice(const QString &text) {
    parent->record_btn->setIcon(parent->icon_mic_default);
    parent->status_popup->showMessage(text);
    parent->_reposition_overlays();
    QTimer::singleShot(2000, parent->status_popup.get(), &StatusPopup::hideMessage);
}

void RecordingWorkflowManager::_handle_retry_mode() {
    const QString &held = parent->current_filename;
    if (!held.isEmpty() && QFileInfo::exists(held)) {
        print_line(QStringLiteral("DEBUG: Retrying with audio file: %1").arg(held));
        parent->status_popup->showMessage(QStringLiteral("Retrying…"));
        parent->retry_mode = false;
        _begin_processing();
        return;
    }
    print_line(QStringLiteral("DEBUG: Audio file not found for retry: %1").arg(held));
    parent->status_popup->showMessage(QStringLiteral("Original audio not found. Please record again."));
    parent->record_btn->setIcon(parent->icon_mic_default);
    parent->retry_mode = false;
    parent->settings_btn->show();
    parent->coffee_btn->show();
    parent->cancel_retry_btn->hide();
    QTimer::singleShot(2000, parent->status_popup.get(), &StatusPopup::hideMessage);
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
    parent->status_popup->showMessage(QStringLiteral("Transcribing… 0s"));
    if (!processing_timer->isActive()) processing_timer->start();
    parent->_reposition_overlays();
    QCoreApplication::processEvents();
}

void RecordingWorkflowManager::stop_processing_animation() {
    parent->spinner_lbl->hide();
    parent->spinner_movie->stop();
    parent->settings_btn->show();
    parent->record_btn->show();
    parent->coffee_btn->show();
    parent->_reposition_overlays();
    parent->status_popup->hideMessage();
    if (processing_timer->isActive()) processing_timer->stop();
    processing_elapsed = 0;
    QCoreApplication::processEvents();
}

void RecordingWorkflowManager::_tick_processing_timer() {
    if (!parent->is_processing) {
        if (processing_timer->isActive()) processing_timer->stop();
        return;
    }
    try {
        ++processing_elapsed;
        parent->status_popup->showMessage(QStringLiteral("Transcribing… %1s").arg(processing_elapsed));
        parent->_reposition_overlays();
        QCoreApplication::processEvents();
    } catch (const std::exception &) {
        processing_timer->stop();
    }
}

void RecordingWorkflowManager::_start_transcription_worker() {
    if (parent->worker) parent->_release_worker(3000);

    TranscriberThread *worker =
        worker_factory(parent->current_filename, parent->model_manager->get_model(), parent->_make_prompt(),
                       parent->settings->enhance_mode, parent->settings->json_prompt_mode);
    QObject::connect(worker, &TranscriberThread::finished, parent, &DictationWindow::_on_transcribed);
    QObject::connect(worker, &TranscriberThread::progress, parent, &DictationWindow::_on_transcription_progress);
    parent->worker = worker;
    worker->start();
}

void RecordingWorkflowManager::on_transcription_finished() {
    parent->is_processing = false;
    stop_processing_animation();
}
