#include "app/platform/http_exchange.h"

#include "app/platform/socket_options.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>

#include <optional>

namespace {

// A status line and its headers larger than this are no answer of the service.
constexpr qint64 MAX_HEAD_BYTES = 256 * 1024;
// The body is handed to the socket in pieces of this size as the earlier ones
// go out, so a long take is not copied whole into the socket's own buffer.
constexpr qsizetype SEND_PIECE_BYTES = 64 * 1024;
// Room reserved up front for an announced body; a larger one grows as it comes.
constexpr qint64 MAX_RESERVE_BYTES = 16LL * 1024 * 1024;

// The proxy Qt Network would take for `url`: none for this machine itself,
// else the first of the system's proxies that can tunnel a connection.
// nullopt when the system names only proxies that cannot.
std::optional<QNetworkProxy> proxy_for(const QUrl &url) {
    if (is_loopback_host(url.host())) return QNetworkProxy(QNetworkProxy::NoProxy);
    for (const QNetworkProxy &proxy : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
        if (proxy.type() == QNetworkProxy::DefaultProxy) continue;
        if (proxy.capabilities() & QNetworkProxy::TunnelingCapability) return proxy;
    }
    return std::nullopt;
}

QByteArray lowered(QByteArrayView text) { return text.toByteArray().toLower(); }

// Digits only, no sign, no more than fit: what a length field may hold.
std::optional<qint64> parse_length(QByteArrayView text, int base) {
    text = text.trimmed();
    if (text.isEmpty() || text.size() > (base == 16 ? 15 : 18)) return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

HttpOutcome::Failure failure_of(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return HttpOutcome::Failure::ConnectionRefused;
    case QAbstractSocket::HostNotFoundError: return HttpOutcome::Failure::HostNotFound;
    case QAbstractSocket::RemoteHostClosedError: return HttpOutcome::Failure::ClosedEarly;
    case QAbstractSocket::SocketTimeoutError: return HttpOutcome::Failure::Timeout;
    case QAbstractSocket::NetworkError: return HttpOutcome::Failure::NetworkDown;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return HttpOutcome::Failure::TlsFailed;
    default: return HttpOutcome::Failure::Other;
    }
}

}  // namespace

bool is_loopback_host(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// ---------------------------------------------------------------- the parser

HttpResponseParser::HttpResponseParser(qint64 max_body_bytes) : _max_body(max_body_bytes) {}

QByteArray HttpResponseParser::header(QByteArrayView name) const {
    const QByteArray wanted = lowered(name);
    for (qsizetype i = _headers.size() - 1; i >= 0; --i) {
        if (_headers[i].first == wanted) return _headers[i].second;
    }
    return {};
}

HttpResponseParser::Outcome HttpResponseParser::_fail(Outcome outcome, const QString &problem) {
    _outcome = outcome;
    _problem = problem;
    _state = State::Done;
    _body.clear();  // a failed answer has no body worth reading
    return _outcome;
}

// Gathers one line (its end a LF, a CR before it dropped) from `bytes` at
// `pos`; false while it has not come whole.
bool HttpResponseParser::_take_line(QByteArrayView bytes, qsizetype &pos, QByteArray &line) {
    const qsizetype end = bytes.indexOf('\n', pos);
    const qsizetype taken = (end < 0 ? bytes.size() : end + 1) - pos;
    _line += bytes.sliced(pos, taken);
    pos += taken;
    if (_state == State::StatusLine || _state == State::Headers || _state == State::Trailers) _head_bytes += taken;
    if (end < 0) return false;
    line = std::move(_line);
    _line.clear();
    line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    return true;
}

bool HttpResponseParser::_status_line(const QByteArray &line) {
    // HTTP/1.1 200 OK; the reason phrase may be empty, or missing with its space.
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
        return false;
    const auto code = parse_length(QByteArrayView(line).sliced(9, 3), 10);
    if (!code || *code < 100 || *code > 599) return false;
    _pending_status = int(*code);
    _pending_reason = line.mid(13);
    _headers.clear();
    return true;
}

bool HttpResponseParser::_header_line(const QByteArray &line) {
    if (line.startsWith(' ') || line.startsWith('\t')) {
        // An old-style continuation of the header before.
        if (_headers.isEmpty()) return false;
        _headers.last().second += ' ' + line.trimmed();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || line.left(colon).contains(' ') || line.left(colon).contains('\t')) return false;
    _headers.append({lowered(QByteArrayView(line).first(colon)), line.mid(colon + 1).trimmed()});
    return true;
}

// The head is in: decides how the body is delimited.
bool HttpResponseParser::_headers_ended() {
    _head_bytes = 0;
    if (_pending_status < 200 && _pending_status != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
        _state = State::StatusLine;
        return true;
    }
    _status = _pending_status;
    _reason = _pending_reason;
    if (_status < 200 || _status == 204 || _status == 304) {
        _state = State::Done;
        _outcome = Outcome::Complete;
        return true;
    }
    const QByteArray coding = header("transfer-encoding").toLower();
    if (!coding.isEmpty()) {
        // The length, if any, is void; only chunked says where the body ends,
        // any other coding runs until the close.
        _state = coding.split(',').last().trimmed() == "chunked" ? State::ChunkSize : State::UntilClose;
        return true;
    }
    std::optional<qint64> length;
    for (const auto &[name, value] : std::as_const(_headers)) {
        if (name != "content-length") continue;
        // A list of equal values is one length; anything else is a lie.
        for (const QByteArray &item : value.split(',')) {
            const auto one = parse_length(item, 10);
            if (!one || (length && *length != *one)) {
                _fail(Outcome::Malformed, QStringLiteral("a bad Content-Length"));
                return false;
            }
            length = one;
        }
    }
    if (!length) {
        _state = State::UntilClose;
        return true;
    }
    if (*length > _max_body) {
        _fail(Outcome::TooLarge);
        return false;
    }
    _body.reserve(qMin(*length, MAX_RESERVE_BYTES));
    _remaining = *length;
    _state = State::Body;
    if (_remaining == 0) {
        _state = State::Done;
        _outcome = Outcome::Complete;
    }
    return true;
}

bool HttpResponseParser::_chunk_size_line(const QByteArray &line) {
    // Extensions after a semicolon mean nothing to us.
    const qsizetype semicolon = line.indexOf(';');
    const auto size = parse_length(QByteArrayView(line).first(semicolon < 0 ? line.size() : semicolon), 16);
    if (!size) {
        _fail(Outcome::Malformed, QStringLiteral("a bad chunk size"));
        return false;
    }
    if (*size == 0) {
        _state = State::Trailers;
        return true;
    }
    if (*size > _max_body - _body.size()) {
        _fail(Outcome::TooLarge);
        return false;
    }
    _remaining = *size;
    _state = State::ChunkData;
    return true;
}

bool HttpResponseParser::_append_body(QByteArrayView bytes) {
    if (bytes.size() > _max_body - _body.size()) {
        _fail(Outcome::TooLarge);
        return false;
    }
    _body += bytes;
    return true;
}

HttpResponseParser::Outcome HttpResponseParser::feed(QByteArrayView bytes) {
    qsizetype pos = 0;
    while (pos < bytes.size() && _state != State::Done) {
        QByteArray line;
        switch (_state) {
        case State::StatusLine:
        case State::Headers:
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailers:
            if (!_take_line(bytes, pos, line)) break;
            if (_state == State::StatusLine) {
                if (!_status_line(line)) return _fail(Outcome::Malformed, QStringLiteral("no HTTP status line"));
                _state = State::Headers;
            } else if (_state == State::Headers) {
                if (line.isEmpty()) {
                    if (!_headers_ended()) return _outcome;
                } else if (!_header_line(line)) {
                    return _fail(Outcome::Malformed, QStringLiteral("a bad header line"));
                }
            } else if (_state == State::ChunkSize) {
                if (!_chunk_size_line(line)) return _outcome;
            } else if (_state == State::ChunkEnd) {
                if (!line.isEmpty()) return _fail(Outcome::Malformed, QStringLiteral("a chunk longer than its size"));
                _state = State::ChunkSize;
            } else if (line.isEmpty()) {  // the end of the trailers
                _state = State::Done;
                _outcome = Outcome::Complete;
            }
            break;
        case State::Body:
        case State::ChunkData: {
            const qsizetype n = qsizetype(qMin<qint64>(_remaining, bytes.size() - pos));
            if (!_append_body(bytes.sliced(pos, n))) return _outcome;
            pos += n;
            _remaining -= n;
            if (_remaining > 0) break;
            if (_state == State::ChunkData) {
                _state = State::ChunkEnd;
            } else {
                _state = State::Done;
                _outcome = Outcome::Complete;
            }
            break;
        }
        case State::UntilClose:
            if (!_append_body(bytes.sliced(pos))) return _outcome;
            pos = bytes.size();
            break;
        case State::Done:
            break;
        }
        if (_head_bytes > MAX_HEAD_BYTES || _line.size() > MAX_HEAD_BYTES)
            return _fail(Outcome::Malformed, QStringLiteral("a head or line too long"));
    }
    return _outcome;
}

HttpResponseParser::Outcome HttpResponseParser::close() {
    if (_state == State::UntilClose) {
        _state = State::Done;
        _outcome = Outcome::Complete;
    }
    return _outcome;
}

// ---------------------------------------------------------------- the exchange

HttpExchange::HttpExchange() = default;

HttpExchange::~HttpExchange() = default;

HttpOutcome HttpExchange::post(const HttpRequest &request, qint64 max_response_bytes) {
    _outcome = {};
    _finished = false;
    _sent = 0;
    _parser = std::make_unique<HttpResponseParser>(max_response_bytes);
    if (_aborted) {
        _outcome.failure = HttpOutcome::Failure::Cancelled;
        return _outcome;
    }

    const QUrl &url = request.url;
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const int default_port = https ? 443 : 80;
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port(default_port) != default_port) host += ':' + QByteArray::number(url.port());
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    _head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : request.headers) _head += name + ": " + value + "\r\n";
    // One request a connection: the connection's end is ours to choose.
    _head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\nConnection: close\r\n\r\n";
    _body = request.body;

    _socket = std::make_unique<QSslSocket>();
    QSslSocket *socket = _socket.get();
    const std::optional<QNetworkProxy> proxy = proxy_for(url);
    if (!proxy) {
        _outcome.failure = HttpOutcome::Failure::Other;
        _outcome.detail = QStringLiteral("No suitable proxy found");
        return _outcome;
    }
    socket->setProxy(*proxy);

    QEventLoop loop;
    _quit = [&loop] { loop.quit(); };
    QObject::connect(socket, &QAbstractSocket::connected, &loop, [this, socket, https] {
        limit_unsent_bytes(socket->socketDescriptor(), UNSENT_LIMIT_BYTES);
        if (!https) _send_more();
    });
    QObject::connect(socket, &QSslSocket::encrypted, &loop, [this] { _send_more(); });
    // Over TLS the second says the system took encrypted bytes, which makes
    // room for more when the first has nothing to say.
    QObject::connect(socket, &QAbstractSocket::bytesWritten, &loop, [this] { _send_more(); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, &loop, [this] { _send_more(); });
    QObject::connect(socket, &QIODevice::readyRead, &loop, [this] { _read(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, &loop, [this] {
        _read();
        if (_parser->close() == HttpResponseParser::Outcome::Complete) _finish(HttpOutcome::Failure::None);
        else _finish(HttpOutcome::Failure::ClosedEarly);
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &loop, [this, socket](QAbstractSocket::SocketError error) {
        // The answer may be whole before the error (a reset after it).
        _read();
        if (_finished) return;
        if (error == QAbstractSocket::RemoteHostClosedError &&
            _parser->close() == HttpResponseParser::Outcome::Complete) {
            _finish(HttpOutcome::Failure::None);
            return;
        }
        _finish(failure_of(error), socket->errorString());
    });
    // Peer errors are never ignored: the handshake then fails with them.

    if (https) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(tls);
        socket->connectToHostEncrypted(url.host(), quint16(url.port(default_port)));
    } else {
        socket->connectToHost(url.host(), quint16(url.port(default_port)));
    }
    if (!_finished) loop.exec();
    _quit = nullptr;

    // The answer is in, or the exchange failed: nothing more is wanted from
    // the connection.
    socket->disconnect();
    if (!_aborted) socket->abort();
    _socket.reset();
    _head.clear();
    _body.clear();
    return _outcome;
}

void HttpExchange::abort() {
    _aborted = true;
    if (_socket && !_finished) {
        // A zero linger time turns the close into a reset, and the system
        // drops what it still holds of the request rather than sending it.
        const qintptr descriptor = _socket->socketDescriptor();
        if (descriptor != -1) set_abortive_close(descriptor);
        _socket->disconnect();
        _socket->abort();
        _finish(HttpOutcome::Failure::Cancelled);
    }
}

void HttpExchange::_send_more() {
    if (_finished) return;
    const qsizetype total = _head.size() + _body.size();
    // Only a little waits in the socket's own buffer at any time.
    while (_sent < total && _socket->bytesToWrite() + _socket->encryptedBytesToWrite() < SEND_PIECE_BYTES) {
        qint64 written = 0;
        if (_sent < _head.size()) {
            written = _socket->write(_head.constData() + _sent, _head.size() - _sent);
        } else {
            const qsizetype at = _sent - _head.size();
            written = _socket->write(_body.constData() + at, qMin(SEND_PIECE_BYTES, _body.size() - at));
        }
        if (written <= 0) return;  // the error, if any, comes as a signal
        _sent += written;
    }
}

void HttpExchange::_read() {
    if (_finished || !_socket) return;
    const QByteArray bytes = _socket->readAll();
    if (bytes.isEmpty()) return;
    switch (_parser->feed(bytes)) {
    case HttpResponseParser::Outcome::Incomplete: break;
    case HttpResponseParser::Outcome::Complete: _finish(HttpOutcome::Failure::None); break;
    case HttpResponseParser::Outcome::Malformed: _finish(HttpOutcome::Failure::Malformed, _parser->problem()); break;
    case HttpResponseParser::Outcome::TooLarge: _finish(HttpOutcome::Failure::TooLarge); break;
    }
}

void HttpExchange::_finish(HttpOutcome::Failure failure, const QString &detail) {
    if (_finished) return;
    _finished = true;
    _outcome.failure = failure;
    _outcome.detail = detail;
    _outcome.answer_started = _parser->status_seen();
    _outcome.status = _parser->status();
    _outcome.reason_phrase = _parser->reason_phrase();
    if (failure == HttpOutcome::Failure::None) _outcome.body = _parser->body();
    if (_quit) _quit();
}
