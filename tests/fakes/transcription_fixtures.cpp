#include "fakes/transcription_fixtures.h"

#include "app/core/model_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <QtEndian>
#include <QTimer>

#include <mutex>

QByteArray ramp_samples(qsizetype count, int start) {
    QByteArray out(count * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i) {
        qToLittleEndian<qint16>(qint16((start + i * 7) % 30000 - 15000), reinterpret_cast<uchar *>(out.data()) + 2 * i);
    }
    return out;
}

void write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture %s", qPrintable(path));
}

std::shared_ptr<GenerativeModel> model_for(const QString &base_url, const QString &api_key) {
    GeminiClient client;
    client.configure(api_key, base_url);
    return client.create_model(ModelManager::MODEL_NAME, ModelManager::default_generation_config(),
                               ModelManager::safety_settings());
}

std::shared_ptr<GenerativeModel> model_for(const FakeGeminiServer &server, const QString &api_key) {
    return model_for(server.base_url(), api_key);
}

quint16 refused_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) qFatal("cannot find a free loopback port");
    return probe.serverPort();  // closed again when the probe goes
}

QStringList WorkerOutcome::log_messages(const QString &level) const {
    QStringList out;
    for (const auto &line : logs) {
        if (line.first == level) out.append(line.second);
    }
    return out;
}

WorkerOutcome run_worker(TranscriberThread &worker, int limit_ms, int stop_after_ms) {
    WorkerOutcome outcome;
    struct Logs {
        std::mutex lock;
        QList<QPair<QString, QString>> lines;
    };
    auto logs = std::make_shared<Logs>();
    worker.set_log_observer([logs](const QString &level, const QString &message) {
        std::lock_guard<std::mutex> guard(logs->lock);
        logs->lines.append({level, message});
    });
    // Queued onto this thread, as they reach the window in the program.
    QObject receiver;
    QObject::connect(&worker, &TranscriberThread::progress, &receiver,
                     [&outcome](const QString &text) { outcome.progress.append(text); });
    QObject::connect(&worker, &TranscriberThread::finished, &receiver,
                     [&outcome](const QString &status, const QString &text) { outcome.finished.append({status, text}); });
    bool run_ended = false;
    QObject::connect(&worker, &QThread::finished, &receiver, [&run_ended] { run_ended = true; });

    if (stop_after_ms >= 0) QTimer::singleShot(stop_after_ms, &receiver, [&worker] { worker.stop(); });
    worker.start();
    QElapsedTimer clock;
    clock.start();
    while (!run_ended && clock.elapsed() < limit_ms) QTest::qWait(5);
    // QThread::finished comes after every signal the run emitted, but the
    // call thread's progress may be queued behind it.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    outcome.ended = run_ended;
    if (!run_ended) worker.stop();
    worker.wait(5000);
    {
        std::lock_guard<std::mutex> guard(logs->lock);
        outcome.logs = logs->lines;
    }
    return outcome;
}

void add_mode_rows() {
    QTest::addColumn<bool>("enhance");
    QTest::addColumn<bool>("json");
    QTest::newRow("plain") << false << false;
    QTest::newRow("enhance") << true << false;
    QTest::newRow("JSON") << false << true;
    QTest::newRow("enhance and JSON") << true << true;
}
