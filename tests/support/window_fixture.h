#pragma once

#include "app/core/transcriber.h"
#include "support/fake_credential_store.h"
#include "app/platform/keystroke_sender.h"
#include "support/fake_audio_backend.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class DictationWindow;
class QWidget;

// Records every keystroke with the time since `clock` started.
class RecordingKeystrokes : public KeystrokeSender {
public:
    struct Event {
        QString kind;  // "chord" or "key"
        QStringList keys;
        qint64 at_ms;
    };
    QList<Event> events;
    QElapsedTimer clock;
    QString failure;  // when set, every call throws it
    bool can_paste = true;  // false plays a desktop where no keys can be sent

    RecordingKeystrokes() { clock.start(); }
    void send_chord(const QStringList &keys) override;
    void press_key(const QString &key) override;
    bool pastes() const override { return can_paste; }
};

// A worker that does no model call: the test decides when and how it ends.
// Unless told to ignore it, it honours the stop flag like the real worker (ends
// silently); told to ignore it, it behaves like a worker past its first answer.
class FakeWorker : public TranscriberThread {
    Q_OBJECT
public:
    struct Control {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        QString status = QStringLiteral("success");
        QString text;
        bool ignore_stop = false;
        std::atomic<int> runs{0};
        std::atomic<int> started{0};
        // Workers the window has made (counted when made, on the GUI thread).
        int made = 0;
        // What the window handed the last worker it made.
        QString filename;
        QString prompt;
        bool enhance_mode = false;
        bool json_prompt_mode = false;
        // The last run's compact upload switch, as the window set it.
        bool compact_upload = false;

        void release(const QString &status, const QString &text);
    };

    FakeWorker(std::shared_ptr<Control> control, const QString &filename, const QString &prompt, bool enhance_mode,
               bool json_prompt_mode);

protected:
    void run() override;

private:
    std::shared_ptr<Control> _control;
};

// A main window on fakes: a scripted audio backend, an in-memory key store, a
// recording keystroke sender and fake workers.
struct WindowFixture {
    std::shared_ptr<FakeAudioState> audio = std::make_shared<FakeAudioState>();
    std::shared_ptr<FakeCredentialStore> keys = std::make_shared<FakeCredentialStore>();
    std::shared_ptr<FakeWorker::Control> worker = std::make_shared<FakeWorker::Control>();
    RecordingKeystrokes *keystrokes = nullptr;  // owned by the window
    std::unique_ptr<DictationWindow> window;
    QStringList clipboard_writes;
    bool clipboard_works = true;

    // Builds the window (with `api_key` stored unless empty) and waits for its
    // deferred start-up and its read of the key.
    explicit WindowFixture(const QString &api_key = QStringLiteral("test-key"));
    // The same on another credential store (the system's, say) instead of `keys`.
    explicit WindowFixture(std::shared_ptr<CredentialStore> credentials);
    ~WindowFixture();

    // Delivers `count` chunks through the running stream: voice-like sound in
    // the middle, at `gain` times its usual level, silence around it.
    void speak(int count = 20, double gain = 1.0);
    // `count` chunks of digital silence, as from a muted microphone.
    void stay_silent(int count = 20);
    // `count` chunks of a faint steady hiss, as from a quiet room: no speech.
    void room_noise(int count = 20);
    // A whole recording as the user makes one: record click, speech, stop click.
    void record_and_stop();
    // Brings the window into one of the workflow's states the way a user gets
    // there: "Idle" (nothing), "Recording", "Processing", "Retry" (after a
    // failed transcription) or "No speech" (the Retry after a silent take, never
    // sent). True once the window is there.
    bool drive_to(const QString &state);

private:
    void _build(std::shared_ptr<CredentialStore> credentials);
};

// The controls of the pill a user sees (or would see, were the window shown), by name: "settings", "record",
// "waveform", "spinner", "support" and "cancel" (the retry "Cancel" button).
QStringList visible_controls(const DictationWindow &window);
QWidget *control_named(const DictationWindow &window, const QString &name);
// What each state of the workflow shows.
QStringList controls_of_state(const QString &state);
// The workflow's state from the window's flags: "Idle", "Recording",
// "Processing", "Retry", or "mixed" when the flags contradict each other.
QString state_name(const DictationWindow &window);

// Runs `action` on the next modal widget that opens (a dialog or message box),
// after recording its title and text; used to answer modal questions in tests.
struct ModalRecord {
    QString title;
    QString text;
    int seen = 0;
};
void answer_next_modal(std::shared_ptr<ModalRecord> record, std::function<void(QWidget *)> action,
                       int timeout_ms = 5000);
// Drops watchers that saw no modal widget, so one test's answer never reaches
// the next test's question.
void forget_modal_watchers();
