#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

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
    void on_transcription_finished();
    // The recorder's cap ended the stream (a queued notice from the capture
    // thread): the recording is stopped and sent as a stop click would.
    void on_recording_limit_reached();
    // The chosen microphone went away during the recording (a queued notice
    // from the watch's thread): the take ends as a stop click would, with what
    // was recorded, and the bubble says why.
    void on_microphone_lost();

    // The dictation shortcut does from the keyboard what the microphone does
    // with the mouse. A press acts as a click, except while a transcription
    // runs: a cancel question popping up over the application the user is
    // writing in would be worse than nothing. With `hold`, the press that
    // started a recording is followed by a release that stops it. After a take
    // without speech, a press records again instead of sending it.
    void handle_shortcut_press(bool hold);
    void handle_shortcut_release();
    // A press is being handled; it may be waiting for the credential store.
    bool handling_shortcut_press() const { return _pressing; }

    // The workflow's states, each entered whole: the flags, the record button's
    // icon, the visible controls and the bubble are set together, so the window
    // is never half in one state and half in another.
    // Idle: `notice`, if given, shows in the bubble for `notice_ms`; without
    // one the bubble goes at once.
    void enter_idle(const QString &notice = QString(), int notice_ms = 0);
    void enter_recording();
    void enter_processing();
    // Retry: `message` stays in the bubble until the next one; the record button
    // retries and the retry "Cancel" button stands where the support button was.
    // With `silent_take` the held take had no speech and was never sent:
    // nothing has failed.
    void enter_retry(const QString &message, bool silent_take = false);
    // In Retry with a take that had no speech and was never sent.
    bool holds_silent_take() const { return _silent_take; }

    // While a notice shown during processing is held, neither the counter nor
    // the worker's progress replaces it.
    bool holds_notice() const { return !_notice_until.hasExpired(); }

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
    // Told after every change of state (the tray icon shows it).
    std::function<void()> on_state_change;

private:
    void _handle_start_recording();
    void _fetch_unread_key();
    void _handle_stop_recording(const QString &reason = QString());
    void _handle_retry_mode();
    void _retry_held_file();
    void _save_held_take();
    bool _take_file(const std::function<std::optional<QString>()> &write, const QString &error_line);
    void _tick_processing_timer();
    void _begin_processing();
    void _start_transcription_worker();
    void _set_flags(bool recording, bool processing, bool retrying, bool silent_take = false);
    // Idle and Retry: no capture, no spinner, and the controls of that state.
    void _settle(bool retrying, bool silent_take = false);
    void _hide_spinner();
    // Stops the seconds counter of "Transcribing…" and sets it back to 0.
    void _stop_counter();
    void _show_controls(bool retrying);
    void _hold_notice(const QString &text);

    QDeadlineTimer _notice_until;
    // The recording running was started by a held shortcut; its release stops it.
    bool _held_take = false;
    // A press is being handled, and its key was let go before it was done.
    bool _pressing = false;
    bool _released_during_press = false;
    // In Retry: the held take had no speech and was never sent.
    bool _silent_take = false;
    // The credential store is being asked for the key before a recording.
    bool _asking_for_key = false;
};

// The bubble's text in the retry state: "Failed: {message} (click to retry)".
QString retry_message(const QString &message);

// Whether the recording file at `path` holds speech, judged on its samples as
// written. A file that cannot be read, or is not 16-bit mono, counts as speech.
bool recording_holds_speech(const QString &path);
