// fake_gemini_server: the loopback stand-in for the Gemini service, as a process
// of its own for tests that drive the whole program.
//
//   fake_gemini_server [--port N] [--port-file PATH] [--script FILE]
//
// Listens on 127.0.0.1 (port N, or a free one when N is 0 or not given), prints
// one line "FAKE_GEMINI_PORT=<port>" on standard output once it listens, and
// writes the bare port number to PATH when --port-file is given. --script FILE
// loads a first script (the same JSON list as PUT /_fake/script). It runs until
// it is killed.
//
// The model call, as the service has it:
//   POST /v1beta/models/{model}:generateContent   header x-goog-api-key, JSON body
// A call without the key header (and without ?key=) gets the service's 403.
//
// Admin interface on the same port (JSON in, JSON out):
//   PUT    /_fake/script     body: a JSON list of answers, served in order to the
//                            model calls that follow; the last one repeats. An
//                            empty list brings back the default answer (text
//                            "Hello world."). Reply {"answers": n}, or 400
//                            {"error": "..."} for a bad answer.
//   GET    /_fake/requests   the recorded model calls, oldest first: a list of
//                            {"method", "path", "query", "hasApiKey", "apiKeyInUrl",
//                             "headers" (lower-case names, the key's header left out),
//                             "bodyIsJson", "instruction" (first text part),
//                             "secondText" (second part's text or null), "texts",
//                             "audioBase64", "audioBytes", "audioMimeType",
//                             "audioFormat" ("wav" or "ogg" by what the bytes
//                             decode as, "" when neither), "audioRate",
//                             "audioChannels", "audioSampleWidth" (WAV only),
//                             "audioFrames" (frames decoded; 0 when the audio is
//                             neither), "generationConfig", "safetySettings",
//                             "arrivedMs", "answeredMs" (ms since the epoch; 0 while
//                             unanswered)}
//   DELETE /_fake/requests   forgets them; reply {"cleared": n}
//   POST   /_fake/release    answers the requests held by "never" answers with a
//                            text answer "Late answer."; reply {"released": n}
//   PUT    /_fake/read-rate  body {"bitsPerSecond": n}: connections opened from
//                            now on are read at n bits a second, as over a slow
//                            uplink (0: as fast as data comes, the default);
//                            reply {"bitsPerSecond": n}
//
// An answer is an object with "kind" and, for every kind, an optional "delayMs"
// (wait before answering):
//   {"kind": "text", "text": "...", "finishReason": "STOP"}
//   {"kind": "inline", "dataBase64": "...", "mimeType": "text/plain"}
//   {"kind": "candidates", "candidates": [ ...candidate objects as sent... ]}
//   {"kind": "answer", "answer": { ...a whole answer object, sent with HTTP 200... }}
//   {"kind": "empty_candidates"}            "candidates": []
//   {"kind": "no_candidates"}               no "candidates" key at all
//   {"kind": "no_content", "finishReason": "MAX_TOKENS"}   candidate without content
//   {"kind": "no_parts", "finishReason": "STOP"}           content with only a role
//   {"kind": "blocked", "blockReason": "SAFETY"}           promptFeedback.blockReason
//   {"kind": "stopped", "finishReason": "SAFETY"}          candidate stopped, no content
//   {"kind": "error", "status": 500, "statusText": "INTERNAL", "message": "...",
//    "retryDelay": "26s" (optional, adds a RetryInfo detail)}
//   {"kind": "invalid_key"}                 400 API_KEY_INVALID
//   {"kind": "rate_limited", "retryDelay": "26s"}   429 RESOURCE_EXHAUSTED
//   {"kind": "overloaded"}                  503 "The model is overloaded. ..."
//   {"kind": "html", "status": 502}         an HTML error page
//   {"kind": "raw", "status": 200, "contentType": "...", "body": "..."}
//   {"kind": "cut_short"}                   half of the promised body, then close
//   {"kind": "reset"}                       the connection is reset
//   {"kind": "never"}                       no answer until released
//   {"kind": "huge", "bytes": 104857600}    a body of that many bytes

#include "fakes/fake_gemini_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback stand-in for the Gemini service"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free one)."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption port_file_option(QStringLiteral("port-file"),
                                              QStringLiteral("Write the port number to this file."), QStringLiteral("PATH"));
    const QCommandLineOption script_option(QStringLiteral("script"), QStringLiteral("First script (JSON list of answers)."),
                                           QStringLiteral("FILE"));
    parser.addOptions({port_option, port_file_option, script_option});
    parser.process(app);

    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    if (!port_ok || port > 65535) {
        std::fprintf(stderr, "fake_gemini_server: bad port\n");
        return 2;
    }

    FakeGeminiServer server;
    if (parser.isSet(script_option)) {
        QFile file(parser.value(script_option));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "fake_gemini_server: cannot read the script file\n");
            return 2;
        }
        try {
            server.set_script(FakeAnswer::script_from_json(file.readAll()));
        } catch (const std::invalid_argument &e) {
            std::fprintf(stderr, "fake_gemini_server: %s\n", e.what());
            return 2;
        }
    }
    if (!server.listen(quint16(port))) {
        std::fprintf(stderr, "fake_gemini_server: cannot listen on port %u\n", port);
        return 1;
    }
    if (parser.isSet(port_file_option)) {
        // Written whole or not at all, so a reader never sees half a number.
        QSaveFile file(parser.value(port_file_option));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(server.port()) + '\n') < 0 ||
            !file.commit()) {
            std::fprintf(stderr, "fake_gemini_server: cannot write the port file\n");
            return 1;
        }
    }
    std::printf("FAKE_GEMINI_PORT=%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
