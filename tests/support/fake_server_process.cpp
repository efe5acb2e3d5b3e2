#include "support/fake_server_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include "test_paths.h"

FakeServerProcess::FakeServerProcess() { _process.setProcessChannelMode(QProcess::ForwardedErrorChannel); }

FakeServerProcess::~FakeServerProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool FakeServerProcess::start(const QString &work_dir) {
    const QString port_file = QDir(work_dir).filePath(QStringLiteral("fake-gemini.port"));
    QFile::remove(port_file);
    _process.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/fake_gemini_server"),
                   {QStringLiteral("--port-file"), port_file});
    if (!_process.waitForStarted(10000)) return false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QFile file(port_file);
        if (file.open(QIODevice::ReadOnly)) {
            _port = file.readAll().trimmed().toInt();
            if (_port > 0) return true;
        }
        QThread::msleep(50);
    }
    return false;
}

QString FakeServerProcess::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

QJsonDocument FakeServerProcess::_call(const QByteArray &method, const QString &path, const QByteArray &body) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base_url() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer = reply->isFinished() ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return QJsonDocument::fromJson(answer);
}

bool FakeServerProcess::set_script(const QJsonArray &answers) {
    return _call("PUT", QStringLiteral("/_fake/script"), QJsonDocument(answers).toJson()).object().contains(
        QStringLiteral("answers"));
}

QJsonArray FakeServerProcess::requests() { return _call("GET", QStringLiteral("/_fake/requests")).array(); }

bool FakeServerProcess::clear_requests() {
    return _call("DELETE", QStringLiteral("/_fake/requests")).object().contains(QStringLiteral("cleared"));
}

bool FakeServerProcess::set_read_rate(qint64 bits_per_second) {
    return _call("PUT", QStringLiteral("/_fake/read-rate"),
                 QJsonDocument(QJsonObject{{"bitsPerSecond", bits_per_second}}).toJson())
        .object()
        .contains(QStringLiteral("bitsPerSecond"));
}

bool FakeServerProcess::release_held() {
    return _call("POST", QStringLiteral("/_fake/release")).object().contains(QStringLiteral("released"));
}

bool FakeServerProcess::wait_for_requests(int count, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (requests().size() < count) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents();
        QThread::msleep(100);
    }
    return true;
}
