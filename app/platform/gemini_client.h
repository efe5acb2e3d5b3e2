#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

class HttpExchange;

// Our own client for Google's Gemini generative-language REST service
// (POST {base}/v1beta/models/{model}:generateContent). Calls block the calling
// thread, which must not be the GUI thread: each call makes its own connection
// and event loop, so any number of threads may call one model at once.

// A general failure of a call: the text is short and meant for the user
// ("HTTP 503: The model is overloaded. Please try again later.").
class GeminiError : public std::runtime_error {
public:
    explicit GeminiError(const QString &message, int http_status = 0);
    QString message() const;
    int http_status() const { return _http_status; }  // 0 when no HTTP answer was read

private:
    int _http_status;
};

// The service refused the prompt itself (promptFeedback.blockReason set).
class BlockedPromptError : public GeminiError {
public:
    explicit BlockedPromptError(const QString &block_reason);
    QString block_reason() const { return _block_reason; }

private:
    QString _block_reason;
};

// The first candidate stopped for a reason other than STOP, MAX_TOKENS or
// FINISH_REASON_UNSPECIFIED and brought nothing usable with it.
class StopCandidateError : public GeminiError {
public:
    explicit StopCandidateError(const QString &finish_reason);
    QString finish_reason() const { return _finish_reason; }

private:
    QString _finish_reason;
};

// The call was cancelled through its CallCancellation before an answer was in.
class CancelledCallError : public GeminiError {
public:
    CancelledCallError();
};

// Lets another thread end a call under way. cancel() aborts the call's request
// wherever it is (connecting, in the TLS handshake, the body still going out,
// the answer awaited or coming in) and resets its connection, so the system
// drops what it still holds of the body instead of sending it, and no answer
// is awaited; a call handed a token already cancelled sends nothing.
class CallCancellation {
public:
    void cancel();  // any thread, any number of times
    bool cancelled() const;

private:
    friend class GenerativeModel;
    // The running call's exchange, set and cleared on the calling thread;
    // false when the token was cancelled already.
    bool _attach(HttpExchange *exchange);
    void _detach();

    mutable std::mutex _lock;
    bool _cancelled = false;
    HttpExchange *_exchange = nullptr;  // under _lock
};

// Any value left unset is not sent, so the service's own default applies.
struct GenerationConfig {
    std::optional<QString> response_mime_type;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<int> top_k;
    std::optional<int> max_output_tokens;

    // This configuration with every value that `call` sets taking its place.
    GenerationConfig overridden_by(const GenerationConfig &call) const;
};

struct SafetySetting {
    QString category;
    QString threshold;
};

struct InlineData {
    QString mime_type;
    QByteArray data;  // raw bytes (base64 only on the wire)
};

// One part of a content: a text, inline data, or something this program does not
// use (function calls, file references), which then has neither.
struct ContentPart {
    std::optional<QString> text;
    std::optional<InlineData> inline_data;
    bool thought = false;  // a thought summary, never part of the answer's text

    static ContentPart from_text(const QString &text);
    static ContentPart from_inline_data(const QString &mime_type, const QByteArray &data);
};

struct SafetyRating {
    QString category;
    QString probability;
    bool blocked = false;
};

struct Candidate {
    // The enum name as the service sent it; FINISH_REASON_UNSPECIFIED when absent
    // (the service leaves out fields that hold their default).
    QString finish_reason = QStringLiteral("FINISH_REASON_UNSPECIFIED");
    bool has_content = false;
    QList<ContentPart> parts;
};

struct PromptFeedback {
    QString block_reason;  // empty when the prompt was not blocked
    QList<SafetyRating> safety_ratings;
    QString safety_ratings_text() const;  // "[HARM_CATEGORY_HARASSMENT: NEGLIGIBLE, ...]"
};

// An answer of the service, parsed and checked for shape when it arrived.
class GenerateContentResponse {
public:
    // Text of the first candidate's text parts, thought parts skipped. Throws
    // GeminiError when there is no candidate; empty when it has no parts.
    QString text() const;

    bool candidates_present() const { return _candidates_present; }  // false: no "candidates" key
    const QList<Candidate> &candidates() const { return _candidates; }
    const std::optional<PromptFeedback> &prompt_feedback() const { return _prompt_feedback; }

    // Parses an answer body of HTTP 200; throws GeminiError when it is not JSON
    // or not of the service's shape. Blocked or stopped answers are returned as
    // they are; generate_content raises the two distinguished failures.
    static GenerateContentResponse from_json(const QByteArray &body);

private:
    bool _candidates_present = false;
    QList<Candidate> _candidates;
    std::optional<PromptFeedback> _prompt_feedback;
};

// Throws BlockedPromptError or StopCandidateError when the answer is one of them.
void check_answer_for_failures(const GenerateContentResponse &answer);

// Text for a failed HTTP exchange: status, the service's `message` (or the reason
// phrase when the body is not the service's JSON error) and any retry delay.
QString describe_http_failure(int status, const QByteArray &reason_phrase, const QByteArray &body);

// The service's address: SONAVEL_GEMINI_BASE_URL when set, else GEMINI_DEFAULT_BASE_URL.
QString gemini_base_url();

// A model handle. Immutable once made, so it may be shared between threads and
// used by several calls at once.
class GenerativeModel {
public:
    GenerativeModel(const QString &api_key, const QUrl &base_url, const QString &model_name,
                    const GenerationConfig &default_config, const QList<SafetySetting> &safety_settings);

    QString model_name() const { return _model_name; }  // "models/gemini-2.5-flash"
    QUrl endpoint() const;                               // {base}/v1beta/models/...:generateContent
    const GenerationConfig &default_config() const { return _default_config; }
    const QList<SafetySetting> &safety_settings() const { return _safety_settings; }

    // The exact JSON body a call with these parts and this configuration sends.
    QByteArray request_body(const QList<ContentPart> &parts, const GenerationConfig &call_config = {}) const;

    // Sends one request and blocks until the answer is in. Throws
    // BlockedPromptError, StopCandidateError or GeminiError, and
    // CancelledCallError once `cancellation` (when given) is cancelled.
    GenerateContentResponse generate_content(const QList<ContentPart> &parts,
                                             const GenerationConfig &call_config = {},
                                             CallCancellation *cancellation = nullptr) const;

    // Answers larger than this are abandoned with an error instead of filling memory.
    static constexpr qint64 MAX_RESPONSE_BYTES = 64LL * 1024 * 1024;

    // Measuring seam: called on the calling thread with each body just before it
    // is handed to the network.
    void set_request_observer(std::function<void(const QByteArray &body)> observer);

private:
    QByteArray _api_key;
    QUrl _base_url;
    QString _model_name;
    GenerationConfig _default_config;
    QList<SafetySetting> _safety_settings;
    mutable std::mutex _observer_lock;
    std::function<void(const QByteArray &)> _observer;
};

// Holds the key and address that models are made with.
class GeminiClient {
public:
    // Throws GeminiError for a key that is empty or cannot travel in an HTTP
    // header, or an address that is not usable (plain HTTP is accepted only for
    // this machine, so the key never crosses a network unencrypted).
    void configure(const QString &api_key, const QString &base_url = gemini_base_url());
    bool configured() const { return !_api_key.isEmpty(); }

    // Throws GeminiError when not configured or when the name is not a model name.
    std::shared_ptr<GenerativeModel> create_model(const QString &model_name, const GenerationConfig &default_config,
                                                  const QList<SafetySetting> &safety_settings) const;

private:
    QString _api_key;
    QUrl _base_url;
};
