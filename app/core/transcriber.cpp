#include "app/core/transcriber.h"

#include "app/utils/diagnostics.h"
#include "app/utils/invisible_characters.h"
#include "app/utils/ogg_vorbis.h"
#include "app/utils/wav_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace transcription {

namespace {

const QString TEXT_PLAIN = QStringLiteral("text/plain");
const QString APPLICATION_JSON = QStringLiteral("application/json");
const QString RETURN_TRANSCRIPT = QStringLiteral("Return ONLY the transcript text, no extra text.");
const QString RETURN_ENHANCED = QStringLiteral("Return ONLY the enhanced text, no extra text.");
const QString RETURN_JSON = QStringLiteral("Return ONLY the JSON object, no extra text.");
const QString CONVERT_TO_JSON = QStringLiteral("After transcribing, convert the transcript into JSON as specified below.");

const QString INVALID_JSON_MESSAGE = QStringLiteral(
    "Model returned invalid JSON. Ensure output is a single JSON object with exact keys and no surrounding text.");

QString aggregate_text_or_empty(const GenerateContentResponse &answer) {
    try {
        return answer.text();
    } catch (const std::exception &) {
        return QString();  // an unreadable aggregate counts as empty; the parts are searched next
    }
}

QString search_parts(const GenerateContentResponse &answer, bool all_candidates, bool inline_data_counts) {
    const QList<Candidate> &candidates = answer.candidates();
    const qsizetype searched = all_candidates ? candidates.size() : qMin<qsizetype>(1, candidates.size());
    for (qsizetype i = 0; i < searched; ++i) {
        for (const ContentPart &part : candidates[i].parts) {
            if (part.thought) continue;
            if (part.text && !part.text->isEmpty()) return *part.text;
            if (inline_data_counts && part.inline_data && !part.inline_data->data.isEmpty()) {
                // Invalid sequences become U+FFFD rather than failing the answer.
                return QString::fromUtf8(part.inline_data->data);
            }
        }
    }
    return QString();
}

QString read_answer(const GenerateContentResponse &answer, bool all_candidates, bool inline_data_counts) {
    const QString aggregate = aggregate_text_or_empty(answer);
    if (!aggregate.isEmpty()) return aggregate;
    return search_parts(answer, all_candidates, inline_data_counts);
}

// Parses any JSON value, scalars included (QJsonDocument alone takes only
// objects and arrays): wrapped in a list, exactly one element must come out.
std::optional<QJsonValue> parse_json(const QString &text) {
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
    return doc.array().first();
}

QString strip_leading_backticks_and_tag(const QString &s) {
    qsizetype i = 3;
    while (i < s.size() && s[i].unicode() < 128 && s[i].isLetterOrNumber()) ++i;
    if (i < s.size() && s[i] == QLatin1Char('\n')) ++i;
    return s.mid(i);
}

QString strip_trailing_backticks(QString s) {
    while (s.endsWith(QLatin1Char('`'))) s.chop(1);
    return s;
}

QString strip_backticks_both_ends(QString s) {
    qsizetype start = 0;
    while (start < s.size() && s[start] == QLatin1Char('`')) ++start;
    return strip_trailing_backticks(s.mid(start));
}

}  // namespace

const QString &core_rules() {
    static const QString text = QStringLiteral(
        "You will receive an audio file.\n"
        "Transcribe ONLY the spoken words.\n"
        "Do NOT include sound descriptions or bracketed notes (e.g., [beeps], [car sounds]).\n"
        "Ignore filler words like 'um' and 'uh' when they don't change meaning.\n");
    return text;
}

const QString &enhance_rules() {
    static const QString text = QStringLiteral(
        "Enhance the transcript you just produced to be more professional, clear, and well-structured, while "
        "preserving the original meaning.\n"
        "\n"
        "Follow these rules strictly:\n"
        "- Fix grammatical errors and awkward phrasing\n"
        "- Improve sentence structure and flow\n"
        "- Use professional vocabulary where appropriate\n"
        "- Maintain the original tone and intent\n"
        "- Ensure clarity and conciseness\n"
        "- Format paragraphs logically\n"
        "- Do NOT add any sound descriptions or bracketed notes\n"
        "- Return ONLY the final enhanced text, with no explanations or extra commentary");
    return text;
}

const QString &json_rules() {
    static const QString text = QStringLiteral(
        "Using ONLY information explicitly present in the transcript, create a single valid JSON object with EXACT "
        "keys:\n"
        "[\"instruction\",\"context\",\"entities\",\"requirements\",\"constraints\",\"output_format\",\"original_"
        "text\"].\n"
        "Rules:\n"
        "- Do not invent or generalize. If a field is not explicitly present, use null (for strings) or [] (for "
        "arrays).\n"
        "- Do not wrap the JSON in parentheses, backticks, code fences, or any extra text.\n"
        "- Use double quotes for all keys and string values. No trailing commas.\n"
        "- instruction: an imperative task ONLY if explicitly requested in the transcript; otherwise null.\n"
        "- context: concise factual background derived from the transcript; otherwise null.\n"
        "- entities: list of key proper nouns, dates, products, or concepts mentioned; otherwise [].\n"
        "- requirements: explicit steps/criteria mentioned; otherwise [].\n"
        "- constraints: explicit constraints/limits/tone mentioned; otherwise [].\n"
        "- output_format: explicit output format/style requested; otherwise null.\n"
        "- original_text: the final text you produced (enhanced if applicable), with quotes and newlines escaped.\n");
    return text;
}

QString Instructions::prompt_prefix() const {
    return base_prompt.isEmpty() ? QString() : base_prompt + QStringLiteral("\n\n");
}

QString Instructions::first_request_text() const {
    const QString text =
        return_only.isEmpty() ? unified_instructions : unified_instructions + QStringLiteral("\n\n") + return_only;
    return text + vocabulary;
}

namespace {

bool is_double_quote(QChar ch) {
    switch (ch.unicode()) {
    case u'"':
    case u'\u201C':  // the typographic ones read as quotes too
    case u'\u201D':
    case u'\u201E':
    case u'\u201F':
    case u'\uFF02':
        return true;
    default:
        return false;
    }
}

QString clean_term(const QString &term) {
    // Nothing unseen reaches the model: a term that shows as one word is the
    // word the model gets, not one reordered or hiding letters of its own.
    QString out = replace_invisible_controls(term, QLatin1Char(' '));
    for (QChar &ch : out) {
        if (is_double_quote(ch)) ch = QLatin1Char('\'');
    }
    // Runs of blanks become one, and none is left at either end.
    return out.simplified();
}

}  // namespace

Vocabulary clean_vocabulary(const QStringList &terms) {
    Vocabulary out;
    qsizetype chars = 0;
    for (const QString &raw : terms) {
        const QString term = clean_term(raw);
        if (term.isEmpty()) continue;
        if (out.terms.size() == VOCABULARY_MAX_TERMS || chars + term.size() > VOCABULARY_MAX_CHARS) {
            out.capped = true;
            break;
        }
        chars += term.size();
        out.terms << term;
    }
    return out;
}

QStringList split_vocabulary(const QString &text) {
    static const QRegularExpression separators(QStringLiteral("[,\\r\\n\\x{2028}\\x{2029}]"));
    return text.split(separators);
}

QString vocabulary_note(const QStringList &terms) {
    const QStringList cleaned = clean_vocabulary(terms).terms;
    if (cleaned.isEmpty()) return {};
    QStringList quoted;
    for (const QString &term : cleaned) quoted << QLatin1Char('"') + term + QLatin1Char('"');
    return QStringLiteral("\nSpell these names and terms exactly as written when you hear them: ") +
           quoted.join(QStringLiteral(", ")) + QLatin1Char('.');
}

Instructions build_instructions(const QString &prompt, bool enhance_mode, bool json_prompt_mode,
                                const QStringList &vocabulary) {
    Instructions out;
    out.base_prompt = prompt.trimmed();
    out.vocabulary = vocabulary_note(vocabulary);
    QString mode_text;
    if (!enhance_mode && !json_prompt_mode) {
        mode_text = RETURN_TRANSCRIPT;
        out.response_mime = TEXT_PLAIN;
    } else if (enhance_mode && !json_prompt_mode) {
        mode_text = QStringLiteral("After transcribing, enhance the transcript using these rules:\n") + enhance_rules();
        out.return_only = RETURN_ENHANCED;
        out.response_mime = TEXT_PLAIN;
    } else if (!enhance_mode && json_prompt_mode) {
        mode_text = CONVERT_TO_JSON + QLatin1Char('\n') + json_rules();
        out.return_only = RETURN_JSON;
        out.response_mime = APPLICATION_JSON;
    } else {
        // The seven keys reach the model through the JSON conversion call
        // that JSON mode always makes afterwards.
        mode_text = QStringLiteral("Then enhance the transcript following these rules:\n") + enhance_rules() +
                    QStringLiteral("\nFinally, produce the JSON using the ENHANCED text as the source.\n");
        out.return_only = RETURN_JSON;
        out.response_mime = APPLICATION_JSON;
    }
    out.unified_instructions = out.prompt_prefix() + core_rules() + mode_text;
    return out;
}

QString plain_transcript_request(const QString &prompt_prefix, const QString &vocabulary_note) {
    return prompt_prefix + core_rules() + RETURN_TRANSCRIPT + vocabulary_note;
}

QString enhancement_request() {
    return QStringLiteral("After reading the provided text, enhance it according to these rules:\n") + enhance_rules() +
           QLatin1Char('\n') + RETURN_ENHANCED;
}

QString json_conversion_request(const QString &prompt_prefix) {
    return prompt_prefix + core_rules() + CONVERT_TO_JSON + QLatin1Char('\n') + json_rules() + QLatin1Char('\n') +
           RETURN_JSON;
}

int compute_effective_timeout(double duration_sec, int default_timeout) {
    const double wanted = qMin(qMax(double(default_timeout), 60.0 + 2.0 * duration_sec), double(MAX_TIMEOUT_SEC));
    return static_cast<int>(wanted);
}

QByteArray convert_to_16khz(const QByteArray &audio_bytes) {
    WavLayout wav;
    try {
        wav = read_wav_layout(audio_bytes);
    } catch (const WavError &) {
        return audio_bytes;  // sent as it is; the service may still make sense of it
    }
    if (wav.channels != 1 || wav.sample_width != 2 || (wav.frame_rate != 8000 && wav.frame_rate != 32000))
        return audio_bytes;
    if (wav.data_size % 2 != 0) return audio_bytes;

    const qsizetype in_samples = wav.data_size / 2;
    const qsizetype out_samples = wav.frame_rate == 8000 ? in_samples * 2 : (in_samples + 1) / 2;
    if (out_samples * 2 > qsizetype(0xffffffffu) - 36) return audio_bytes;  // would not fit a WAV header

    QByteArray out = wav_header(1, 16000, 2, static_cast<quint32>(out_samples * 2));
    const qsizetype header_size = out.size();
    out.resize(header_size + out_samples * 2);
    // The samples are copied as byte pairs: doubling or dropping whole samples
    // never needs their value, so byte order takes care of itself.
    const char *src = audio_bytes.constData() + wav.data_offset;
    char *dst = out.data() + header_size;
    if (wav.frame_rate == 8000) {
        for (qsizetype i = 0; i < in_samples; ++i) {
            dst[4 * i] = dst[4 * i + 2] = src[2 * i];
            dst[4 * i + 1] = dst[4 * i + 3] = src[2 * i + 1];
        }
    } else {
        for (qsizetype i = 0; i < out_samples; ++i) {
            dst[2 * i] = src[4 * i];
            dst[2 * i + 1] = src[4 * i + 1];
        }
    }
    return out;
}

UploadAudio compact_upload_audio(const QByteArray &wav_bytes, int recorded_rate) {
    // A take recorded at 8 kHz holds nothing above 4 kHz; the doubling to the
    // upload rate only mirrors it up there, and the encoder need not keep that.
    return {QStringLiteral("audio/ogg"), encode_ogg_vorbis(wav_bytes, recorded_rate > 0 ? recorded_rate / 2 : 0)};
}

QString read_first_answer(const GenerateContentResponse &answer) { return read_answer(answer, true, true); }
QString read_followup_text(const GenerateContentResponse &answer) { return read_answer(answer, false, false); }
QString read_json_answer(const GenerateContentResponse &answer) { return read_answer(answer, false, true); }

QString first_finish_reason(const GenerateContentResponse &answer) {
    return answer.candidates().isEmpty() ? QStringLiteral("None") : answer.candidates().first().finish_reason;
}

std::optional<QString> _extract_first_json_object(const QString &text) {
    QString s = text.trimmed();
    const QString fence = QStringLiteral("```");
    if (s.startsWith(fence) && s.endsWith(QStringLiteral("````"))) s = strip_backticks_both_ends(s);
    if (s.startsWith(fence)) s = strip_trailing_backticks(strip_leading_backticks_and_tag(s));
    if (s.startsWith(QLatin1Char('(')) && s.endsWith(QLatin1Char(')'))) s = s.mid(1, s.size() - 2).trimmed();
    if (parse_json(s)) return s;

    const qsizetype start = s.indexOf(QLatin1Char('{'));
    if (start < 0) return std::nullopt;
    int depth = 0;
    for (qsizetype i = start; i < s.size(); ++i) {
        // Braces inside strings are counted too: the walk is a cheap cut, and a
        // cut that does not parse is refused below.
        if (s[i] == QLatin1Char('{')) {
            ++depth;
        } else if (s[i] == QLatin1Char('}') && --depth == 0) {
            const QString candidate = s.mid(start, i - start + 1);
            if (parse_json(candidate)) return candidate;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool _is_str_or_null(const QJsonValue &value) { return value.isNull() || value.isString(); }

bool _is_list_of_strings(const QJsonValue &value) {
    if (!value.isArray()) return false;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString()) return false;
    }
    return true;
}

QString validate_structured_result(const QString &final_text) {
    QString text = final_text;
    std::optional<QJsonValue> parsed = parse_json(text);
    if (!parsed) {
        const std::optional<QString> extracted = _extract_first_json_object(text);
        if (!extracted) throw StructuredResultError(INVALID_JSON_MESSAGE.toStdString());
        text = *extracted;
        parsed = parse_json(text);
    }
    if (!parsed || !parsed->isObject()) {
        throw StructuredResultError(
            "Model returned JSON that is not an object. Ensure output is a single JSON object with exact keys and no "
            "surrounding text.");
    }
    const QJsonObject obj = parsed->toObject();
    static const QStringList EXPECTED_KEYS = {
        QStringLiteral("constraints"),   QStringLiteral("context"),       QStringLiteral("entities"),
        QStringLiteral("instruction"),   QStringLiteral("original_text"), QStringLiteral("output_format"),
        QStringLiteral("requirements")};  // alphabetical, as the message lists them
    const QStringList keys = obj.keys();  // sorted by QJsonObject
    if (keys != EXPECTED_KEYS) {
        throw StructuredResultError(
            ("JSON must contain exactly these keys: " + EXPECTED_KEYS.join(QStringLiteral(", "))).toStdString());
    }
    struct Rule {
        const char *key;
        bool (*check)(const QJsonValue &);
        const char *message;
    };
    static const Rule RULES[] = {
        {"instruction", _is_str_or_null, "'instruction' must be a string or null"},
        {"context", _is_str_or_null, "'context' must be a string or null"},
        {"entities", _is_list_of_strings, "'entities' must be a list of strings (can be empty)"},
        {"requirements", _is_list_of_strings, "'requirements' must be a list of strings (can be empty)"},
        {"constraints", _is_list_of_strings, "'constraints' must be a list of strings (can be empty)"},
        {"output_format", _is_str_or_null, "'output_format' must be a string or null"},
        {"original_text", [](const QJsonValue &v) { return v.isString(); }, "'original_text' must be a string"},
    };
    for (const Rule &rule : RULES) {
        if (!rule.check(obj.value(QLatin1String(rule.key)))) throw StructuredResultError(rule.message);
    }
    return text;  // the model's own text, never written out again
}

GenerationConfig first_call_config(const QString &response_mime, bool enhance_mode) {
    GenerationConfig cfg;
    cfg.response_mime_type = response_mime;
    cfg.temperature = 0.1;
    cfg.top_p = 0.8;
    cfg.top_k = 32;
    cfg.max_output_tokens = response_mime == APPLICATION_JSON ? 1024 : (enhance_mode ? 4096 : 512);
    return cfg;
}

GenerationConfig plain_followup_config() {
    GenerationConfig cfg = first_call_config(TEXT_PLAIN, false);
    cfg.max_output_tokens = 4096;
    return cfg;
}

GenerationConfig json_followup_config() { return first_call_config(APPLICATION_JSON, false); }

}  // namespace transcription

using namespace transcription;

namespace {

// The logger "TranscriberThread": LOG_INFO and above, one line per event on
// standard error, "{time} - {level} - {message}".
struct TranscriberLogger {
    std::mutex lock;
    void write(const QString &level, const QString &message) {
        const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz")) +
                             QStringLiteral(" - ") + level + QStringLiteral(" - ") + message + QLatin1Char('\n');
        const QByteArray bytes = line.toUtf8();
        std::lock_guard<std::mutex> guard(lock);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
};

TranscriberLogger &transcriber_logger() {
    static TranscriberLogger logger;
    return logger;
}

std::atomic<int> g_pending_calls{0};
std::atomic<int> g_active_runs{0};

const QString LOG_INFO = QStringLiteral("INFO");
const QString LOG_WARNING = QStringLiteral("WARNING");
const QString LOG_ERROR = QStringLiteral("ERROR");

// Thrown once a time-out or a stop has ended the run inside a model call. It is
// no std::exception, so the follow-up steps, which catch their own failures,
// let it through.
struct RunEnded {};

QString two_decimals(double value) { return QString::number(value, 'f', 2); }
QString python_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

// Everything one model call touches. The call thread holds it as long as it
// runs, so a worker that gave up on the call (stop, time-out) may be gone
// before the answer arrives.
struct TranscriberThread::CallState {
    std::shared_ptr<GenerativeModel> model;
    QList<ContentPart> parts;
    GenerationConfig config;

    std::mutex lock;
    std::condition_variable changed;
    bool abandoned = false;  // under lock: the worker no longer listens
    bool done = false;       // under lock: response or error is set

    std::optional<GenerateContentResponse> response;
    std::exception_ptr error;

    // A stop aborts the request itself: a call merely abandoned would still
    // reach the service, which would process and bill a take the user
    // cancelled.
    CallCancellation cancellation;
};

TranscriberThread::TranscriberThread(const QString &filename, std::shared_ptr<GenerativeModel> model,
                                     const QString &prompt, bool enhance_mode, bool json_prompt_mode, QObject *parent)
    : QThread(parent),
      filename(filename),
      model(std::move(model)),
      prompt(prompt),
      enhance_mode(enhance_mode),
      json_prompt_mode(json_prompt_mode) {}

TranscriberThread::~TranscriberThread() = default;

void TranscriberThread::stop() { is_terminated.store(true); }

int TranscriberThread::pending_calls() { return g_pending_calls.load(); }

int TranscriberThread::active_runs() { return g_active_runs.load(); }

void TranscriberThread::_log(const QString &level, const QString &message) {
    transcriber_logger().write(level, message);
    if (_log_observer) _log_observer(level, message);
}

void TranscriberThread::run() {
    ++g_active_runs;
    struct RunCount {
        ~RunCount() { --g_active_runs; }
    } counted;
    _started_at = std::chrono::steady_clock::now();
    _effective_timeout = timeout;
    _polls_waited = 0;
    try {
        _run_guarded();
    } catch (const RunEnded &) {
        // already logged, and reported when there was something to report
    } catch (const BlockedPromptError &e) {
        _log(LOG_ERROR, QStringLiteral("Content blocked: ") + e.message());
        emit finished(QStringLiteral("error"),
                      QStringLiteral("Content blocked by safety filters. Please try again with different audio."));
    } catch (const StopCandidateError &e) {
        _log(LOG_ERROR, QStringLiteral("Generation stopped: ") + e.message());
        emit finished(QStringLiteral("error"),
                      QStringLiteral("Generation stopped. The audio may contain inappropriate content."));
    } catch (const std::exception &e) {
        const QString text = exception_text(e);
        _log(LOG_ERROR, QStringLiteral("Transcription error: ") + text);
        emit finished(QStringLiteral("error"), text);
    } catch (...) {
        const QString text = QStringLiteral("Unexpected failure during transcription.");
        _log(LOG_ERROR, QStringLiteral("Transcription error: ") + text);
        emit finished(QStringLiteral("error"), text);
    }
}

void TranscriberThread::_run_guarded() {
    _log(LOG_INFO, QStringLiteral("Starting transcription of ") + filename);
    emit progress(QStringLiteral("Optimizing audio..."));

    const QFileInfo info(filename);
    if (!info.exists()) throw std::runtime_error(("Audio file not found: " + filename).toStdString());
    _log(LOG_INFO, QStringLiteral("Audio file size: %1 KB").arg(two_decimals(double(info.size()) / 1024.0)));

    // The bytes read for the duration are kept and sent, so a long recording is
    // read from disk once.
    std::optional<QByteArray> file_bytes;
    int recorded_rate = 0;
    try {
        file_bytes = read_wav_bytes(filename);
        // The reader refuses a zero rate, so the division is safe.
        const WavLayout wav = read_wav_layout(*file_bytes);
        recorded_rate = wav.frame_rate;
        const double duration = double(wav.frame_count) / double(wav.frame_rate);
        _effective_timeout = compute_effective_timeout(duration, timeout);
        _log(LOG_INFO, QStringLiteral("Computed audio duration: %1s, using timeout: %2s")
                       .arg(two_decimals(duration))
                       .arg(_effective_timeout));
    } catch (const std::exception &e) {
        _log(LOG_WARNING, QStringLiteral("Could not compute audio duration for timeout: %1; using default %2s")
                          .arg(exception_text(e))
                          .arg(timeout));
    }

    const Instructions instructions = build_instructions(prompt, enhance_mode, json_prompt_mode, _vocabulary);
    _log(LOG_INFO, QStringLiteral("Modes selected: enhance=%1, json_mode=%2, response_mime=%3")
                   .arg(python_bool(enhance_mode), python_bool(json_prompt_mode), instructions.response_mime));

    if (is_terminated.load()) {
        _log(LOG_INFO, QStringLiteral("Transcription terminated by user"));
        return;
    }
    emit progress(QStringLiteral("Processing audio..."));

    QByteArray audio_bytes;
    if (file_bytes) {
        audio_bytes = std::move(*file_bytes);
        file_bytes.reset();
    } else {
        QFile file(filename);
        if (!file.open(QIODevice::ReadOnly)) {
            const QString error = filename + QStringLiteral(": ") + file.errorString();
            _log(LOG_ERROR, QStringLiteral("Failed to read audio file bytes: ") + error);
            emit finished(QStringLiteral("error"), QStringLiteral("Failed to read audio: ") + error);
            return;
        }
        audio_bytes = file.readAll();
    }
    if (audio_bytes.size() < MIN_AUDIO_BYTES) {
        _log(LOG_ERROR, QStringLiteral("Audio appears empty or too short (size=%1 KB).")
                        .arg(two_decimals(double(audio_bytes.size()) / 1024.0)));
        emit finished(QStringLiteral("error"),
                      QStringLiteral("Audio seems empty or too short. Please record a bit longer and try again."));
        return;
    }
    QByteArray converted = convert_to_16khz(audio_bytes);
    audio_bytes = QByteArray();  // a long take is held once, not twice, while it is encoded
    const UploadAudio audio = _upload_audio(std::move(converted), recorded_rate);

    const GenerateContentResponse answer =
        _call_model({ContentPart::from_text(instructions.first_request_text()),
                     ContentPart::from_inline_data(audio.mime_type, audio.data)},
                    first_call_config(instructions.response_mime, enhance_mode), true);
    _handle_answer(answer, instructions, audio);
}

UploadAudio TranscriberThread::_upload_audio(QByteArray wav_bytes, int recorded_rate) {
    if (compact_upload) {
        try {
            return compact_upload_audio(wav_bytes, recorded_rate);
        } catch (const std::exception &e) {
            // The WAV request works wherever the compact one cannot be made.
            _log(LOG_WARNING, QStringLiteral("Compact upload not possible: %1; sending the audio as WAV")
                              .arg(exception_text(e)));
        }
    }
    return {QStringLiteral("audio/wav"), std::move(wav_bytes)};
}

GenerateContentResponse TranscriberThread::_call_model(const QList<ContentPart> &parts, const GenerationConfig &config,
                                                       bool announce) {
    auto end_by_stop = [this] {
        _log(LOG_INFO, QStringLiteral("Transcription terminated by user during API call."));
        throw RunEnded{};
    };
    // A stop that came in between two calls spares the service the next one.
    if (is_terminated.load()) end_by_stop();

    auto state = std::make_shared<CallState>();
    state->model = model;
    state->parts = parts;
    state->config = config;

    ++g_pending_calls;
    try {
        std::thread([state, announce, self = this] {
            if (announce) {
                // The worker may have given up already and be gone; only a
                // worker that still listens is told.
                std::lock_guard<std::mutex> guard(state->lock);
                if (!state->abandoned) emit self->progress(QStringLiteral("Contacting model\u2026"));
            }
            std::optional<GenerateContentResponse> response;
            std::exception_ptr error;
            try {
                response = state->model->generate_content(state->parts, state->config, &state->cancellation);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->response = std::move(response);
                state->error = error;
                state->done = true;
            }
            state->changed.notify_all();
            --g_pending_calls;
        }).detach();
    } catch (...) {
        --g_pending_calls;
        throw;
    }

    auto abandon = [&state] {
        std::lock_guard<std::mutex> guard(state->lock);
        state->abandoned = true;
    };
    // The wait is counted in polls of 0.1 s, not read from a clock, and every
    // call of the run draws on the same count. An answer that comes in between
    // polls ends the wait at once.
    while (true) {
        {
            std::unique_lock<std::mutex> guard(state->lock);
            if (state->done) break;
        }
        if (is_terminated.load()) {
            abandon();
            state->cancellation.cancel();
            end_by_stop();
        }
        {
            std::unique_lock<std::mutex> guard(state->lock);
            state->changed.wait_for(guard, std::chrono::milliseconds(_poll_interval_ms), [&] { return state->done; });
            if (state->done) break;
        }
        ++_polls_waited;
        if (_polls_waited > _effective_timeout * 10) {
            abandon();
            _log(LOG_ERROR, QStringLiteral("Transcription timed out after %1 seconds").arg(_effective_timeout));
            emit finished(QStringLiteral("error"),
                          QStringLiteral("Transcription timed out after %1 seconds. Please try again with a shorter "
                                         "recording.")
                              .arg(_effective_timeout));
            throw RunEnded{};
        }
    }

    // The call thread is done with the state; what it left is the worker's now.
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->response);
}

void TranscriberThread::_handle_answer(const GenerateContentResponse &answer, const Instructions &instructions,
                                       const UploadAudio &audio) {
    const QString reason = first_finish_reason(answer);
    try {
        _log(LOG_INFO, QStringLiteral("Model responded: candidates=%1, finish_reason=%2")
                       .arg(answer.candidates().size())
                       .arg(reason));
        if (answer.prompt_feedback() && !answer.prompt_feedback()->safety_ratings.isEmpty())
            _log(LOG_INFO, QStringLiteral("Safety ratings: ") + answer.prompt_feedback()->safety_ratings_text());
    } catch (...) {
        // a log line is never worth a failed transcription
    }

    const bool json_mode = instructions.response_mime == QStringLiteral("application/json");
    const QString prefix = instructions.prompt_prefix();

    QString final_text = read_first_answer(answer);
    if (final_text.isEmpty()) {
        _log(LOG_WARNING, QStringLiteral("Empty content from model. finish_reason=") + reason);

        QString transcript_text;
        try {
            _log(LOG_INFO, QStringLiteral("Fallback: obtaining plain transcript (text/plain) with higher token limit..."));
            transcript_text = read_followup_text(
                _call_model({ContentPart::from_text(plain_transcript_request(prefix, instructions.vocabulary)),
                             ContentPart::from_inline_data(audio.mime_type, audio.data)},
                            plain_followup_config()));
        } catch (const std::exception &e) {
            _log(LOG_ERROR, QStringLiteral("Fallback transcript step failed: ") + exception_text(e));
        }

        QString enhanced_text = transcript_text;
        if (!transcript_text.isEmpty() && enhance_mode) {
            try {
                _log(LOG_INFO, QStringLiteral("Fallback: enhancing transcript via follow-up call..."));
                const QString text = read_followup_text(_call_model(
                    {ContentPart::from_text(enhancement_request()), ContentPart::from_text(transcript_text)},
                    plain_followup_config()));
                if (!text.trimmed().isEmpty()) enhanced_text = text;
            } catch (const std::exception &e) {
                _log(LOG_ERROR, QStringLiteral("Fallback enhancement step failed: ") + exception_text(e));
            }
        }

        const QString best = enhanced_text.isEmpty() ? transcript_text : enhanced_text;
        if (json_mode && !best.isEmpty()) {
            const QString src_text = best;
            try {
                _log(LOG_INFO, QStringLiteral("Fallback: converting transcript to JSON via follow-up call..."));
                final_text = read_json_answer(_call_model(
                    {ContentPart::from_text(json_conversion_request(prefix)), ContentPart::from_text(src_text)},
                    json_followup_config()));
                if (final_text.isEmpty()) final_text = src_text;
            } catch (const std::exception &e) {
                _log(LOG_ERROR, QStringLiteral("Fallback JSON conversion step failed: ") + exception_text(e));
                final_text = best;
            }
        } else {
            final_text = best;
        }
    }

    if (!final_text.isEmpty() && json_mode) {
        try {
            _log(LOG_INFO, QStringLiteral("Converting transcript to JSON via small follow-up call."));
            const QString final_text_json = read_json_answer(_call_model(
                {ContentPart::from_text(json_conversion_request(prefix)), ContentPart::from_text(final_text)},
                json_followup_config()));
            if (!final_text_json.isEmpty()) final_text = final_text_json;
        } catch (const std::exception &e) {
            _log(LOG_ERROR, QStringLiteral("JSON conversion fallback failed: ") + exception_text(e));
        }
    }

    if (final_text.isEmpty())
        throw std::runtime_error(("No transcription returned (finish_reason=" + reason + ").").toStdString());
    if (json_mode) final_text = validate_structured_result(final_text);

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _started_at).count();
    _log(LOG_INFO, QStringLiteral("Transcription completed in %1 seconds").arg(two_decimals(elapsed)));
    emit finished(QStringLiteral("success"), final_text);
}
