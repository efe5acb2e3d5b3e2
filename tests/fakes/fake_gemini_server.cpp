#include "fakes/fake_gemini_server.h"

#include "app/utils/wav_file.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include <vorbis/vorbisfile.h>

#ifdef Q_OS_UNIX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

constexpr qsizetype MAX_REQUEST_BYTES = 256LL * 1024 * 1024;

QByteArray compact(const QJsonObject &obj) { return QJsonDocument(obj).toJson(QJsonDocument::Compact); }

QJsonObject usage_metadata() {
    return {{"promptTokenCount", 1950}, {"candidatesTokenCount", 3}, {"thoughtsTokenCount", 0},
            {"totalTokenCount", 1953}};
}

QJsonArray negligible_ratings() {
    QJsonArray out;
    for (const char *category : {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                                 "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"}) {
        out.append(QJsonObject{{"category", category}, {"probability", "NEGLIGIBLE"}});
    }
    return out;
}

QJsonObject with_metadata(QJsonObject answer) {
    answer.insert("usageMetadata", usage_metadata());
    answer.insert("modelVersion", "gemini-2.5-flash");
    answer.insert("responseId", "fake-response");
    return answer;
}

QJsonObject candidate_with_parts(const QJsonArray &parts, const QString &finish_reason) {
    return {{"content", QJsonObject{{"role", "model"}, {"parts", parts}}},
            {"finishReason", finish_reason},
            {"index", 0},
            {"safetyRatings", negligible_ratings()}};
}

QByteArray reason_for(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// ---------------------------------------------------------------- answers

FakeAnswer FakeAnswer::after(int delay) const {
    FakeAnswer copy = *this;
    copy.delay_ms = delay;
    return copy;
}

FakeAnswer FakeAnswer::json(const QJsonObject &answer) {
    FakeAnswer a;
    a.body = compact(answer);
    return a;
}

FakeAnswer FakeAnswer::with_candidates(const QJsonArray &candidates) {
    return json(with_metadata({{"candidates", candidates}}));
}

FakeAnswer FakeAnswer::text(const QString &text, const QString &finish_reason) {
    return with_candidates({candidate_with_parts({QJsonObject{{"text", text}}}, finish_reason)});
}

FakeAnswer FakeAnswer::inline_data(const QByteArray &data, const QString &mime_type) {
    const QJsonObject part{
        {"inlineData", QJsonObject{{"mimeType", mime_type}, {"data", QString::fromLatin1(data.toBase64())}}}};
    return with_candidates({candidate_with_parts({part}, "STOP")});
}

FakeAnswer FakeAnswer::empty_candidates() { return json(with_metadata({{"candidates", QJsonArray{}}})); }

FakeAnswer FakeAnswer::no_candidates() { return json(with_metadata({})); }

FakeAnswer FakeAnswer::no_content(const QString &finish_reason) {
    return with_candidates({QJsonObject{{"finishReason", finish_reason}, {"index", 0}}});
}

FakeAnswer FakeAnswer::no_parts(const QString &finish_reason) {
    return with_candidates(
        {QJsonObject{{"content", QJsonObject{{"role", "model"}}}, {"finishReason", finish_reason}, {"index", 0}}});
}

FakeAnswer FakeAnswer::blocked_prompt(const QString &block_reason) {
    return json(with_metadata(
        {{"promptFeedback", QJsonObject{{"blockReason", block_reason}, {"safetyRatings", negligible_ratings()}}}}));
}

FakeAnswer FakeAnswer::stopped_candidate(const QString &finish_reason) {
    return with_candidates({QJsonObject{{"finishReason", finish_reason},
                                        {"index", 0},
                                        {"safetyRatings", negligible_ratings()}}});
}

FakeAnswer FakeAnswer::service_error(int status, const QString &status_name, const QString &message,
                                     const QJsonArray &details) {
    QJsonObject error{{"code", status}, {"message", message}, {"status", status_name}};
    if (!details.isEmpty()) error.insert("details", details);
    FakeAnswer a = json({{"error", error}});
    a.status = status;
    a.reason_phrase = reason_for(status);
    return a;
}

FakeAnswer FakeAnswer::invalid_key() {
    return service_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                         {QJsonObject{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                      {"reason", "API_KEY_INVALID"},
                                      {"domain", "googleapis.com"}}});
}

FakeAnswer FakeAnswer::rate_limited(const QString &retry_delay) {
    return service_error(429, "RESOURCE_EXHAUSTED",
                         "You exceeded your current quota, please check your plan and billing details.",
                         {QJsonObject{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                                      {"violations", QJsonArray{}}},
                          QJsonObject{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                      {"retryDelay", retry_delay}}});
}

FakeAnswer FakeAnswer::overloaded() {
    return service_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later.");
}

FakeAnswer FakeAnswer::html_error(int status) {
    FakeAnswer a;
    a.status = status;
    a.reason_phrase = reason_for(status);
    a.content_type = "text/html; charset=UTF-8";
    a.body = "<!DOCTYPE html>\n<html><head><title>" + QByteArray::number(status) + " " + a.reason_phrase +
             "</title></head><body><h1>" + a.reason_phrase +
             "</h1><p>The proxy server received an invalid response from an upstream server.</p></body></html>\n";
    return a;
}

FakeAnswer FakeAnswer::raw(int status, const QByteArray &body, const QByteArray &content_type) {
    FakeAnswer a;
    a.status = status;
    a.reason_phrase = reason_for(status);
    a.body = body;
    a.content_type = content_type;
    return a;
}

FakeAnswer FakeAnswer::cut_short() {
    FakeAnswer a = text("This answer is longer than what arrives of it before the connection closes.");
    a.delivery = Delivery::CutShort;
    return a;
}

FakeAnswer FakeAnswer::connection_reset() {
    FakeAnswer a;
    a.delivery = Delivery::Reset;
    return a;
}

FakeAnswer FakeAnswer::never() {
    FakeAnswer a;
    a.delivery = Delivery::Never;
    return a;
}

FakeAnswer FakeAnswer::huge(qint64 bytes) {
    FakeAnswer a;
    a.delivery = Delivery::Huge;
    a.huge_bytes = bytes;
    return a;
}

FakeAnswer FakeAnswer::from_json(const QJsonObject &entry) {
    const QString kind = entry.value("kind").toString();
    auto str = [&](const char *key, const QString &fallback) {
        const QJsonValue v = entry.value(key);
        if (v.isUndefined()) return fallback;
        if (!v.isString()) throw std::invalid_argument(std::string("'") + key + "' must be a string");
        return v.toString();
    };
    auto integer = [&](const char *key, qint64 fallback) {
        const QJsonValue v = entry.value(key);
        if (v.isUndefined()) return fallback;
        if (!v.isDouble()) throw std::invalid_argument(std::string("'") + key + "' must be a number");
        return qint64(v.toDouble());
    };

    FakeAnswer a;
    if (kind == "text") {
        a = text(str("text", ""), str("finishReason", "STOP"));
    } else if (kind == "inline") {
        a = inline_data(QByteArray::fromBase64(str("dataBase64", "").toLatin1()), str("mimeType", "text/plain"));
    } else if (kind == "candidates") {
        if (!entry.value("candidates").isArray()) throw std::invalid_argument("'candidates' must be a list");
        a = with_candidates(entry.value("candidates").toArray());
    } else if (kind == "answer") {
        if (!entry.value("answer").isObject()) throw std::invalid_argument("'answer' must be an object");
        a = json(entry.value("answer").toObject());
    } else if (kind == "empty_candidates") {
        a = empty_candidates();
    } else if (kind == "no_candidates") {
        a = no_candidates();
    } else if (kind == "no_content") {
        a = no_content(str("finishReason", "MAX_TOKENS"));
    } else if (kind == "no_parts") {
        a = no_parts(str("finishReason", "STOP"));
    } else if (kind == "blocked") {
        a = blocked_prompt(str("blockReason", "SAFETY"));
    } else if (kind == "stopped") {
        a = stopped_candidate(str("finishReason", "SAFETY"));
    } else if (kind == "error") {
        QJsonArray details;
        if (entry.contains("retryDelay")) {
            details.append(QJsonObject{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                       {"retryDelay", str("retryDelay", "")}});
        }
        a = service_error(int(integer("status", 500)), str("statusText", "INTERNAL"), str("message", "Internal error"),
                          details);
    } else if (kind == "invalid_key") {
        a = invalid_key();
    } else if (kind == "rate_limited") {
        a = rate_limited(str("retryDelay", "26s"));
    } else if (kind == "overloaded") {
        a = overloaded();
    } else if (kind == "html") {
        a = html_error(int(integer("status", 502)));
    } else if (kind == "raw") {
        a = raw(int(integer("status", 200)), str("body", "").toUtf8(), str("contentType", "application/json").toUtf8());
    } else if (kind == "cut_short") {
        a = cut_short();
    } else if (kind == "reset") {
        a = connection_reset();
    } else if (kind == "never") {
        a = never();
    } else if (kind == "huge") {
        a = huge(integer("bytes", 100LL * 1024 * 1024));
    } else {
        throw std::invalid_argument("unknown answer kind \"" + kind.toStdString() + "\"");
    }
    a.delay_ms = int(integer("delayMs", 0));
    return a;
}

QList<FakeAnswer> FakeAnswer::script_from_json(const QByteArray &json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isArray()) throw std::invalid_argument("the script must be a JSON list of answers");
    QList<FakeAnswer> answers;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject()) throw std::invalid_argument("every answer must be an object");
        answers.append(from_json(v.toObject()));
    }
    return answers;
}

// ---------------------------------------------------------------- requests

QJsonObject RecordedRequest::to_json() const {
    QJsonObject out{{"method", QString::fromLatin1(method)},
                    {"path", path},
                    {"query", query},
                    {"hasApiKey", has_api_key},
                    {"apiKeyInUrl", key_in_url},
                    {"bodyIsJson", body_is_json},
                    {"instruction", instruction},
                    {"texts", QJsonArray::fromStringList(texts)},
                    {"audioBase64", QString::fromLatin1(audio.toBase64())},
                    {"audioBytes", qint64(audio.size())},
                    {"audioMimeType", audio_mime_type},
                    {"audioFormat", audio_format},
                    {"audioRate", audio_rate},
                    {"audioChannels", audio_channels},
                    {"audioSampleWidth", audio_sample_width},
                    {"audioFrames", audio_frames},
                    {"generationConfig", generation_config},
                    {"safetySettings", safety_settings},
                    {"arrivedMs", arrived_ms},
                    {"answeredMs", answered_ms}};
    out.insert("secondText", second_text ? QJsonValue(*second_text) : QJsonValue(QJsonValue::Null));
    QJsonObject headers_out;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key() == "x-goog-api-key") continue;  // presence only, never the value
        headers_out.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    }
    out.insert("headers", headers_out);
    return out;
}

namespace {

// Ogg Vorbis read from memory through libvorbisfile's callbacks.
struct MemoryFile {
    const QByteArray &bytes;
    qsizetype position = 0;
};

size_t memory_read(void *into, size_t size, size_t count, void *source) {
    auto *file = static_cast<MemoryFile *>(source);
    const size_t wanted = size * count;
    const size_t left = size_t(file->bytes.size() - file->position);
    const size_t n = wanted < left ? wanted : left;
    std::memcpy(into, file->bytes.constData() + file->position, n);
    file->position += qsizetype(n);
    return size == 0 ? 0 : n / size;
}

int memory_seek(void *source, ogg_int64_t offset, int whence) {
    auto *file = static_cast<MemoryFile *>(source);
    qint64 base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = file->bytes.size();
    const qint64 target = base + offset;
    if (target < 0 || target > file->bytes.size()) return -1;
    file->position = qsizetype(target);
    return 0;
}

long memory_tell(void *source) { return long(static_cast<MemoryFile *>(source)->position); }

// The whole stream decoded to 16-bit samples; false when the bytes are not
// Ogg Vorbis or break off in a way the decoder reports.
bool decode_ogg_vorbis(const QByteArray &bytes, RecordedRequest &r) {
    MemoryFile file{bytes};
    OggVorbis_File vf;
    const ov_callbacks callbacks{memory_read, memory_seek, nullptr, memory_tell};
    if (ov_open_callbacks(&file, &vf, nullptr, 0, callbacks) != 0) return false;
    const vorbis_info *info = ov_info(&vf, -1);
    // One take is one logical stream; a chain of them is not what is sent.
    bool ok = info != nullptr && ov_streams(&vf) == 1;
    QByteArray pcm;
    if (ok) {
        char buffer[16384];
        int section = 0;
        while (true) {
            const long n = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &section);
            if (n == 0) break;
            if (n < 0) {
                ok = false;
                break;
            }
            pcm.append(buffer, n);
        }
    }
    if (ok) {
        r.audio_format = QStringLiteral("ogg");
        r.audio_rate = int(info->rate);
        r.audio_channels = info->channels;
        r.audio_frames = pcm.size() / (2 * qMax(1, info->channels));
        r.audio_pcm = pcm;
    }
    ov_clear(&vf);
    return ok;
}

// What the inline audio is, found from its bytes: a WAV, an Ogg Vorbis stream
// or neither. Not trusting the MIME type is the point: a broken encoder
// must not pass because it said "audio/ogg".
void decode_audio(RecordedRequest &r) {
    try {
        const WavData wav = read_wav(r.audio);
        r.audio_format = QStringLiteral("wav");
        r.audio_rate = wav.frame_rate;
        r.audio_channels = wav.channels;
        r.audio_sample_width = wav.sample_width;
        r.audio_frames = wav.frame_count;
        if (wav.sample_width == 2) r.audio_pcm = wav.frames;
        return;
    } catch (const WavError &) {
        // not a WAV; perhaps Ogg Vorbis
    }
    decode_ogg_vorbis(r.audio, r);  // neither: the format stays empty, the rate 0
}

RecordedRequest record(const QByteArray &method, const QString &target, const QMap<QByteArray, QByteArray> &headers,
                       const QByteArray &body) {
    RecordedRequest r;
    r.method = method;
    const qsizetype q = target.indexOf('?');
    r.path = q < 0 ? target : target.left(q);
    r.query = q < 0 ? QString() : target.mid(q + 1);
    r.headers = headers;
    r.has_api_key = headers.contains("x-goog-api-key");
    r.api_key = headers.value("x-goog-api-key");
    r.key_in_url = QUrlQuery(r.query).hasQueryItem("key");
    r.raw_body = body;
    r.arrived_ms = now_ms();

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    r.body_is_json = error.error == QJsonParseError::NoError && doc.isObject();
    if (!r.body_is_json) return r;
    r.body = doc.object();
    r.generation_config = r.body.value("generationConfig").toObject();
    r.safety_settings = r.body.value("safetySettings").toArray();
    const QJsonArray parts =
        r.body.value("contents").toArray().first().toObject().value("parts").toArray();
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QJsonObject part = parts[i].toObject();
        if (part.value("text").isString()) {
            r.texts.append(part.value("text").toString());
            if (i == 0) r.instruction = r.texts.last();
            if (i == 1) r.second_text = r.texts.last();
        }
        const QJsonObject blob = part.value("inlineData").toObject();
        if (!blob.isEmpty() && r.audio.isEmpty()) {
            r.audio_mime_type = blob.value("mimeType").toString();
            r.audio = QByteArray::fromBase64(blob.value("data").toString().toLatin1());
            decode_audio(r);
        }
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------- server

struct FakeGeminiServer::State {
    mutable std::mutex lock;
    mutable std::condition_variable recorded;
    QList<FakeAnswer> script;
    qsizetype next_answer = 0;
    FakeAnswer default_answer = FakeAnswer::text("Hello world.");
    QList<RecordedRequest> requests;
    QList<CutOffRequest> cut_off;

    // Owned by the server thread; touched only there.
    QThread thread;
    QObject *context = nullptr;
    QTcpServer *server = nullptr;
    struct Connection {
        QByteArray buffer;
        bool answered = false;
        // The token bucket of a slow link: bytes that may be read now, and
        // when they were last topped up (ns on `clock`).
        double tokens = 0;
        qint64 topped_up_ns = -1;
        bool read_due = false;  // a timer will read on when tokens come
        qsizetype request_index = -1;  // the model request read on it, once recorded
    };
    qint64 read_rate = 0;  // bytes a second; 0 reads as fast as data comes
    int default_receive_buffer = -1;  // the listening socket's, before a slow link shrank it
    void set_read_rate(qint64 bytes_per_second);
    QElapsedTimer clock;
    std::map<QTcpSocket *, Connection> connections;
    QList<QPointer<QTcpSocket>> held;
    quint16 port = 0;

    FakeAnswer take_answer() {
        std::lock_guard<std::mutex> guard(lock);
        if (script.isEmpty()) return default_answer;
        const FakeAnswer a = script[qMin(next_answer, script.size() - 1)];
        ++next_answer;
        return a;
    }

    void on_ready_read(QTcpSocket *socket);
    QByteArray read_allowed(QTcpSocket *socket, Connection &conn);
    void handle(QTcpSocket *socket, const QByteArray &method, const QString &target,
                const QMap<QByteArray, QByteArray> &headers, const QByteArray &body);
    void handle_admin(QTcpSocket *socket, const QByteArray &method, const QString &path, const QByteArray &body);
    void deliver(QTcpSocket *socket, const FakeAnswer &answer, qsizetype request_index);
    void mark_answered(qsizetype request_index);
    void release_held();
    // The connection closed: a request on it that was not answered was cut off.
    void note_close(QTcpSocket *socket);
};

namespace {

void write_response(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &content_type,
                    const QByteArray &body, qint64 declared_length = -1, bool send_length = true) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    head += "Content-Type: " + content_type + "\r\n";
    if (send_length)
        head += "Content-Length: " + QByteArray::number(declared_length < 0 ? body.size() : declared_length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->write(body);
}

void reply_json(QTcpSocket *socket, int status, const QJsonDocument &doc) {
    write_response(socket, status, reason_for(status), "application/json", doc.toJson(QJsonDocument::Compact));
    socket->disconnectFromHost();
}

}  // namespace

void FakeGeminiServer::State::set_read_rate(qint64 bytes_per_second) {
    read_rate = qMax<qint64>(0, bytes_per_second);
#ifdef Q_OS_UNIX
    // A slow link holds little in flight. Whatever the kernel queues for this
    // server has in effect crossed the link already, and a client that closes
    // would still see it delivered; so its receive buffer, which connections
    // take from the listening socket, stays small while the link is slow.
    if (!server || !server->isListening()) return;
    const int fd = int(server->socketDescriptor());
    if (default_receive_buffer < 0) {
        socklen_t length = sizeof default_receive_buffer;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &default_receive_buffer, &length) != 0) return;
    }
    const int size = read_rate > 0 ? 4096 : default_receive_buffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Segments of an Ethernet link rather than loopback's 64 kB, so the
    // client's own send queue grows as it would on a real link, not to
    // hundreds of kilobytes that a close would still let through (0: the
    // route's own again).
    const int segment = read_rate > 0 ? 1460 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
#endif
}

void FakeGeminiServer::State::mark_answered(qsizetype request_index) {
    std::lock_guard<std::mutex> guard(lock);
    if (request_index >= 0 && request_index < requests.size()) requests[request_index].answered_ms = now_ms();
}

void FakeGeminiServer::State::note_close(QTcpSocket *socket) {
    const auto it = connections.find(socket);
    if (it == connections.end()) return;
    const Connection &conn = it->second;
    CutOffRequest cut;
    if (!conn.answered) {
        const qint64 received = conn.buffer.size() + socket->bytesAvailable();
        if (received == 0) return;
        const qsizetype head_end = conn.buffer.indexOf("\r\n\r\n");
        if (head_end >= 0) {
            const QList<QByteArray> lines = conn.buffer.left(head_end).split('\n');
            cut.path = QString::fromLatin1(lines.first().trimmed().split(' ').value(1)).section('?', 0, 0);
            cut.body_bytes = received - (head_end + 4);
            for (const QByteArray &line : lines) {
                if (line.trimmed().toLower().startsWith("content-length:"))
                    cut.body_length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        if (cut.path.startsWith("/_fake/")) return;
        // Every byte came before the close, only not yet through the slow
        // link's reader: the service would have had the whole body.
        cut.body_whole = cut.body_length >= 0 && cut.body_bytes >= cut.body_length;
    } else {
        // Refusals and admin calls are answered on the spot and have no index.
        if (conn.request_index < 0) return;
        std::lock_guard<std::mutex> guard(lock);
        if (conn.request_index >= requests.size()) return;
        const RecordedRequest &r = requests.at(conn.request_index);
        if (r.answered_ms != 0) return;
        cut.path = r.path;
        cut.body_whole = true;
        cut.body_bytes = r.raw_body.size();
        cut.body_length = r.raw_body.size();
    }
    cut.cut_ms = now_ms();
    {
        std::lock_guard<std::mutex> guard(lock);
        cut_off.append(cut);
    }
    recorded.notify_all();
}

void FakeGeminiServer::State::release_held() {
    // Answered rather than dropped: a client that sees a connection close
    // without an answer may send the request again, which would be held anew.
    const QByteArray late = FakeAnswer::text("Late answer.").body;
    for (const QPointer<QTcpSocket> &socket : std::as_const(held)) {
        if (!socket) continue;
        if (const auto it = connections.find(socket.data()); it != connections.end())
            mark_answered(it->second.request_index);
        write_response(socket, 200, "OK", "application/json", late);
        socket->disconnectFromHost();
    }
    held.clear();
}

QByteArray FakeGeminiServer::State::read_allowed(QTcpSocket *socket, Connection &conn) {
    if (read_rate <= 0) return socket->readAll();
    // The bucket holds at most 20 ms worth, about what a link's queue lets
    // through at once.
    const double capacity = qMax(1500.0, double(read_rate) * 0.02);
    const qint64 now = clock.nsecsElapsed();
    if (conn.topped_up_ns >= 0) {
        conn.tokens = qMin(capacity, conn.tokens + double(now - conn.topped_up_ns) * double(read_rate) / 1e9);
    }
    conn.topped_up_ns = now;
    const QByteArray chunk = socket->read(qMin(socket->bytesAvailable(), qint64(conn.tokens)));
    conn.tokens -= double(chunk.size());
    if (socket->bytesAvailable() > 0 && !conn.read_due) {
        // Data waits that the bucket does not allow yet: read on once it does.
        conn.read_due = true;
        const double wanted = qMin(double(socket->bytesAvailable()), capacity) - conn.tokens;
        const int wait_ms = qMax(1, int(std::ceil(wanted * 1000.0 / double(read_rate))));
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(wait_ms, socket, [this, guarded] {
            if (!guarded) return;
            const auto it = connections.find(guarded.data());
            if (it == connections.end()) return;
            it->second.read_due = false;
            on_ready_read(guarded.data());
        });
    }
    return chunk;
}

void FakeGeminiServer::State::on_ready_read(QTcpSocket *socket) {
    auto it = connections.find(socket);
    if (it == connections.end() || it->second.answered) {
        socket->readAll();
        return;
    }
    Connection &conn = it->second;
    conn.buffer += read_allowed(socket, conn);
    if (conn.buffer.size() > MAX_REQUEST_BYTES) {
        conn.answered = true;
        write_response(socket, 413, "Payload Too Large", "text/plain", "too large");
        socket->disconnectFromHost();
        return;
    }
    const qsizetype head_end = conn.buffer.indexOf("\r\n\r\n");
    if (head_end < 0) return;

    const QList<QByteArray> lines = conn.buffer.left(head_end).split('\n');
    const QList<QByteArray> request_line = lines.first().trimmed().split(' ');
    if (request_line.size() != 3) {
        conn.answered = true;
        write_response(socket, 400, "Bad Request", "text/plain", "bad request line");
        socket->disconnectFromHost();
        return;
    }
    QMap<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }

    QByteArray body;
    const qsizetype body_start = head_end + 4;
    if (headers.value("transfer-encoding").toLower().contains("chunked")) {
        qsizetype pos = body_start;
        while (true) {
            const qsizetype line_end = conn.buffer.indexOf("\r\n", pos);
            if (line_end < 0) return;  // wait for more
            bool ok = false;
            const qsizetype size = conn.buffer.mid(pos, line_end - pos).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok) {
                conn.answered = true;
                write_response(socket, 400, "Bad Request", "text/plain", "bad chunk");
                socket->disconnectFromHost();
                return;
            }
            if (size == 0) {
                if (conn.buffer.indexOf("\r\n", line_end + 2) < 0) return;
                break;
            }
            if (conn.buffer.size() < line_end + 2 + size + 2) return;
            body += conn.buffer.mid(line_end + 2, size);
            pos = line_end + 2 + size + 2;
        }
    } else {
        const qsizetype length = headers.value("content-length", "0").toLongLong();
        if (conn.buffer.size() < body_start + length) return;
        body = conn.buffer.mid(body_start, length);
    }
    conn.answered = true;
    conn.buffer.clear();
    handle(socket, request_line[0], QString::fromLatin1(request_line[1]), headers, body);
}

void FakeGeminiServer::State::handle(QTcpSocket *socket, const QByteArray &method, const QString &target,
                                     const QMap<QByteArray, QByteArray> &headers, const QByteArray &body) {
    const QString path = target.section('?', 0, 0);
    if (path.startsWith("/_fake/")) {
        handle_admin(socket, method, path, body);
        return;
    }
    static const QRegularExpression MODEL_CALL(QStringLiteral("^/v1beta/models/[A-Za-z0-9._-]+:generateContent$"));
    if (method != "POST" || !MODEL_CALL.match(path).hasMatch()) {
        reply_json(socket, 404,
                   QJsonDocument(QJsonObject{{"error", QJsonObject{{"code", 404},
                                                                   {"message", "Not found: " + method + " " + path},
                                                                   {"status", "NOT_FOUND"}}}}));
        return;
    }

    qsizetype index = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.append(record(method, target, headers, body));
        index = requests.size() - 1;
    }
    recorded.notify_all();
    if (const auto it = connections.find(socket); it != connections.end()) it->second.request_index = index;

    if (!headers.contains("x-goog-api-key") && !QUrlQuery(target.section('?', 1)).hasQueryItem("key")) {
        // As the service does for a call without a key.
        mark_answered(index);
        reply_json(socket, 403,
                   QJsonDocument(QJsonObject{
                       {"error", QJsonObject{{"code", 403},
                                             {"message", "Method doesn't allow unregistered callers (callers without "
                                                         "established identity). Please use API Key or other form of "
                                                         "API consumer identity to call this API."},
                                             {"status", "PERMISSION_DENIED"}}}}));
        return;
    }

    const FakeAnswer answer = take_answer();
    if (answer.delay_ms > 0) {
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(answer.delay_ms, socket, [this, guarded, answer, index] {
            if (guarded) deliver(guarded, answer, index);
        });
    } else {
        deliver(socket, answer, index);
    }
}

void FakeGeminiServer::State::deliver(QTcpSocket *socket, const FakeAnswer &answer, qsizetype request_index) {
    switch (answer.delivery) {
    // Each answer is marked before the socket closes: a close can come at once,
    // and an unmarked request would then count as cut off by the client.
    case FakeAnswer::Delivery::Respond:
        mark_answered(request_index);
        write_response(socket, answer.status, answer.reason_phrase, answer.content_type, answer.body);
        socket->disconnectFromHost();
        break;
    case FakeAnswer::Delivery::CutShort:
        mark_answered(request_index);
        write_response(socket, answer.status, answer.reason_phrase, answer.content_type,
                       answer.body.left(answer.body.size() / 2), answer.body.size());
        socket->disconnectFromHost();
        break;
    case FakeAnswer::Delivery::Reset: {
#ifdef Q_OS_UNIX
        // A zero linger time makes close() send RST instead of FIN.
        struct linger hard_close = {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
#endif
        mark_answered(request_index);
        socket->abort();
        break;
    }
    case FakeAnswer::Delivery::Never:
        held.append(QPointer<QTcpSocket>(socket));
        break;
    case FakeAnswer::Delivery::Huge: {
        const QByteArray prefix = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")";
        // No length is announced, so the client only finds out by reading:
        // the body ends when the connection closes.
        write_response(socket, 200, "OK", "application/json", prefix, -1, false);
        auto written = std::make_shared<qint64>(prefix.size());
        const qint64 total = answer.huge_bytes;
        const QByteArray filler(1024 * 1024, 'a');
        auto feed = [socket, written, total, filler, this, request_index] {
            // Keep a few megabytes queued, no more: the body is never held whole.
            while (*written < total && socket->bytesToWrite() < 4 * filler.size() &&
                   socket->state() == QAbstractSocket::ConnectedState) {
                const qint64 n = qMin<qint64>(filler.size(), total - *written);
                socket->write(filler.constData(), n);
                *written += n;
            }
            if (*written >= total && socket->state() == QAbstractSocket::ConnectedState) {
                mark_answered(request_index);
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
        break;
    }
    }
}

void FakeGeminiServer::State::handle_admin(QTcpSocket *socket, const QByteArray &method, const QString &path,
                                           const QByteArray &body) {
    if (path == "/_fake/script" && method == "PUT") {
        QList<FakeAnswer> answers;
        try {
            answers = FakeAnswer::script_from_json(body);
        } catch (const std::invalid_argument &e) {
            reply_json(socket, 400, QJsonDocument(QJsonObject{{"error", QString::fromUtf8(e.what())}}));
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            script = answers;
            next_answer = 0;
        }
        reply_json(socket, 200, QJsonDocument(QJsonObject{{"answers", answers.size()}}));
    } else if (path == "/_fake/requests" && method == "GET") {
        QJsonArray out;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const RecordedRequest &r : requests) out.append(r.to_json());
        }
        reply_json(socket, 200, QJsonDocument(out));
    } else if (path == "/_fake/requests" && method == "DELETE") {
        qsizetype cleared = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            cleared = requests.size();
            requests.clear();
        }
        reply_json(socket, 200, QJsonDocument(QJsonObject{{"cleared", cleared}}));
    } else if (path == "/_fake/read-rate" && method == "PUT") {
        const QJsonValue bits = QJsonDocument::fromJson(body).object().value("bitsPerSecond");
        if (!bits.isDouble() || bits.toDouble() < 0) {
            reply_json(socket, 400, QJsonDocument(QJsonObject{{"error", "bitsPerSecond must be a number >= 0"}}));
            return;
        }
        set_read_rate(qint64(bits.toDouble()) / 8);
        reply_json(socket, 200, QJsonDocument(QJsonObject{{"bitsPerSecond", read_rate * 8}}));
    } else if (path == "/_fake/release" && method == "POST") {
        const qsizetype count = held.size();
        release_held();
        reply_json(socket, 200, QJsonDocument(QJsonObject{{"released", count}}));
    } else {
        reply_json(socket, 404, QJsonDocument(QJsonObject{{"error", "no such admin call"}}));
    }
}

namespace {

// Runs `work` on the server thread and waits for it. The wait goes through a
// std::mutex rather than Qt's blocking connection, so ThreadSanitizer sees the
// hand-over (Qt's own semaphore is not instrumented).
void run_on_server_thread(QObject *context, std::function<void()> work) {
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    QMetaObject::invokeMethod(
        context,
        [work = std::move(work), done] {
            work();
            std::lock_guard<std::mutex> guard(done->lock);
            done->done = true;
            done->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(done->lock);
    done->changed.wait(guard, [&] { return done->done; });
}

}  // namespace

FakeGeminiServer::FakeGeminiServer() : _state(std::make_shared<State>()) {
    _state->thread.setObjectName(QStringLiteral("FakeGeminiServer"));
    _state->clock.start();
    _state->context = new QObject;
    _state->context->moveToThread(&_state->thread);
    // Wait until the thread's event dispatcher exists, through a lock that
    // ThreadSanitizer sees: Qt's own start-up handshake is invisible to it, and
    // the first event posted from here would look like a race on the
    // dispatcher's wake-up descriptor.
    std::mutex ready_lock;
    std::condition_variable ready_changed;
    bool ready = false;
    QObject::connect(
        &_state->thread, &QThread::started, _state->context,
        [&] {
            std::lock_guard<std::mutex> guard(ready_lock);
            ready = true;
            ready_changed.notify_all();
        },
        Qt::DirectConnection);
    _state->thread.start();
    std::unique_lock<std::mutex> guard(ready_lock);
    ready_changed.wait(guard, [&] { return ready; });
    QObject::disconnect(&_state->thread, &QThread::started, _state->context, nullptr);
}

FakeGeminiServer::~FakeGeminiServer() {
    State *s = _state.get();
    run_on_server_thread(
        s->context,
        [s] {
            for (auto &entry : s->connections) {
                entry.first->disconnect();
                entry.first->abort();
                delete entry.first;
            }
            s->connections.clear();
            s->held.clear();
            delete s->server;
            s->server = nullptr;
            // Deleted on its own thread as the thread ends.
            s->context->deleteLater();
        });
    s->thread.quit();
    s->thread.wait();
}

bool FakeGeminiServer::listen(quint16 port) {
    State *s = _state.get();
    bool ok = false;
    run_on_server_thread(
        s->context,
        [s, port, &ok] {
            if (!s->server) {
                s->server = new QTcpServer(s->context);
                QObject::connect(s->server, &QTcpServer::newConnection, s->context, [s] {
                    while (QTcpSocket *socket = s->server->nextPendingConnection()) {
                        socket->setParent(nullptr);
                        s->connections[socket] = {};
                        // On a slow link Qt must not take everything the kernel
                        // holds at once: what waits unread is what is not there
                        // yet. A tenth of a second's worth is room enough.
                        if (s->read_rate > 0) socket->setReadBufferSize(qMax<qint64>(4096, s->read_rate / 10));
                        QObject::connect(socket, &QTcpSocket::readyRead, s->context, [s, socket] { s->on_ready_read(socket); });
                        QObject::connect(socket, &QTcpSocket::disconnected, s->context, [s, socket] {
                            s->note_close(socket);
                            if (s->connections.erase(socket)) socket->deleteLater();
                        });
                    }
                });
            }
            ok = s->server->listen(QHostAddress::LocalHost, port);
            s->port = ok ? s->server->serverPort() : 0;
            if (ok) s->set_read_rate(s->read_rate);
        });
    return ok;
}

quint16 FakeGeminiServer::port() const { return _state->port; }

QString FakeGeminiServer::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_state->port); }

void FakeGeminiServer::set_script(const QList<FakeAnswer> &answers) {
    std::lock_guard<std::mutex> guard(_state->lock);
    _state->script = answers;
    _state->next_answer = 0;
}

QList<RecordedRequest> FakeGeminiServer::requests() const {
    std::lock_guard<std::mutex> guard(_state->lock);
    return _state->requests;
}

int FakeGeminiServer::request_count() const {
    std::lock_guard<std::mutex> guard(_state->lock);
    return int(_state->requests.size());
}

void FakeGeminiServer::clear_requests() {
    std::lock_guard<std::mutex> guard(_state->lock);
    _state->requests.clear();
    _state->cut_off.clear();
}

QList<CutOffRequest> FakeGeminiServer::cut_off_requests() const {
    std::lock_guard<std::mutex> guard(_state->lock);
    return _state->cut_off;
}

bool FakeGeminiServer::wait_for_cut_off_requests(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> guard(_state->lock);
    return _state->recorded.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                     [&] { return _state->cut_off.size() >= count; });
}

bool FakeGeminiServer::wait_for_requests(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> guard(_state->lock);
    return _state->recorded.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                     [&] { return _state->requests.size() >= count; });
}

void FakeGeminiServer::release_held_connections() {
    State *s = _state.get();
    run_on_server_thread(s->context, [s] { s->release_held(); });
}

void FakeGeminiServer::set_read_rate(qint64 bits_per_second) {
    State *s = _state.get();
    run_on_server_thread(s->context, [s, bits_per_second] { s->set_read_rate(qMax<qint64>(0, bits_per_second) / 8); });
}
