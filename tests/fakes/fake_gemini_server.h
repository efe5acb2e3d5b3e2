#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

// A stand-in for the Gemini generative-language service on loopback: plain
// HTTP/1.1, POST /v1beta/models/{model}:generateContent, answers taken from a
// script, every model request recorded. It runs on a thread of its own, so a
// test may make blocking calls against it from any thread, its own included.

// One scripted answer. The named constructors give the shapes the real service
// produces (and the failures a network produces).
struct FakeAnswer {
    enum class Delivery {
        Respond,   // status line, headers and the whole body
        CutShort,  // promises the whole body, sends half of it, closes
        Reset,     // reads the request, then resets the connection
        Never,     // reads the request and answers only when released
        Huge,      // streams a body of huge_bytes bytes, no length announced
    };
    Delivery delivery = Delivery::Respond;
    int status = 200;
    QByteArray reason_phrase = "OK";
    QByteArray content_type = "application/json; charset=UTF-8";
    QByteArray body;
    int delay_ms = 0;  // wait this long before answering
    qint64 huge_bytes = 0;

    FakeAnswer after(int delay_ms) const;  // the same answer, slow

    // HTTP 200 with this answer object.
    static FakeAnswer json(const QJsonObject &answer);
    static FakeAnswer text(const QString &text, const QString &finish_reason = QStringLiteral("STOP"));
    static FakeAnswer inline_data(const QByteArray &data, const QString &mime_type = QStringLiteral("text/plain"));
    static FakeAnswer with_candidates(const QJsonArray &candidates);
    static FakeAnswer empty_candidates();                                                   // "candidates": []
    static FakeAnswer no_candidates();                                                      // no "candidates" key
    static FakeAnswer no_content(const QString &finish_reason = QStringLiteral("MAX_TOKENS"));  // candidate without content
    static FakeAnswer no_parts(const QString &finish_reason = QStringLiteral("STOP"));      // content holds only role
    static FakeAnswer blocked_prompt(const QString &block_reason = QStringLiteral("SAFETY"));
    static FakeAnswer stopped_candidate(const QString &finish_reason = QStringLiteral("SAFETY"));
    // A google.rpc.Status error body.
    static FakeAnswer service_error(int status, const QString &status_name, const QString &message,
                                    const QJsonArray &details = {});
    static FakeAnswer invalid_key();                                             // 400 API_KEY_INVALID
    static FakeAnswer rate_limited(const QString &retry_delay = QStringLiteral("26s"));  // 429 with RetryInfo
    static FakeAnswer overloaded();                                              // 503
    static FakeAnswer html_error(int status = 502);                              // a proxy's HTML page
    static FakeAnswer raw(int status, const QByteArray &body, const QByteArray &content_type = "application/json");
    static FakeAnswer cut_short();
    static FakeAnswer connection_reset();
    static FakeAnswer never();
    static FakeAnswer huge(qint64 bytes);

    // The admin interface's JSON form (see fake_gemini_server_main.cpp); throws
    // std::invalid_argument for an unknown kind or bad field.
    static FakeAnswer from_json(const QJsonObject &entry);
    // A whole script in that form: a JSON list of answers.
    static QList<FakeAnswer> script_from_json(const QByteArray &json);
};

// What one model request carried.
struct RecordedRequest {
    QByteArray method;
    QString path;
    QString query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    bool has_api_key = false;
    QByteArray api_key;
    bool key_in_url = false;  // a "key" query item, which a client must never send
    QByteArray raw_body;
    bool body_is_json = false;
    QJsonObject body;

    QStringList texts;                 // every text part, in order
    QString instruction;               // the first part's text
    std::optional<QString> second_text;  // the second part when it is a text
    QByteArray audio;                  // the first inline data, decoded
    QString audio_mime_type;
    // What the audio decoded as, by its bytes whatever its MIME type says: "wav"
    // (a PCM WAV) or "ogg" (an Ogg Vorbis stream, decoded whole); empty when it
    // is neither, and the numbers below then stay 0.
    QString audio_format;
    int audio_rate = 0;
    int audio_channels = 0;
    int audio_sample_width = 0;  // bytes per sample of a WAV; 0 for Ogg Vorbis, which has none
    qint64 audio_frames = 0;     // frames actually decoded, not what a header claims
    QByteArray audio_pcm;        // the decoded 16-bit samples, interleaved; empty for other widths
    QJsonObject generation_config;
    QJsonArray safety_settings;

    qint64 arrived_ms = 0;   // ms since the epoch, request fully read
    qint64 answered_ms = 0;  // ms since the epoch, answer written; 0 while none

    QJsonObject to_json() const;  // the admin form; the key's value is left out
};

// A model request whose connection the client closed before it was answered:
// while its body was still coming, or while it waited for its answer.
struct CutOffRequest {
    QString path;              // empty when the request line had not come whole
    bool body_whole = false;   // true: the body had come whole, the answer had not gone out
    qint64 body_bytes = 0;     // bytes of the body that had come
    qint64 body_length = -1;   // what Content-Length announced; -1 when unknown
    qint64 cut_ms = 0;         // ms since the epoch, connection closed
};

class FakeGeminiServer {
public:
    FakeGeminiServer();
    ~FakeGeminiServer();
    FakeGeminiServer(const FakeGeminiServer &) = delete;
    FakeGeminiServer &operator=(const FakeGeminiServer &) = delete;

    // Listens on 127.0.0.1; port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString base_url() const;  // "http://127.0.0.1:{port}"

    // Answers served in order; the last one repeats. With no script the default
    // answer (a plain "Hello world.") is served.
    void set_script(const QList<FakeAnswer> &answers);

    QList<RecordedRequest> requests() const;
    int request_count() const;
    // Clears the cut-off requests too.
    void clear_requests();
    bool wait_for_requests(int count, int timeout_ms) const;
    // Requests the client cut off (a connection opened and closed without a
    // byte is none). A slow link reads what was sent before the close first,
    // as a real one delivers it, so a cut shows once that is read.
    QList<CutOffRequest> cut_off_requests() const;
    bool wait_for_cut_off_requests(int count, int timeout_ms) const;
    // Answers the requests held by Never answers (a text "Late answer.").
    void release_held_connections();
    // Reads what every new connection sends at this many bits a second, as a
    // slow uplink would deliver it (a token bucket on the socket reads); 0,
    // the default, reads as fast as it comes.
    void set_read_rate(qint64 bits_per_second);

    struct State;

private:
    std::shared_ptr<State> _state;
};
