// Our Gemini client against the loopback fake: what it sends, and how every kind
// of answer and failure comes back.
#include "app/core/model_manager.h"
#include "app/core/transcriber.h"
#include "app/platform/gemini_client.h"
#include "app/utils/wav_file.h"
#include "fakes/fake_gemini_server.h"
#include "fakes/transcription_fixtures.h"
#include "support/environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(FakeAnswer)

namespace {

const QString KEY = QStringLiteral("test-key-123");

QJsonObject parse(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

// Runs one call and gives the failure's text, or "" when it succeeded.
QString failure_of(const GenerativeModel &model, const QList<ContentPart> &parts = {ContentPart::from_text("Hi")}) {
    try {
        model.generate_content(parts);
        return QString();
    } catch (const GeminiError &e) {
        return e.message();
    }
}

// A certificate of our own for 127.0.0.1, which no authority signed.
const QByteArray SELF_SIGNED_CERT = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAUGgAwIBAgIUf/iOa5JqR2nmsJLTMXRwFPE/Fm4wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNzE2MDkwN1oYDzIxMjYxMTIz
MTYwOTA3WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQShlT84xZeSTr2pmHPqArPIo01PUlmr3Ii3qjQu0QGNmGAX5LfxuL1
eZKoedzvLKL7mecUOs+JlooDB5csnpZXo28wbTAdBgNVHQ4EFgQUMvj4cvE2wo+b
wgSwS3tqFzXbZzwwHwYDVR0jBBgwFoAUMvj4cvE2wo+bwgSwS3tqFzXbZzwwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARhwR/AAABgglsb2NhbGhvc3QwCgYIKoZI
zj0EAwIDRwAwRAIgfFu1pzhZqsgWuworTKwuUHyjijLVKOksUQsWk71YHZkCICTc
pfe5oD6+pqxDi1bL8WqZ7F4iEq5Neyrvt8hMCetU
-----END CERTIFICATE-----
)";
const QByteArray SELF_SIGNED_KEY = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOZKxJRD9IbPkjqGZ
NA5M+dpBWLO79QBzk6+yHqk4sg6hRANCAAQShlT84xZeSTr2pmHPqArPIo01PUlm
r3Ii3qjQu0QGNmGAX5LfxuL1eZKoedzvLKL7mecUOs+JlooDB5csnpZX
-----END PRIVATE KEY-----
)";

// A loopback peer for what the fake service does not do: it records every byte
// it is sent and, once a request's head (and the body it announces) is in,
// writes the given pieces one by one, 20 ms apart, then closes. With no pieces
// it never answers. It lives on the test's thread, whose events the call's own
// loop runs while it waits.
class RawPeer {
public:
    explicit RawPeer(QList<QByteArray> pieces = {}, QTcpServer *server = nullptr)
        : _server(server ? server : new QTcpServer), _pieces(std::move(pieces)) {
        QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, _server.get(), [this] {
            while (QTcpSocket *socket = _server->nextPendingConnection()) {
                ++connections;
                auto read = [this, socket] {
                    received += socket->readAll();
                    if (!answering && request_is_in()) {
                        answering = true;
                        write_pieces(socket, 0);
                    }
                };
                QObject::connect(socket, &QIODevice::readyRead, socket, read);
                // A TLS connection is handed over once its handshake is done,
                // and the request may have come with it.
                read();
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
                    closed = true;
                    socket->deleteLater();
                });
            }
        });
    }
    bool listen() { return _server->listen(QHostAddress::LocalHost); }
    quint16 port() const { return _server->serverPort(); }
    QString url(const QString &scheme = QStringLiteral("http")) const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port());
    }

    QByteArray received;
    int connections = 0;
    bool closed = false;

private:
    bool request_is_in() const {
        const qsizetype head_end = received.indexOf("\r\n\r\n");
        if (head_end < 0) return false;
        const QByteArray head = received.left(head_end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        const qint64 length = at < 0 ? 0 : head.mid(at + 15).split('\r').first().trimmed().toLongLong();
        return received.size() >= head_end + 4 + length;
    }
    void write_pieces(QTcpSocket *socket, qsizetype index) {
        if (_pieces.isEmpty()) return;
        if (index >= _pieces.size()) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(_pieces[index]);
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(20, socket, [this, guarded, index] {
            if (guarded) write_pieces(guarded, index + 1);
        });
    }

    std::unique_ptr<QTcpServer> _server;
    QList<QByteArray> _pieces;
    bool answering = false;
};

// The answer's text, or the failure's, of a call that another thread cancels
// after `cancel_after_ms` unless it has ended by then.
QString text_or_failure(const GenerativeModel &model, const QList<ContentPart> &parts, int cancel_after_ms,
                        qint64 *took_ms = nullptr) {
    CallCancellation cancellation;
    std::mutex lock;
    std::condition_variable ended_changed;
    bool ended = false;
    std::thread canceller([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!ended_changed.wait_for(guard, std::chrono::milliseconds(cancel_after_ms), [&] { return ended; }))
            cancellation.cancel();
    });
    QElapsedTimer clock;
    clock.start();
    QString out;
    try {
        out = model.generate_content(parts, {}, &cancellation).text();
    } catch (const GeminiError &e) {
        out = e.message();
    }
    if (took_ms) *took_ms = clock.elapsed();
    {
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
    }
    ended_changed.notify_all();
    canceller.join();
    return out;
}

}  // namespace

class TestGeminiClient : public QObject {
    Q_OBJECT

    FakeGeminiServer server;
    std::shared_ptr<GenerativeModel> model;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(server.listen());
        model = model_for(server, KEY);
    }
    void init() {
        server.set_script({});
        server.clear_requests();
        server.set_read_rate(0);
    }

    void request_with_audio_is_the_protocols() {
        const QByteArray wav = encode_wav(1, 16000, 2, ramp_samples(1600));
        server.set_script({FakeAnswer::text("Hello world.")});
        const GenerateContentResponse answer =
            model->generate_content({ContentPart::from_text("Transcribe this audio."),
                                     ContentPart::from_inline_data("audio/wav", wav)},
                                    transcription::first_call_config("text/plain", false));
        QCOMPARE(answer.text(), QString("Hello world."));

        QCOMPARE(server.request_count(), 1);
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QString("/v1beta/models/gemini-2.5-flash:generateContent"));
        QCOMPARE(r.query, QString());
        QCOMPARE(r.api_key, KEY.toLatin1());
        QVERIFY(r.headers.value("content-type").startsWith("application/json"));
        QVERIFY(!r.raw_body.contains(KEY.toLatin1()));

        const QJsonObject expected = parse(
            "{\"contents\":[{\"role\":\"user\",\"parts\":[{\"text\":\"Transcribe this audio.\"},"
            "{\"inlineData\":{\"mimeType\":\"audio/wav\",\"data\":\"" + wav.toBase64() + "\"}}]}],"
            "\"generationConfig\":{\"responseMimeType\":\"text/plain\",\"temperature\":0.1,\"topP\":0.8,\"topK\":32,"
            "\"maxOutputTokens\":512,\"thinkingConfig\":{\"thinkingBudget\":0}},"
            "\"safetySettings\":[{\"category\":\"HARM_CATEGORY_HARASSMENT\",\"threshold\":\"BLOCK_LOW_AND_ABOVE\"},"
            "{\"category\":\"HARM_CATEGORY_HATE_SPEECH\",\"threshold\":\"BLOCK_LOW_AND_ABOVE\"},"
            "{\"category\":\"HARM_CATEGORY_SEXUALLY_EXPLICIT\",\"threshold\":\"BLOCK_LOW_AND_ABOVE\"},"
            "{\"category\":\"HARM_CATEGORY_DANGEROUS_CONTENT\",\"threshold\":\"BLOCK_LOW_AND_ABOVE\"}]}");
        QVERIFY(!expected.isEmpty());
        QCOMPARE(r.body, expected);
        QCOMPARE(r.audio, wav);  // the base64 decodes to the very bytes
        QCOMPARE(r.audio_rate, 16000);
    }

    void text_followup_and_the_handles_defaults() {
        // Values a call leaves unset come from the handle; thinking is off on every call.
        GenerationConfig partial;
        partial.max_output_tokens = 77;
        model->generate_content({ContentPart::from_text("Enhance:"), ContentPart::from_text("some text")}, partial);
        const RecordedRequest r = server.requests().first();
        QCOMPARE(r.texts, QStringList({"Enhance:", "some text"}));
        QCOMPARE(r.second_text.value(), QString("some text"));
        QCOMPARE(r.generation_config,
                 parse("{\"responseMimeType\":\"text/plain\",\"temperature\":0.2,\"topP\":0.95,\"topK\":40,"
                       "\"maxOutputTokens\":77,\"thinkingConfig\":{\"thinkingBudget\":0}}"));
    }

    void texts_travel_escaped() {
        const QString awkward = QString::fromUtf8("Quote \" backslash \\ newline \n tab \t unicode \xc3\xa9 \xf0\x9f\x8e\xa4");
        model->generate_content({ContentPart::from_text(awkward)});
        QCOMPARE(server.requests().first().instruction, awkward);
    }

    void failures_read_as_short_texts_data() {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("400 invalid key") << FakeAnswer::invalid_key()
                                         << "HTTP 400: API key not valid. Please pass a valid API key.";
        QTest::newRow("429 with retry delay")
            << FakeAnswer::rate_limited("26s")
            << "HTTP 429: You exceeded your current quota, please check your plan and billing details. (retry after 26s)";
        QTest::newRow("503 overloaded") << FakeAnswer::overloaded()
                                        << "HTTP 503: The model is overloaded. Please try again later.";
        QTest::newRow("502 HTML page") << FakeAnswer::html_error(502) << "HTTP 502: Bad Gateway";
        QTest::newRow("500 empty body") << FakeAnswer::raw(500, "") << "HTTP 500: Internal Server Error";
        QTest::newRow("404 error without message") << FakeAnswer::raw(404, "{\"error\":{\"code\":404}}")
                                                   << "HTTP 404: Not Found";
        QTest::newRow("long service message is cut")
            << FakeAnswer::service_error(400, "INVALID_ARGUMENT", QString(1000, 'x'))
            << "HTTP 400: " + QString(299, 'x') + QChar(0x2026);
        QTest::newRow("body cut short") << FakeAnswer::cut_short()
                                        << "The connection to the model service closed before the answer was complete.";
        QTest::newRow("connection reset") << FakeAnswer::connection_reset()
                                          << "The model service closed the connection without answering.";
        QTest::newRow("200 that is not JSON") << FakeAnswer::raw(200, "<html>hello</html>", "text/html")
                                              << "The model service sent an answer that is not JSON.";
        QTest::newRow("candidates as a string")
            << FakeAnswer::raw(200, "{\"candidates\":\"none\"}")
            << "The model service sent an answer of an unexpected form ('candidates' is not a list).";
        QTest::newRow("parts as a number")
            << FakeAnswer::raw(200, "{\"candidates\":[{\"content\":{\"parts\":5}}]}")
            << "The model service sent an answer of an unexpected form ('parts' is not a list).";
        QTest::newRow("text as a number")
            << FakeAnswer::raw(200, "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":5}]}}]}")
            << "The model service sent an answer of an unexpected form ('text' is not a text).";
        QTest::newRow("inline data not base64")
            << FakeAnswer::raw(200, "{\"candidates\":[{\"content\":{\"parts\":[{\"inlineData\":{\"data\":\"%%%\"}}]}}]}")
            << "The model service sent an answer of an unexpected form (inline data is not base64).";
        QTest::newRow("answer a list") << FakeAnswer::raw(200, "[]")
                                       << "The model service sent an answer of an unexpected form (the answer is not an object).";
        QTest::newRow("huge answer") << FakeAnswer::huge(100LL * 1024 * 1024)
                                     << "The model service's answer is larger than 64 MB and was not read.";
    }
    void failures_read_as_short_texts() {
        QFETCH(FakeAnswer, answer);
        QFETCH(QString, expected);
        server.set_script({answer});
        const QString message = failure_of(*model);
        QCOMPARE(message, expected);
        QVERIFY(!message.contains(KEY));
    }

    void connection_refused() {
        const quint16 port = refused_port();
        GeminiClient client;
        client.configure(KEY, QStringLiteral("http://127.0.0.1:%1").arg(port));
        const auto closed = client.create_model("models/gemini-2.5-flash", {}, {});
        QCOMPARE(failure_of(*closed),
                 QStringLiteral("Could not connect to the model service at 127.0.0.1:%1 (connection refused).").arg(port));
    }

    // A cancel from another thread ends the call with CancelledCallError
    // wherever it is, and the service sees the connection cut; a token
    // cancelled before the call sends nothing at all.
    void cancel_ends_the_call_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<qint64>("bits_per_second");  // 0: a fast link
        QTest::addColumn<bool>("body_whole");         // when the service saw the cut
        QTest::newRow("before the call") << "before" << qint64(0) << false;
        QTest::newRow("while the body goes out") << "during" << qint64(200000) << false;
        QTest::newRow("while the answer is awaited") << "during" << qint64(0) << true;
    }
    void cancel_ends_the_call() {
        QFETCH(QString, when);
        QFETCH(qint64, bits_per_second);
        QFETCH(bool, body_whole);
        server.set_read_rate(bits_per_second);
        server.set_script({FakeAnswer::never()});
        // 200 kB of audio: more than a second at the slow rate.
        const QList<ContentPart> parts{ContentPart::from_text("Transcribe this audio."),
                                       ContentPart::from_inline_data("audio/wav", QByteArray(150000, 'a'))};
        CallCancellation cancellation;
        if (when == "before") cancellation.cancel();
        QElapsedTimer clock;
        clock.start();
        std::thread canceller;
        if (when == "during") {
            canceller = std::thread([&cancellation] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancellation.cancel();
            });
        }
        QString error;
        try {
            model->generate_content(parts, {}, &cancellation);
        } catch (const CancelledCallError &e) {
            error = e.message();
        } catch (const GeminiError &e) {
            error = QStringLiteral("another failure: ") + e.message();
        }
        const qint64 took = clock.elapsed();
        if (canceller.joinable()) canceller.join();
        QCOMPARE(error, QString("The call to the model service was cancelled."));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        if (when == "before") {
            QTest::qWait(100);
            QVERIFY(server.cut_off_requests().isEmpty());
            QCOMPARE(server.request_count(), 0);
            return;
        }
        QVERIFY(server.wait_for_cut_off_requests(1, 10000));
        QCOMPARE(server.cut_off_requests().first().body_whole, body_whole);
        QCOMPARE(server.request_count(), body_whole ? 1 : 0);
        QCOMPARE(server.requests().value(0).answered_ms, 0);
        server.release_held_connections();
    }

    // Answers the fake service does not give, as raw bytes, some written in
    // pieces: each reads as the same answer would in one piece.
    void raw_answers_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("expected");  // the text, or the failure's
        const QByteArray answer = FakeAnswer::text("Hello there.").body;
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        QTest::newRow("chunked, with extensions")
            << QList<QByteArray>{head + "Transfer-Encoding: chunked\r\n\r\n",
                                 QByteArray::number(10, 16) + ";ext=1\r\n" + answer.left(10) + "\r\n",
                                 QByteArray::number(answer.size() - 10, 16) + "\r\n" + answer.mid(10) + "\r\n0\r\n\r\n"}
            << "Hello there.";
        QTest::newRow("the status line in pieces")
            << QList<QByteArray>{"HT", "TP/1.1 2", "00 OK\r", "\nContent-Length: " + QByteArray::number(answer.size()) +
                                                          "\r\n\r\n" + answer}
            << "Hello there.";
        QTest::newRow("no length, to the close") << QList<QByteArray>{head + "\r\n" + answer.left(7), answer.mid(7)}
                                                 << "Hello there.";
        QTest::newRow("after 100 Continue")
            << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n",
                                 head + "Content-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n" + answer}
            << "Hello there.";
        QTest::newRow("a redirect is not followed")
            << QList<QByteArray>{"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/elsewhere\r\n"
                                 "Content-Length: 0\r\n\r\n"}
            << "HTTP 307: Temporary Redirect";
        QTest::newRow("chunked, cut inside a chunk")
            << QList<QByteArray>{head + "Transfer-Encoding: chunked\r\n\r\n", "20\r\n" + answer.left(5)}
            << "The connection to the model service closed before the answer was complete.";
        QTest::newRow("a length that lies")
            << QList<QByteArray>{head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde"}
            << "The model service sent an answer that is not HTTP (a bad Content-Length).";
        QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-OpenSSH_9.2\r\n"}
                                  << "The model service sent an answer that is not HTTP (no HTTP status line).";
    }
    void raw_answers() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, expected);
        RawPeer peer(pieces);
        QVERIFY(peer.listen());
        const auto raw = model_for(peer.url(), KEY);
        QString got;
        try {
            got = raw->generate_content({ContentPart::from_text("Hi")}).text();
        } catch (const GeminiError &e) {
            got = e.message();
        }
        QCOMPARE(got, expected);
        QCOMPARE(peer.connections, 1);  // nothing sent again, no redirect followed
        // The request as the service expects it, in one connection of its own.
        const QByteArray head = peer.received.left(peer.received.indexOf("\r\n\r\n") + 4);
        QVERIFY2(head.startsWith("POST /v1beta/models/gemini-2.5-flash:generateContent HTTP/1.1\r\n"), head.constData());
        QVERIFY(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(peer.port()) + "\r\n"));
        QVERIFY(head.contains("\r\nx-goog-api-key: " + KEY.toLatin1() + "\r\n"));
        QVERIFY(head.contains("\r\nContent-Type: application/json\r\n"));
        QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(peer.received.size() - head.size()) + "\r\n"));
    }

    // The peer is checked against the system's authorities: a certificate no
    // authority signed ends the call before a byte of the request (or the
    // key) goes out.
    void tls_peer_is_verified() {
        auto *tls_server = new QSslServer;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(SELF_SIGNED_CERT));
        tls.setPrivateKey(QSslKey(SELF_SIGNED_KEY, QSsl::Ec));
        QVERIFY(!tls.localCertificate().isNull() && !tls.privateKey().isNull());
        tls_server->setSslConfiguration(tls);
        RawPeer peer({FakeAnswer::text("Should not be read.").body}, tls_server);
        QVERIFY(peer.listen());
        const QString message = failure_of(*model_for(peer.url("https"), KEY));
        QVERIFY2(message.startsWith("Could not open a secure connection to the model service: "), qPrintable(message));
        QCOMPARE(peer.received, QByteArray());
    }

    // With the peer's certificate trusted, the call goes through TLS whole:
    // the request out, the answer read, as over plain HTTP.
    void tls_with_a_trusted_peer() {
        const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
        struct Restore {
            QSslConfiguration config;
            ~Restore() { QSslConfiguration::setDefaultConfiguration(config); }
        } restore{system};
        QSslConfiguration trusting = system;
        trusting.addCaCertificate(QSslCertificate(SELF_SIGNED_CERT));
        QSslConfiguration::setDefaultConfiguration(trusting);

        auto *tls_server = new QSslServer;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(SELF_SIGNED_CERT));
        tls.setPrivateKey(QSslKey(SELF_SIGNED_KEY, QSsl::Ec));
        tls_server->setSslConfiguration(tls);
        const QByteArray answer = FakeAnswer::text("Over TLS.").body;
        RawPeer peer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                      QByteArray::number(answer.size(), 16) + "\r\n" + answer + "\r\n0\r\n\r\n"},
                     tls_server);
        QVERIFY(peer.listen());
        // Larger than what waits in the socket's own buffer at a time, so the
        // body goes out in several pieces; a stall shows as a cancel.
        const QByteArray audio(300000, 'a');
        QCOMPARE(text_or_failure(*model_for(peer.url("https"), KEY),
                                 {ContentPart::from_text("Hi"), ContentPart::from_inline_data("audio/wav", audio)}, 20000),
                 QString("Over TLS."));
        QVERIFY(peer.received.startsWith("POST /v1beta/models/gemini-2.5-flash:generateContent HTTP/1.1\r\n"));
        QVERIFY(peer.received.contains(audio.toBase64()));
    }

    // A cancel in the TLS handshake (the peer never answers the client's
    // hello) ends the call at once and closes its connection.
    void cancel_in_the_tls_handshake() {
        RawPeer peer;  // reads, never writes
        QVERIFY(peer.listen());
        qint64 took = 0;
        const QString message =
            text_or_failure(*model_for(peer.url("https"), KEY), {ContentPart::from_text("Hi")}, 300, &took);
        QCOMPARE(message, QString("The call to the model service was cancelled."));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        QVERIFY(!peer.received.isEmpty());
        QCOMPARE(peer.received.at(0), '\x16');  // a TLS handshake record: the hello, and nothing more
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed, 5000);
    }

    // The system's proxy is taken as Qt Network takes it: https goes through an
    // HTTP proxy's tunnel; this machine's own service never goes through one.
    void system_proxy_is_used_for_the_service() {
        RawPeer proxy({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
        QVERIFY(proxy.listen());
        EnvOverride https_proxy("https_proxy", proxy.url().toUtf8());
        EnvOverride http_proxy("http_proxy", proxy.url().toUtf8());
        EnvUnset no_proxy("no_proxy");

        GeminiClient client;
        client.configure(KEY, "https://generativelanguage.googleapis.com");
        const QString message = failure_of(*client.create_model("models/gemini-2.5-flash", {}, {}));
        QVERIFY2(proxy.received.startsWith("CONNECT generativelanguage.googleapis.com:443 HTTP/1.1\r\n"),
                 proxy.received.constData());
        QVERIFY2(message.startsWith("Network error while contacting the model service: "), qPrintable(message));
        QVERIFY(!proxy.received.contains(KEY.toLatin1()));

        server.set_script({FakeAnswer::text("Direct.")});
        QCOMPARE(model->generate_content({ContentPart::from_text("Hi")}).text(), QString("Direct."));
        QCOMPARE(proxy.connections, 1);
    }

    void blocked_and_stopped_answers_data() {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QString>("failure");  // "blocked", "stopped" or "" for none
        QTest::addColumn<QString>("reason");
        QTest::newRow("blocked prompt") << FakeAnswer::blocked_prompt("PROHIBITED_CONTENT") << "blocked"
                                        << "PROHIBITED_CONTENT";
        QTest::newRow("stopped for safety") << FakeAnswer::stopped_candidate("SAFETY") << "stopped" << "SAFETY";
        QTest::newRow("stopped for recitation") << FakeAnswer::stopped_candidate("RECITATION") << "stopped"
                                                << "RECITATION";
        QTest::newRow("SAFETY but with text") << FakeAnswer::text("Still here.", "SAFETY") << "" << "";
        QTest::newRow("MAX_TOKENS without content") << FakeAnswer::no_content("MAX_TOKENS") << "" << "";
        QTest::newRow("no finish reason at all") << FakeAnswer::raw(200, "{\"candidates\":[{}]}") << "" << "";
        QTest::newRow("no candidates") << FakeAnswer::no_candidates() << "" << "";
    }
    void blocked_and_stopped_answers() {
        QFETCH(FakeAnswer, answer);
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        server.set_script({answer});
        QString seen;
        QString seen_reason;
        try {
            model->generate_content({ContentPart::from_text("Hi")});
        } catch (const BlockedPromptError &e) {
            seen = "blocked";
            seen_reason = e.block_reason();
            QVERIFY(e.message().contains(reason));
        } catch (const StopCandidateError &e) {
            seen = "stopped";
            seen_reason = e.finish_reason();
            QVERIFY(e.message().contains(reason));
        }
        QCOMPARE(seen, failure);
        QCOMPARE(seen_reason, reason);
    }

    void aggregate_text() {
        server.set_script({FakeAnswer::with_candidates(QJsonArray{QJsonObject{
            {"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", "Pondering."}, {"thought", true}},
                                                         QJsonObject{{"text", "One "}}, QJsonObject{{"text", "two."}}}}}},
            {"finishReason", "STOP"}}})});
        QCOMPARE(model->generate_content({ContentPart::from_text("Hi")}).text(), QString("One two."));

        server.set_script({FakeAnswer::empty_candidates()});
        const GenerateContentResponse empty = model->generate_content({ContentPart::from_text("Hi")});
        QVERIFY(empty.candidates_present());
        QVERIFY_THROWS_EXCEPTION(GeminiError, empty.text());

        server.set_script({FakeAnswer::no_parts("STOP")});
        const GenerateContentResponse no_parts = model->generate_content({ContentPart::from_text("Hi")});
        QCOMPARE(no_parts.candidates().size(), 1);
        QVERIFY(no_parts.candidates().first().has_content);
        QCOMPARE(no_parts.text(), QString());
    }

    void prompt_feedback_ratings_text() {
        server.set_script({FakeAnswer::json(QJsonObject{
            {"candidates", QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", "x"}}}}}}}}},
            {"promptFeedback",
             QJsonObject{{"safetyRatings", QJsonArray{QJsonObject{{"category", "HARM_CATEGORY_HARASSMENT"},
                                                                  {"probability", "LOW"}},
                                                      QJsonObject{{"category", "HARM_CATEGORY_HATE_SPEECH"},
                                                                  {"probability", "NEGLIGIBLE"}}}}}}})});
        const GenerateContentResponse r = model->generate_content({ContentPart::from_text("Hi")});
        QVERIFY(r.prompt_feedback().has_value());
        QCOMPARE(r.prompt_feedback()->safety_ratings_text(),
                 QString("[HARM_CATEGORY_HARASSMENT: LOW, HARM_CATEGORY_HATE_SPEECH: NEGLIGIBLE]"));
    }

    void configuration_is_checked_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("base_url");
        QTest::addColumn<QString>("error_part");  // "" when accepted
        QTest::newRow("https service") << KEY << "https://generativelanguage.googleapis.com" << "";
        QTest::newRow("loopback over http") << KEY << "http://127.0.0.1:8080" << "";
        QTest::newRow("localhost over http") << KEY << "http://localhost:8080/prefix/" << "";
        QTest::newRow("IPv6 loopback over http") << KEY << "http://[::1]:8080" << "";
        QTest::newRow("empty key") << "" << "https://example.com" << "No API key";
        QTest::newRow("key with a line break") << "abc\r\nX-Evil: 1" << "https://example.com" << "cannot contain";
        QTest::newRow("key with a space") << "abc def" << "https://example.com" << "cannot contain";
        QTest::newRow("remote host over http") << KEY << "http://proxy.example.com:3128" << "must use https";
        QTest::newRow("other scheme") << KEY << "ftp://example.com" << "not a usable";
        QTest::newRow("not an address") << KEY << "just words" << "not a usable";
        QTest::newRow("address with a query") << KEY << "https://example.com/?key=abc" << "not a usable";
    }
    void configuration_is_checked() {
        QFETCH(QString, key);
        QFETCH(QString, base_url);
        QFETCH(QString, error_part);
        GeminiClient client;
        QString error;
        try {
            client.configure(key, base_url);
        } catch (const GeminiError &e) {
            error = e.message();
        }
        if (error_part.isEmpty()) {
            QCOMPARE(error, QString());
            QVERIFY(client.configured());
        } else {
            QVERIFY2(error.contains(error_part), qPrintable(error));
            QVERIFY(!client.configured());
            QVERIFY(key.isEmpty() || !error.contains(key));
        }
    }

    void model_names_and_endpoint() {
        GeminiClient client;
        QVERIFY_THROWS_EXCEPTION(GeminiError, client.create_model("models/gemini-2.5-flash", {}, {}));
        client.configure(KEY, "http://localhost:9/prefix/");
        QCOMPARE(client.create_model("gemini-2.5-flash", {}, {})->model_name(), QString("models/gemini-2.5-flash"));
        QCOMPARE(client.create_model("models/gemini-2.5-flash", {}, {})->endpoint().toString(),
                 QString("http://localhost:9/prefix/v1beta/models/gemini-2.5-flash:generateContent"));
        QVERIFY_THROWS_EXCEPTION(GeminiError, client.create_model("models/../admin", {}, {}));
        QVERIFY_THROWS_EXCEPTION(GeminiError, client.create_model("", {}, {}));
    }

    void base_url_from_the_environment() {
        qunsetenv("SONAVEL_GEMINI_BASE_URL");
        QCOMPARE(gemini_base_url(), QString("https://generativelanguage.googleapis.com"));
        std::shared_ptr<GenerativeModel> from_env;
        {
            EnvOverride base_url("SONAVEL_GEMINI_BASE_URL", server.base_url().toUtf8());
            QCOMPARE(gemini_base_url(), server.base_url());
            // ModelManager's own factory picks it up.
            from_env = ModelManager::create_gemini_model(KEY);
        }
        server.set_script({FakeAnswer::text("via env")});
        QCOMPARE(from_env->generate_content({ContentPart::from_text("Hi")}).text(), QString("via env"));
    }
};

QTEST_GUILESS_MAIN(TestGeminiClient)
#include "test_gemini_client.moc"
