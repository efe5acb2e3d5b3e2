#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

class QSslSocket;

// One HTTP/1.1 request and its answer over a socket of our own. Qt Network
// closes a connection gracefully when a request is aborted, so whatever the
// system already holds of an upload still goes out; here a cancel resets the
// connection, and the system drops what it still holds unsent.

// Whether `host` names this machine ("localhost" or a loopback address).
bool is_loopback_host(const QString &host);

// Reads an HTTP/1.1 answer from its bytes as they come, in pieces of any size.
class HttpResponseParser {
public:
    enum class Outcome {
        Incomplete,  // more bytes are needed (after close(): the answer was cut short)
        Complete,
        Malformed,   // problem() says what
        TooLarge,    // the body is, or is announced, larger than the limit
    };

    explicit HttpResponseParser(qint64 max_body_bytes);

    // Takes the next bytes of the connection. Bytes after a complete answer
    // are ignored: the connection is not used again.
    Outcome feed(QByteArrayView bytes);
    // The peer closed the connection: a body that runs until the close is
    // complete now; anything else still missing stays missing.
    Outcome close();

    Outcome outcome() const { return _outcome; }
    QString problem() const { return _problem; }
    bool status_seen() const { return _status > 0; }  // a final status line was read
    int status() const { return _status; }
    QByteArray reason_phrase() const { return _reason; }
    // The last value of a header (name in any case); empty when absent.
    QByteArray header(QByteArrayView name) const;
    const QByteArray &body() const { return _body; }

private:
    enum class State { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done };

    Outcome _fail(Outcome outcome, const QString &problem = {});
    bool _take_line(QByteArrayView bytes, qsizetype &pos, QByteArray &line);
    bool _status_line(const QByteArray &line);
    bool _header_line(const QByteArray &line);
    bool _headers_ended();
    bool _chunk_size_line(const QByteArray &line);
    bool _append_body(QByteArrayView bytes);

    qint64 _max_body;
    State _state = State::StatusLine;
    Outcome _outcome = Outcome::Incomplete;
    QString _problem;
    QByteArray _line;        // a line still coming in
    qint64 _head_bytes = 0;  // of the current status line and headers
    int _status = 0;         // 0 until a final (non-interim) status line
    int _pending_status = 0;  // of the status line being read, maybe an interim one
    QByteArray _pending_reason;
    QByteArray _reason;
    QList<std::pair<QByteArray, QByteArray>> _headers;  // names in lower case
    qint64 _remaining = 0;  // of the body or the current chunk
    QByteArray _body;
};

struct HttpRequest {
    QUrl url;                                          // http or https
    QList<std::pair<QByteArray, QByteArray>> headers;  // besides Host, Content-Length and Connection
    QByteArray body;                                   // sent with POST
};

// How an exchange ended.
struct HttpOutcome {
    enum class Failure {
        None,               // an answer came whole (any status)
        Cancelled,
        ConnectionRefused,
        HostNotFound,
        ClosedEarly,        // the connection closed before the answer was whole
        Timeout,
        NetworkDown,        // no route, the network went away
        TlsFailed,          // the handshake failed or the peer could not be verified
        Malformed,          // the answer is not HTTP
        TooLarge,
        Other,
    };
    Failure failure = Failure::None;
    QString detail;              // the socket's or the parser's own words
    bool answer_started = false;  // a status line had come
    int status = 0;
    QByteArray reason_phrase;
    QByteArray body;
};

// One POST and its answer, blocking the calling thread while it runs an event
// loop of its own. Lives on the calling thread; abort() is queued to it from
// others (QMetaObject::invokeMethod), and may come at any point: while the host
// is looked up, connecting, in the TLS handshake, sending, or waiting for and
// reading the answer.
class HttpExchange : public QObject {
public:
    HttpExchange();
    ~HttpExchange() override;

    // Runs the exchange once. https verifies the peer against the system's
    // certificate authorities; the proxy is the one the system sets for the
    // address (none for this machine's own), as Qt Network would choose it.
    HttpOutcome post(const HttpRequest &request, qint64 max_response_bytes);

    // Ends the exchange at once: the connection is reset, so what the system
    // still holds of the request is dropped instead of sent. Calling thread only.
    void abort();

    // What of the request may wait unsent in the system's send queue: enough
    // that the link never runs dry between two writes, little of a take.
    static constexpr int UNSENT_LIMIT_BYTES = 64 * 1024;

private:
    void _send_more();
    void _read();
    void _finish(HttpOutcome::Failure failure, const QString &detail = {});

    std::unique_ptr<QSslSocket> _socket;
    std::unique_ptr<HttpResponseParser> _parser;
    QByteArray _head;
    QByteArray _body;
    qsizetype _sent = 0;  // of _head + _body handed to the socket
    bool _aborted = false;
    bool _finished = false;
    HttpOutcome _outcome;
    std::function<void()> _quit;
};
