#pragma once

#include "app/platform/gemini_client.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The pieces of a transcription that need neither threads nor network: the
// instruction texts, the time-out, the 16 kHz conversion, reading the text out of
// an answer and the checks of JSON results.
namespace transcription {

inline constexpr int DEFAULT_TIMEOUT_SEC = 90;
inline constexpr int MAX_TIMEOUT_SEC = 900;
inline constexpr qsizetype MIN_AUDIO_BYTES = 2048;

const QString &core_rules();
const QString &enhance_rules();
const QString &json_rules();

// The user's vocabulary: names and terms the model is to spell as written.
inline constexpr qsizetype VOCABULARY_MAX_TERMS = 100;
inline constexpr qsizetype VOCABULARY_MAX_CHARS = 2000;

struct Vocabulary {
    QStringList terms;    // cleaned, without blanks, within the cap
    bool capped = false;  // terms were left out to stay within it
};
// The terms are data, never instructions: line breaks, tabs and other control
// characters become single spaces, double quotes single ones, blank terms go,
// and the list ends at 100 terms or 2,000 characters, whichever comes first.
Vocabulary clean_vocabulary(const QStringList &terms);
// The terms of a text written one per line or separated by commas.
QStringList split_vocabulary(const QString &text);
// A line feed and the sentence asking for the terms' spelling, or nothing
// when there are none.
QString vocabulary_note(const QStringList &terms);

// The first request of one run, for one mode.
struct Instructions {
    QString base_prompt;           // the caller's prompt, trimmed
    QString unified_instructions;  // P + core_rules + the mode's text
    QString return_only;           // closing sentence, may be empty
    QString response_mime;         // "text/plain" or "application/json"
    QString vocabulary;            // vocabulary_note of the user's terms, may be empty

    QString first_request_text() const;
    QString prompt_prefix() const;  // P: base_prompt and two line feeds, or nothing
};
Instructions build_instructions(const QString &prompt, bool enhance_mode, bool json_prompt_mode,
                                const QStringList &vocabulary = {});

// Instruction texts of the follow-up calls. The transcript request hears the
// audio again and so ends with the vocabulary note too.
QString plain_transcript_request(const QString &prompt_prefix, const QString &vocabulary_note = {});
QString enhancement_request();
QString json_conversion_request(const QString &prompt_prefix);

// largest of default and 60 + 2 x duration, at most 900, truncated.
int compute_effective_timeout(double duration_sec, int default_timeout = DEFAULT_TIMEOUT_SEC);

// 16-bit mono recordings at 8000 Hz (each sample doubled) or 32000 Hz (every
// other sample kept) come back as 16000 Hz WAV bytes; anything else, including
// bytes that are not a WAV, comes back unchanged.
QByteArray convert_to_16khz(const QByteArray &audio_bytes);

// The audio part of a request: what it is and its bytes.
struct UploadAudio {
    QString mime_type;
    QByteArray data;
};
// The compact upload's form of the WAV bytes about to be sent: Ogg Vorbis at
// their rate, "audio/ogg". `recorded_rate` is the rate the take was recorded
// at, before the 16 kHz conversion (0 when unknown). Throws OggVorbisError.
UploadAudio compact_upload_audio(const QByteArray &wav_bytes, int recorded_rate);

// Text of an answer: its aggregate text, else the first part that counts.
QString read_first_answer(const GenerateContentResponse &answer);     // all candidates; text, else inline data
QString read_followup_text(const GenerateContentResponse &answer);    // first candidate; text only
QString read_json_answer(const GenerateContentResponse &answer);      // first candidate; text, else inline data

// "STOP" etc. of the first candidate, "None" without candidates.
QString first_finish_reason(const GenerateContentResponse &answer);

// The JSON text inside a model's answer, or nothing.
std::optional<QString> _extract_first_json_object(const QString &text);
bool _is_str_or_null(const QJsonValue &value);
bool _is_list_of_strings(const QJsonValue &value);

class StructuredResultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The text to report for a JSON-mode result; throws StructuredResultError with
// the message the user sees.
QString validate_structured_result(const QString &final_text);

// Generation configurations of the calls of one run.
GenerationConfig first_call_config(const QString &response_mime, bool enhance_mode);
GenerationConfig plain_followup_config();
GenerationConfig json_followup_config();

}  // namespace transcription

// Turns one WAV file into text on a thread of its own. Construct, connect
// finished and progress, start, and possibly stop. The object must outlive run().
class TranscriberThread : public QThread {
    Q_OBJECT
public:
    TranscriberThread(const QString &filename, std::shared_ptr<GenerativeModel> model, const QString &prompt,
                      bool enhance_mode = false, bool json_prompt_mode = false, QObject *parent = nullptr);
    ~TranscriberThread() override;

    // Sets the stop flag and returns at once; the run looks at it before it
    // reads the audio and while it waits for any model call, whose request it
    // then aborts (the upload or the wait for the answer), and starts no other.
    void stop();

    // The user's vocabulary for the instructions; set before start().
    void set_vocabulary(const QStringList &terms) { _vocabulary = terms; }
    const QStringList &vocabulary() const { return _vocabulary; }

    const QString filename;
    const std::shared_ptr<GenerativeModel> model;
    const QString prompt;
    const bool enhance_mode;
    const bool json_prompt_mode;
    const int timeout = transcription::DEFAULT_TIMEOUT_SEC;
    // Send the take as Ogg Vorbis rather than WAV; set before start(). The file
    // itself stays the WAV it is.
    bool compact_upload = false;
    std::atomic<bool> is_terminated{false};  // written by stop() on the GUI thread

    // Test seams, set before start(). Each poll of a wait still counts as
    // 0.1 s of waiting, so a shorter interval makes a time-out come sooner.
    void set_poll_interval_ms(int ms) { _poll_interval_ms = ms; }
    // Receives every log line (level, message) besides standard error; called
    // on the worker thread.
    void set_log_observer(std::function<void(const QString &level, const QString &message)> observer) {
        _log_observer = std::move(observer);
    }

    // Model calls still running, abandoned or not (a process that wants to end
    // cleanly can wait for them).
    static int pending_calls();
    // Runs (on any worker) that have started and not yet returned.
    static int active_runs();

signals:
    void finished(const QString &status, const QString &text);
    void progress(const QString &text);

protected:
    void run() override;

private:
    struct CallState;

    void _log(const QString &level, const QString &message);
    void _run_guarded();
    // One model call of the run, on a detached thread, waited for against the
    // run's time-out and the stop flag. Returns the answer or throws the call's
    // failure; a time-out or a stop ends the run from here.
    GenerateContentResponse _call_model(const QList<ContentPart> &parts, const GenerationConfig &config,
                                        bool announce = false);
    // Part two of the run: the first answer in hand, to the report.
    void _handle_answer(const GenerateContentResponse &answer, const transcription::Instructions &instructions,
                        const transcription::UploadAudio &audio);
    // The audio as the requests carry it: the WAV bytes, or with the compact
    // upload their Ogg Vorbis form, the WAV again when that cannot be made.
    transcription::UploadAudio _upload_audio(QByteArray wav_bytes, int recorded_rate);

    std::chrono::steady_clock::time_point _started_at;
    // One budget for every call of the run: polls waited so far, and the limit
    // in seconds. Worker thread only.
    int _effective_timeout = transcription::DEFAULT_TIMEOUT_SEC;
    int _polls_waited = 0;
    int _poll_interval_ms = 100;
    std::function<void(const QString &, const QString &)> _log_observer;
    QStringList _vocabulary;
};
