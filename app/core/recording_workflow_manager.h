#pragma once

#include <QString>

#include <functional>
#include <memory>

class DictationWindow;
class QPropertyAnimation;
class QTimer;
class TranscriberThread;
class GenerativeModel;

// The state machine behind the one record button: record, stop and transcribe,
// retry a failed transcription with its kept recording, cancel from the spinner.
// It works directly on the window's widgets and state fields.
class RecordingWorkflowManager {
public:
    explicit RecordingWorkflowManager(DictationWindow *parent);

    void handle_record_click();
    void start_recording_animation();
    void stop_recording_animation();
    void start_processing_animation();
    void stop_processing_animation();
    void on_transcription_finished();

    DictationWindow *parent;
    QPropertyAnimation *record_pulse_anim = nullptr;
    QTimer *processing_timer;
    int processing_elapsed = 0;

    // Builds the worker for one transcription; tests put a fake worker here.
    using WorkerFactory = std::function<TranscriberThread *(const QString &filename,
                                                            std::shared_ptr<GenerativeModel> model,
                                                            const QString &prompt, bool enhance_mode,
                                                            bool json_prompt_mode)>;
    WorkerFactory worker_factory;

private:
    void _handle_start_recording();
    void _handle_stop_recording();
    void _handle_retry_mode();
    void _tick_processing_timer();
    void _begin_processing();
    void _start_transcription_worker();
    void _show_idle_notice(const QString &text);
};
