#include "app/platform/gemini_client.h"

#include "app/platform/http_exchange.h"
#include "app/utils/constants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Error texts end up in the status bubble; a service message that runs on for
// paragraphs is cut here.
constexpr qsizetype MAX_MESSAGE_CHARS = 300;

QString shortened(QString text) {
    text = text.simplified();
    if (text.size() > MAX_MESSAGE_CHARS) text = text.left(MAX_MESSAGE_CHARS - 1) + QChar(0x2026);
    return text;
}

// JSON text of one value, escaped the way QJsonDocument writes it.
QByteArray json_value(const QJsonValue &value) {
    const QByteArray doc = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);
}

// Standard base64 written straight into `out`: the audio is the bulk of every
// request, and encoding it in place saves a copy of tens of megabytes.
void append_base64(QByteArray &out, const QByteArray &data) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const qsizetype n = data.size();
    const qsizetype start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char *dst = out.data() + start;
    const auto *src = reinterpret_cast<const unsigned char *>(data.constData());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const quint32 v = (quint32(src[i]) << 16) | (quint32(src[i + 1]) << 8) | src[i + 2];
        *dst++ = ALPHABET[(v >> 18) & 63];
        *dst++ = ALPHABET[(v >> 12) & 63];
        *dst++ = ALPHABET[(v >> 6) & 63];
        *dst++ = ALPHABET[v & 63];
    }
    if (i < n) {
        const quint32 v = (quint32(src[i]) << 16) | (i + 1 < n ? quint32(src[i + 1]) << 8 : 0);
        *dst++ = ALPHABET[(v >> 18) & 63];
        *dst++ = ALPHABET[(v >> 12) & 63];
        *dst++ = i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
}

[[noreturn]] void bad_shape(const QString &detail) {
    throw GeminiError(QStringLiteral("The model service sent an answer of an unexpected form (%1).").arg(detail));
}

QJsonObject object_at(const QJsonValue &value, const QString &what) {
    if (!value.isObject()) bad_shape(QStringLiteral("%1 is not an object").arg(what));
    return value.toObject();
}

QJsonArray array_at(const QJsonValue &value, const QString &what) {
    if (!value.isArray()) bad_shape(QStringLiteral("%1 is not a list").arg(what));
    return value.toArray();
}

QString string_at(const QJsonValue &value, const QString &what) {
    if (!value.isString()) bad_shape(QStringLiteral("%1 is not a text").arg(what));
    return value.toString();
}

ContentPart parse_part(const QJsonValue &value) {
    const QJsonObject obj = object_at(value, QStringLiteral("a part"));
    ContentPart part;
    if (obj.contains(QLatin1String("text"))) part.text = string_at(obj.value(QLatin1String("text")), QStringLiteral("'text'"));
    if (obj.contains(QLatin1String("inlineData"))) {
        const QJsonObject blob = object_at(obj.value(QLatin1String("inlineData")), QStringLiteral("'inlineData'"));
        InlineData data;
        if (blob.contains(QLatin1String("mimeType")))
            data.mime_type = string_at(blob.value(QLatin1String("mimeType")), QStringLiteral("'mimeType'"));
        const QString encoded = blob.contains(QLatin1String("data"))
                                    ? string_at(blob.value(QLatin1String("data")), QStringLiteral("'data'"))
                                    : QString();
        auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) bad_shape(QStringLiteral("inline data is not base64"));
        data.data = *decoded;
        part.inline_data = data;
    }
    if (obj.contains(QLatin1String("thought"))) {
        const QJsonValue thought = obj.value(QLatin1String("thought"));
        if (!thought.isBool()) bad_shape(QStringLiteral("'thought' is not true or false"));
        part.thought = thought.toBool();
    }
    return part;
}

Candidate parse_candidate(const QJsonValue &value) {
    const QJsonObject obj = object_at(value, QStringLiteral("a candidate"));
    Candidate candidate;
    if (obj.contains(QLatin1String("finishReason")))
        candidate.finish_reason = string_at(obj.value(QLatin1String("finishReason")), QStringLiteral("'finishReason'"));
    if (obj.contains(QLatin1String("content"))) {
        const QJsonObject content = object_at(obj.value(QLatin1String("content")), QStringLiteral("'content'"));
        candidate.has_content = true;
        if (content.contains(QLatin1String("parts"))) {
            for (const QJsonValue &p : array_at(content.value(QLatin1String("parts")), QStringLiteral("'parts'")))
                candidate.parts.append(parse_part(p));
        }
    }
    return candidate;
}

PromptFeedback parse_feedback(const QJsonValue &value) {
    const QJsonObject obj = object_at(value, QStringLiteral("'promptFeedback'"));
    PromptFeedback feedback;
    if (obj.contains(QLatin1String("blockReason")))
        feedback.block_reason = string_at(obj.value(QLatin1String("blockReason")), QStringLiteral("'blockReason'"));
    if (obj.contains(QLatin1String("safetyRatings"))) {
        for (const QJsonValue &r : array_at(obj.value(QLatin1String("safetyRatings")), QStringLiteral("'safetyRatings'"))) {
            const QJsonObject rating = object_at(r, QStringLiteral("a safety rating"));
            feedback.safety_ratings.append({rating.value(QLatin1String("category")).toString(),
                                            rating.value(QLatin1String("probability")).toString(),
                                            rating.value(QLatin1String("blocked")).toBool()});
        }
    }
    return feedback;
}

bool has_usable_part(const Candidate &candidate) {
    for (const ContentPart &part : candidate.parts) {
        if (part.thought) continue;
        if (part.text && !part.text->isEmpty()) return true;
        if (part.inline_data && !part.inline_data->data.isEmpty()) return true;
    }
    return false;
}

QString transport_failure(const HttpOutcome &outcome, const QUrl &url) {
    switch (outcome.failure) {
    case HttpOutcome::Failure::ConnectionRefused:
        return QStringLiteral("Could not connect to the model service at %1:%2 (connection refused).")
            .arg(url.host())
            .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    case HttpOutcome::Failure::ClosedEarly:
        return outcome.answer_started
                   ? QStringLiteral("The connection to the model service closed before the answer was complete.")
                   : QStringLiteral("The model service closed the connection without answering.");
    case HttpOutcome::Failure::HostNotFound:
        return QStringLiteral("Could not find the model service at %1. Please check your internet connection.")
            .arg(url.host());
    case HttpOutcome::Failure::Timeout:
        return QStringLiteral("The connection to the model service timed out.");
    case HttpOutcome::Failure::TlsFailed:
        return QStringLiteral("Could not open a secure connection to the model service: %1").arg(outcome.detail);
    case HttpOutcome::Failure::NetworkDown:
        return QStringLiteral("The network is not available. Please check your internet connection.");
    case HttpOutcome::Failure::Malformed:
        return QStringLiteral("The model service sent an answer that is not HTTP (%1).").arg(outcome.detail);
    case HttpOutcome::Failure::TooLarge:
        return QStringLiteral("The model service's answer is larger than %1 MB and was not read.")
            .arg(GenerativeModel::MAX_RESPONSE_BYTES / (1024 * 1024));
    default:
        return QStringLiteral("Network error while contacting the model service: %1").arg(outcome.detail);
    }
}

}  // namespace

GeminiError::GeminiError(const QString &message, int http_status)
    : std::runtime_error(message.toStdString()), _http_status(http_status) {}

QString GeminiError::message() const { return QString::fromStdString(what()); }

BlockedPromptError::BlockedPromptError(const QString &block_reason)
    : GeminiError(QStringLiteral("The prompt was blocked by the model service (block reason: %1).").arg(block_reason),
                  200),
      _block_reason(block_reason) {}

StopCandidateError::StopCandidateError(const QString &finish_reason)
    : GeminiError(QStringLiteral("The model stopped generating early (finish reason: %1).").arg(finish_reason), 200),
      _finish_reason(finish_reason) {}

CancelledCallError::CancelledCallError() : GeminiError(QStringLiteral("The call to the model service was cancelled.")) {}

void CallCancellation::cancel() {
    std::lock_guard<std::mutex> lock(_lock);
    _cancelled = true;
    // The exchange belongs to the calling thread: the abort is handed to its
    // event loop, which runs while the call waits. An exchange deleted before
    // it gets there takes the queued abort with it.
    if (_exchange) QMetaObject::invokeMethod(_exchange, &HttpExchange::abort, Qt::QueuedConnection);
}

bool CallCancellation::cancelled() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _cancelled;
}

bool CallCancellation::_attach(HttpExchange *exchange) {
    std::lock_guard<std::mutex> lock(_lock);
    if (_cancelled) return false;
    _exchange = exchange;
    return true;
}

void CallCancellation::_detach() {
    std::lock_guard<std::mutex> lock(_lock);
    _exchange = nullptr;
}

GenerationConfig GenerationConfig::overridden_by(const GenerationConfig &call) const {
    GenerationConfig out = *this;
    if (call.response_mime_type) out.response_mime_type = call.response_mime_type;
    if (call.temperature) out.temperature = call.temperature;
    if (call.top_p) out.top_p = call.top_p;
    if (call.top_k) out.top_k = call.top_k;
    if (call.max_output_tokens) out.max_output_tokens = call.max_output_tokens;
    return out;
}

ContentPart ContentPart::from_text(const QString &text) {
    ContentPart part;
    part.text = text;
    return part;
}

ContentPart ContentPart::from_inline_data(const QString &mime_type, const QByteArray &data) {
    ContentPart part;
    part.inline_data = InlineData{mime_type, data};
    return part;
}

QString PromptFeedback::safety_ratings_text() const {
    QStringList items;
    for (const SafetyRating &r : safety_ratings) {
        items.append(r.category + QStringLiteral(": ") + r.probability + (r.blocked ? QStringLiteral(" (blocked)") : QString()));
    }
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString GenerateContentResponse::text() const {
    if (_candidates.isEmpty()) throw GeminiError(QStringLiteral("The answer holds no candidates, so it has no text."));
    QString out;
    for (const ContentPart &part : _candidates.first().parts) {
        if (!part.thought && part.text) out += *part.text;
    }
    return out;
}

GenerateContentResponse GenerateContentResponse::from_json(const QByteArray &body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw GeminiError(QStringLiteral("The model service sent an answer that is not JSON."), 200);
    if (!doc.isObject()) bad_shape(QStringLiteral("the answer is not an object"));
    const QJsonObject root = doc.object();

    GenerateContentResponse response;
    if (root.contains(QLatin1String("candidates"))) {
        response._candidates_present = true;
        for (const QJsonValue &c : array_at(root.value(QLatin1String("candidates")), QStringLiteral("'candidates'")))
            response._candidates.append(parse_candidate(c));
    }
    if (root.contains(QLatin1String("promptFeedback")))
        response._prompt_feedback = parse_feedback(root.value(QLatin1String("promptFeedback")));
    return response;
}

void check_answer_for_failures(const GenerateContentResponse &answer) {
    if (answer.prompt_feedback() && !answer.prompt_feedback()->block_reason.isEmpty())
        throw BlockedPromptError(answer.prompt_feedback()->block_reason);
    if (answer.candidates().isEmpty()) return;
    const Candidate &first = answer.candidates().first();
    static const QStringList NORMAL_ENDS = {QStringLiteral("STOP"), QStringLiteral("MAX_TOKENS"),
                                            QStringLiteral("FINISH_REASON_UNSPECIFIED")};
    // A candidate that was stopped but still brought text is given the benefit
    // of the doubt: the text is what the user asked for.
    if (!NORMAL_ENDS.contains(first.finish_reason) && !has_usable_part(first))
        throw StopCandidateError(first.finish_reason);
}

QString describe_http_failure(int status, const QByteArray &reason_phrase, const QByteArray &body) {
    QString message;
    QString retry_delay;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QJsonObject root = doc.object();
    // Some front ends wrap the status in a one-element list.
    if (doc.isArray() && doc.array().size() == 1) root = doc.array().first().toObject();
    const QJsonObject error = root.value(QLatin1String("error")).toObject();
    if (error.value(QLatin1String("message")).isString()) {
        message = shortened(error.value(QLatin1String("message")).toString());
        for (const QJsonValue &detail : error.value(QLatin1String("details")).toArray()) {
            const QJsonObject d = detail.toObject();
            if (d.value(QLatin1String("@type")).toString().endsWith(QLatin1String("google.rpc.RetryInfo")) &&
                d.value(QLatin1String("retryDelay")).isString()) {
                retry_delay = shortened(d.value(QLatin1String("retryDelay")).toString());
            }
        }
    }
    if (message.isEmpty()) message = shortened(QString::fromLatin1(reason_phrase));
    QString text = QStringLiteral("HTTP %1").arg(status);
    if (!message.isEmpty()) text += QStringLiteral(": ") + message;
    if (!retry_delay.isEmpty()) text += QStringLiteral(" (retry after %1)").arg(retry_delay);
    return text;
}

QString gemini_base_url() {
    const QString from_env = qEnvironmentVariable("SONAVEL_GEMINI_BASE_URL");
    return from_env.isEmpty() ? GEMINI_DEFAULT_BASE_URL : from_env;
}

GenerativeModel::GenerativeModel(const QString &api_key, const QUrl &base_url, const QString &model_name,
                                 const GenerationConfig &default_config, const QList<SafetySetting> &safety_settings)
    : _api_key(api_key.toLatin1()),
      _base_url(base_url),
      _model_name(model_name),
      _default_config(default_config),
      _safety_settings(safety_settings) {}

QUrl GenerativeModel::endpoint() const {
    QUrl url = _base_url;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    url.setPath(path + QStringLiteral("/v1beta/") + _model_name + QStringLiteral(":generateContent"));
    return url;
}

QByteArray GenerativeModel::request_body(const QList<ContentPart> &parts, const GenerationConfig &call_config) const {
    qsizetype expected = 2048;
    for (const ContentPart &p : parts) {
        if (p.text) expected += p.text->size() * 2;
        if (p.inline_data) expected += (p.inline_data->data.size() + 2) / 3 * 4;
    }
    QByteArray body;
    body.reserve(expected);

    body += R"({"contents":[{"role":"user","parts":[)";
    bool first = true;
    for (const ContentPart &p : parts) {
        if (!first) body += ',';
        first = false;
        if (p.inline_data) {
            body += R"({"inlineData":{"mimeType":)";
            body += json_value(p.inline_data->mime_type);
            body += R"(,"data":")";
            append_base64(body, p.inline_data->data);
            body += R"("}})";
        } else {
            body += R"({"text":)";
            body += json_value(p.text.value_or(QString()));
            body += '}';
        }
    }
    body += R"(]}],"generationConfig":{)";
    const GenerationConfig cfg = _default_config.overridden_by(call_config);
    if (cfg.response_mime_type) body += R"("responseMimeType":)" + json_value(*cfg.response_mime_type) + ',';
    if (cfg.temperature) body += R"("temperature":)" + json_value(*cfg.temperature) + ',';
    if (cfg.top_p) body += R"("topP":)" + json_value(*cfg.top_p) + ',';
    if (cfg.top_k) body += R"("topK":)" + json_value(*cfg.top_k) + ',';
    if (cfg.max_output_tokens) body += R"("maxOutputTokens":)" + json_value(*cfg.max_output_tokens) + ',';
    // Dictation needs no reasoning; thinking would also eat the output budget
    // and come back as MAX_TOKENS without text.
    body += R"("thinkingConfig":{"thinkingBudget":0}},"safetySettings":[)";
    first = true;
    for (const SafetySetting &s : _safety_settings) {
        if (!first) body += ',';
        first = false;
        body += R"({"category":)" + json_value(s.category) + R"(,"threshold":)" + json_value(s.threshold) + '}';
    }
    body += "]}";
    return body;
}

void GenerativeModel::set_request_observer(std::function<void(const QByteArray &)> observer) {
    std::lock_guard<std::mutex> lock(_observer_lock);
    _observer = std::move(observer);
}

GenerateContentResponse GenerativeModel::generate_content(const QList<ContentPart> &parts,
                                                          const GenerationConfig &call_config,
                                                          CallCancellation *cancellation) const {
    if (cancellation && cancellation->cancelled()) throw CancelledCallError();
    HttpRequest request;
    request.url = endpoint();
    request.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
                       // The key travels only in this header: a URL ends up in proxy and server logs.
                       {QByteArrayLiteral("x-goog-api-key"), _api_key},
                       {QByteArrayLiteral("User-Agent"), (APP_NAME + QLatin1Char('/') + APP_VERSION).toLatin1()}};
    // A redirect is not followed: it would carry the key header to wherever
    // it points, so it comes back as the HTTP failure it is.
    request.body = request_body(parts, call_config);

    {
        std::function<void(const QByteArray &)> observer;
        {
            std::lock_guard<std::mutex> lock(_observer_lock);
            observer = _observer;
        }
        if (observer) observer(request.body);
    }

    // One exchange per call, living on the calling thread: calls on different
    // threads share nothing and need no lock.
    HttpExchange exchange;
    struct Attached {
        CallCancellation *cancellation;
        ~Attached() {
            if (cancellation) cancellation->_detach();
        }
    } attached{cancellation && cancellation->_attach(&exchange) ? cancellation : nullptr};
    if (cancellation && !attached.cancellation) throw CancelledCallError();
    const HttpOutcome outcome = exchange.post(request, MAX_RESPONSE_BYTES);
    if (cancellation && cancellation->cancelled()) throw CancelledCallError();

    if (outcome.failure != HttpOutcome::Failure::None)
        throw GeminiError(transport_failure(outcome, request.url), outcome.status);
    if (outcome.status < 200 || outcome.status >= 300)
        throw GeminiError(describe_http_failure(outcome.status, outcome.reason_phrase, outcome.body), outcome.status);

    GenerateContentResponse response = GenerateContentResponse::from_json(outcome.body);
    check_answer_for_failures(response);
    return response;
}

void GeminiClient::configure(const QString &api_key, const QString &base_url) {
    if (api_key.isEmpty()) throw GeminiError(QStringLiteral("No API key was given."));
    for (QChar c : api_key) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            throw GeminiError(QStringLiteral("The API key holds characters that an API key cannot contain."));
    }
    const QUrl url(base_url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        url.hasQuery() || url.hasFragment()) {
        throw GeminiError(QStringLiteral("The model service address \"%1\" is not a usable http(s) address.").arg(base_url));
    }
    if (scheme == QLatin1String("http") && !is_loopback_host(url.host())) {
        throw GeminiError(
            QStringLiteral("The model service address must use https (the API key would travel unencrypted to %1).")
                .arg(url.host()));
    }
    _api_key = api_key;
    _base_url = url;
}

std::shared_ptr<GenerativeModel> GeminiClient::create_model(const QString &model_name,
                                                            const GenerationConfig &default_config,
                                                            const QList<SafetySetting> &safety_settings) const {
    if (!configured()) throw GeminiError(QStringLiteral("The Gemini client has no API key."));
    static const QRegularExpression NAME(QStringLiteral("^(models/)?[A-Za-z0-9][A-Za-z0-9._-]*$"));
    if (!NAME.match(model_name).hasMatch()) throw GeminiError(QStringLiteral("\"%1\" is not a model name.").arg(model_name));
    const QString full_name = model_name.startsWith(QLatin1String("models/")) ? model_name
                                                                              : QStringLiteral("models/") + model_name;
    return std::make_shared<GenerativeModel>(_api_key, _base_url, full_name, default_config, safety_settings);
}
