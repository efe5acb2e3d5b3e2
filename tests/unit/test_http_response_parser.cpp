// The model call's own reading of an HTTP/1.1 answer: every stream is fed whole,
// split in two at every point, and byte by byte, and must read the same each
// way, since the network hands an answer over in pieces of any size.
#include "app/platform/http_exchange.h"

#include <QtTest>

namespace {

QString outcome_name(HttpResponseParser::Outcome outcome) {
    switch (outcome) {
    case HttpResponseParser::Outcome::Incomplete: return QStringLiteral("incomplete");
    case HttpResponseParser::Outcome::Complete: return QStringLiteral("complete");
    case HttpResponseParser::Outcome::Malformed: return QStringLiteral("malformed");
    case HttpResponseParser::Outcome::TooLarge: return QStringLiteral("too large");
    }
    return {};
}

// What a reading came to, in one line, so two readings compare in one go.
QString reading(const HttpResponseParser &p) {
    return QStringLiteral("%1 | %2 | %3 | %4 | %5 | %6")
        .arg(outcome_name(p.outcome()), p.problem())
        .arg(p.status())
        .arg(QString::fromLatin1(p.reason_phrase()), QString::fromLatin1(p.header("content-type")),
             QString::fromLatin1(p.body().toPercentEncoding()));
}

QString read_in_pieces(const QByteArray &stream, const QList<qsizetype> &cuts, bool closed, qint64 limit) {
    HttpResponseParser parser(limit);
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        parser.feed(QByteArrayView(stream).sliced(at, cut - at));
        at = cut;
    }
    parser.feed(QByteArrayView(stream).sliced(at));
    if (closed) parser.close();
    return reading(parser);
}

const QByteArray OK = "HTTP/1.1 200 OK\r\n";

}  // namespace

class TestHttpResponseParser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reads_alike_in_any_pieces_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("closed");  // the connection closed after the stream
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("expected");  // outcome | problem | status | reason | content type | body

        const qint64 big = 1 << 20;
        QTest::newRow("length-delimited")
            << OK + "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"a\":\"hello\"}" << false << big
            << "complete |  | 200 | OK | application/json | %7B%22a%22%3A%22hello%22%7D";
        QTest::newRow("header names in any case")
            << QByteArray("HTTP/1.1 200 OK\r\ncOnTeNt-TyPe: text/plain\r\nCONTENT-LENGTH: 2\r\n\r\nhi") << false << big
            << "complete |  | 200 | OK | text/plain | hi";
        QTest::newRow("chunked, with extensions and a trailer")
            << OK + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x=\"y;z\"\r\n world\r\n"
                    "A\r\n0123456789\r\n0;last\r\nX-Checksum: 1\r\n\r\n"
            << false << big << "complete |  | 200 | OK |  | hello%20world0123456789";
        QTest::newRow("chunked wins over a length")
            << OK + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n" << false
            << big << "complete |  | 200 | OK |  | abcd";
        QTest::newRow("a coding other than chunked runs to the close")
            << OK + "Transfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc" << true << big
            << "complete |  | 200 | OK |  | abc";
        QTest::newRow("no length: the body runs to the close") << OK + "\r\nabc" << true << big
                                                              << "complete |  | 200 | OK |  | abc";
        QTest::newRow("no length and still open") << OK + "\r\nabc" << false << big
                                                  << "incomplete |  | 200 | OK |  | abc";
        QTest::newRow("body shorter than announced, then closed")
            << OK + "Content-Length: 10\r\n\r\nabc" << true << big << "incomplete |  | 200 | OK |  | abc";
        QTest::newRow("body longer than announced: the rest is not the answer")
            << OK + "Content-Length: 3\r\n\r\nabcdef" << true << big << "complete |  | 200 | OK |  | abc";
        QTest::newRow("closed before a byte") << QByteArray() << true << big << "incomplete |  | 0 |  |  | ";
        QTest::newRow("closed inside the status line") << QByteArray("HTTP/1.1 20") << true << big
                                                       << "incomplete |  | 0 |  |  | ";
        QTest::newRow("closed inside the headers") << OK + "Content-Length: 3\r\n" << true << big
                                                   << "incomplete |  | 0 |  |  | ";
        QTest::newRow("closed inside a chunk")
            << OK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel" << true << big << "incomplete |  | 200 | OK |  | hel";
        QTest::newRow("closed before the last chunk")
            << OK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" << true << big
            << "incomplete |  | 200 | OK |  | hello";
        QTest::newRow("status without a reason phrase")
            << QByteArray("HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n") << false << big << "complete |  | 503 |  |  | ";
        QTest::newRow("reason phrase with spaces")
            << QByteArray("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 2\r\n\r\n{}") << false << big
            << "complete |  | 429 | Too Many Requests |  | %7B%7D";
        QTest::newRow("interim answers before the real one")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n") + OK +
                   "Content-Length: 2\r\n\r\nok"
            << false << big << "complete |  | 200 | OK |  | ok";
        QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << big
                                         << "complete |  | 204 | No Content |  | ";
        QTest::newRow("HTTP/1.0 with bare line feeds")
            << QByteArray("HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: 2\n\nhi") << false << big
            << "complete |  | 200 | OK | text/html | hi";
        QTest::newRow("a folded header line")
            << OK + "Content-Type: text/plain;\r\n  charset=utf-8\r\nContent-Length: 0\r\n\r\n" << false << big
            << "complete |  | 200 | OK | text/plain; charset=utf-8 | ";
        QTest::newRow("equal lengths repeated") << OK + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi"
                                                << false << big << "complete |  | 200 | OK |  | hi";

        QTest::newRow("lengths that disagree") << OK + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi" << false
                                               << big << "malformed | a bad Content-Length | 200 | OK |  | ";
        QTest::newRow("a length in a list that disagrees") << OK + "Content-Length: 2, 3\r\n\r\nhi" << false << big
                                                           << "malformed | a bad Content-Length | 200 | OK |  | ";
        QTest::newRow("a negative length") << OK + "Content-Length: -1\r\n\r\n" << false << big
                                           << "malformed | a bad Content-Length | 200 | OK |  | ";
        QTest::newRow("a length that is not a number") << OK + "Content-Length: 12abc\r\n\r\n" << false << big
                                                       << "malformed | a bad Content-Length | 200 | OK |  | ";
        QTest::newRow("a length too long to hold") << OK + "Content-Length: 99999999999999999999\r\n\r\n" << false
                                                   << big << "malformed | a bad Content-Length | 200 | OK |  | ";
        QTest::newRow("a chunk size that is not hex")
            << OK + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" << false << big
            << "malformed | a bad chunk size | 200 | OK |  | ";
        QTest::newRow("an empty chunk size") << OK + "Transfer-Encoding: chunked\r\n\r\n\r\n" << false << big
                                             << "malformed | a bad chunk size | 200 | OK |  | ";
        QTest::newRow("a chunk size too long to hold")
            << OK + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n" << false << big
            << "malformed | a bad chunk size | 200 | OK |  | ";
        QTest::newRow("a chunk longer than its size")
            << OK + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n" << false << big
            << "malformed | a chunk longer than its size | 200 | OK |  | ";
        QTest::newRow("not HTTP at all") << QByteArray("<html>Bad gateway</html>\r\n") << true << big
                                         << "malformed | no HTTP status line | 0 |  |  | ";
        QTest::newRow("a status of four digits") << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << false << big
                                                 << "malformed | no HTTP status line | 0 |  |  | ";
        QTest::newRow("a status out of range") << QByteArray("HTTP/1.1 099 Odd\r\n\r\n") << false << big
                                               << "malformed | no HTTP status line | 0 |  |  | ";
        QTest::newRow("a header line without a colon") << OK + "Content-Length 2\r\n\r\nhi" << false << big
                                                       << "malformed | a bad header line | 0 |  |  | ";
        QTest::newRow("a header name with a space") << OK + "Content Length: 2\r\n\r\nhi" << false << big
                                                    << "malformed | a bad header line | 0 |  |  | ";

        QTest::newRow("an announced length over the limit") << OK + "Content-Length: 11\r\n\r\n" << false << qint64(10)
                                                           << "too large |  | 200 | OK |  | ";
        QTest::newRow("a body to the close over the limit") << OK + "\r\n0123456789A" << false << qint64(10)
                                                            << "too large |  | 200 | OK |  | ";
        QTest::newRow("chunks over the limit")
            << OK + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n" << false << qint64(10)
            << "too large |  | 200 | OK |  | ";
        QTest::newRow("a body just at the limit") << OK + "\r\n0123456789" << true << qint64(10)
                                                  << "complete |  | 200 | OK |  | 0123456789";
    }
    void reads_alike_in_any_pieces() {
        QFETCH(QByteArray, stream);
        QFETCH(bool, closed);
        QFETCH(qint64, limit);
        QFETCH(QString, expected);
        QCOMPARE(read_in_pieces(stream, {}, closed, limit), expected);
        for (qsizetype cut = 0; cut <= stream.size(); ++cut)
            QCOMPARE(read_in_pieces(stream, {cut}, closed, limit), expected);
        QList<qsizetype> every_byte;
        for (qsizetype cut = 1; cut < stream.size(); ++cut) every_byte.append(cut);
        QCOMPARE(read_in_pieces(stream, every_byte, closed, limit), expected);
    }

    // A peer that sends a head without end, or a line without end, is cut off
    // instead of filling memory.
    void endless_heads_are_refused_data() {
        QTest::addColumn<QByteArray>("stream");
        const QByteArray endless(300 * 1024, 'a');
        QTest::newRow("a status line without end") << "HTTP/1.1 200 " + endless;
        QTest::newRow("one header without end") << OK + "X-Long: " + endless;
        QTest::newRow("many headers") << OK + QByteArray("X-Header: value\r\n").repeated(20000);
        QTest::newRow("a chunk size line without end") << OK + "Transfer-Encoding: chunked\r\n\r\n1;" + endless;
    }
    void endless_heads_are_refused() {
        QFETCH(QByteArray, stream);
        HttpResponseParser parser(1 << 20);
        for (qsizetype at = 0; at < stream.size(); at += 4096) parser.feed(QByteArrayView(stream).sliced(at, qMin<qsizetype>(4096, stream.size() - at)));
        QCOMPARE(outcome_name(parser.outcome()), QString("malformed"));
        QCOMPARE(parser.problem(), QString("a head or line too long"));
    }
};

QTEST_GUILESS_MAIN(TestHttpResponseParser)
#include "test_http_response_parser.moc"
