#pragma once

#include "support/active_window_watch.h"
#include "support/desktop_driver.h"
#include "support/fake_server_process.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The desktop a dictation happens on, as a person meets it: the real sonavel
// binary on the session's X server with a HOME of its own, a text window of
// another process (build/tools/text_target) that receives the paste, the API key
// in the real Secret Service and the fake Gemini server as its own process.
// Everything is driven from outside with xdotool clicks and keys, under the
// session's window manager, which activates what is clicked; the scene
// follows which window is active. Shared by the end-to-end test and the
// dictation benchmark; needs the headless session (scripts/headless-session.sh)
// around it.
class DictationScene {
public:
    // `work_dir` holds the program's HOME, the target's text file and the
    // server's port file; it must outlive the scene.
    DictationScene(const QString &work_dir, const QString &target_title);
    ~DictationScene();
    DictationScene(const DictationScene &) = delete;
    DictationScene &operator=(const DictationScene &) = delete;

    // Starts the server, stores the key, starts the target and the program and
    // finds their windows. `config` members go into the program's config.json
    // before it starts (none: its first run writes the defaults). Returns what
    // went wrong, or an empty text.
    QString start(const QJsonObject &config = {});
    // Ends the program and starts it again with another config.json.
    QString restart_program(const QJsonObject &config);
    // Ends the program and the target and removes the stored key.
    void stop();

    // Variables added to the program's environment at its next start.
    QHash<QString, QString> program_environment;

    // Which window the window manager holds active, followed all along.
    ActiveWindowWatch focus;

    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    XWindow target_window;
    XWindow pill;

    QString home() const { return _home; }
    QString target_file() const { return _target_file; }
    QString audios_dir() const;
    // The recordings in the program's audios folder, and everything in it.
    QStringList recordings() const;
    QStringList audios_dir_entries() const;

    // What the target window holds, and when it last changed (ms since the
    // epoch, written by the target itself at each change; -1 when unknown).
    QString target_text() const;
    qint64 target_changed_ms() const;
    // Clicks into the text window, as a person does before writing; true once
    // the window manager has made it the active window.
    bool focus_target();
    // Focuses the target, selects all and deletes it; true once it is empty.
    bool clear_target();

    QPoint mic_centre() const;
    QPoint gear_centre() const;
    QPoint retry_cancel_centre() const;

    // How a recording is started and stopped: clicks on the microphone, two
    // presses of the dictation shortcut, or the shortcut held down and let go.
    // `sonavel --toggle` twice, and `sonavel --start` then `sonavel --stop`,
    // as a desktop's key bindings run them.
    enum class Trigger { Click, ShortcutPress, ShortcutHold, Command, CommandHold };
    // The dictation shortcut in xdotool's names ("ctrl+alt+d"), for the
    // shortcut triggers; the program must have it in its config.json.
    QString dictation_keys;

    // The moments of one recording, in ms since the epoch, each taken just
    // before the action was sent, so what is measured from them includes the
    // action's own way through the X server.
    struct Recording {
        double speech_seconds = 0;
        qint64 start_ms = 0;          // the start click, press or key down
        qint64 started_seen_ms = 0;   // "Recording started" read from the program's output
        qint64 stop_ms = 0;           // the stop click, press or key up
    };
    // One recording as a person makes it: the text window is clicked into, the
    // recording is started, a breath of silence, the speech, a breath of
    // silence, the recording is stopped. The person stays in the text window
    // all along. The speech is made after the recording has started. With
    // `recording_ms`, the stop waits until that long after the start. Empty on
    // failure (see last_error()).
    std::optional<Recording> record(const QString &sentence, Trigger trigger = Trigger::Click, int recording_ms = 0);
    // The same with speech already made (raw s16le mono 16000 Hz samples),
    // played into the microphone whose feeder reads `queue` (the default
    // microphone's when empty).
    std::optional<Recording> record_samples(const QByteArray &samples, Trigger trigger = Trigger::Click,
                                            int recording_ms = 0, const QString &queue = QString());
    QString last_error() const { return _last_error; }

    // Every window that was active since `mark` (of `focus`), by name: "the
    // text window", "the pill", or "window ID". While a new window maps,
    // openbox passes through no active window at all ("nobody"), which
    // `skip_nobody` leaves out.
    QString active_windows_since(size_t mark, bool skip_nobody = false);
    // Runs the program binary once more with `arguments`, in the running
    // program's environment, as a user's command line does; its exit status (-1
    // when it did not end in time), and what it printed in `printed`.
    int run_program_command(const QStringList &arguments, QString *printed = nullptr);
    // The same, started and not waited for: two commands can race as a
    // desktop's key bindings make them race.
    std::unique_ptr<QProcess> start_program_command(const QStringList &arguments);

    // The program's latest diagnostic lines, without the audio libraries' noise.
    QString diagnostics(int last_lines = 12);

private:
    template <typename Speak>
    std::optional<Recording> _record(Speak speak, Trigger trigger, int recording_ms);
    // Sends the start (true) or the stop of a recording; what went wrong, or empty.
    QString _trigger(Trigger trigger, bool start);
    QString _start_program(const QJsonObject &config);
    QProcessEnvironment _program_environment() const;
    std::nullopt_t _fail(const QString &error);

    QString _work_dir;
    QString _target_title;
    QString _home;
    QString _target_file;
    QString _last_error;
    bool _key_stored = false;
};

// Scripted answers of the fake server's admin interface.
QJsonObject fake_text_answer(const QString &text);
QJsonObject fake_answer_of_kind(const QString &kind);
