// Workers that give up on their model call (a stop, which aborts it, or a
// time-out) and go away while the call still runs or winds up, and several workers calling one handle at once. Run under
// AddressSanitizer and ThreadSanitizer: a late answer must touch nothing that
// belonged to a worker that is gone.
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "fakes/fake_gemini_server.h"
#include "fakes/transcription_fixtures.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestTranscriberConcurrency : public QObject {
    Q_OBJECT

    FakeGeminiServer server;
    std::shared_ptr<GenerativeModel> model;
    QTemporaryDir dir;
    QString speech;

    // The call given up on is the first or, in JSON mode, the follow-up that
    // comes after a quick first answer.
    void abandoned_call_rows() {
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("calls");  // the abandoned call's number
        QTest::newRow("first call") << false << 1;
        QTest::newRow("JSON follow-up") << true << 2;
    }
    // `late` answers the abandoned call. In JSON mode any first text leads to
    // the follow-up, JSON or not.
    static QList<FakeAnswer> script_with_late(bool json, const FakeAnswer &late) {
        return json ? QList<FakeAnswer>{FakeAnswer::text("Quick."), late} : QList<FakeAnswer>{late};
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY(server.listen());
        model = model_for(server);
        speech = dir.filePath("speech.wav");
        write_file(speech, encode_wav(1, 8000, 2, ramp_samples(8000)));
    }
    void init() {
        server.set_script({});
        server.clear_requests();
    }
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 15000); }

    void stopped_worker_is_deleted_while_its_call_ends_data() { abandoned_call_rows(); }
    void stopped_worker_is_deleted_while_its_call_ends() {
        QFETCH(bool, json);
        QFETCH(int, calls);
        for (int round = 0; round < 3; ++round) {
            server.set_script(script_with_late(json, FakeAnswer::text("Too late.").after(400)));
            server.clear_requests();
            auto *worker = new TranscriberThread(speech, model, "Transcribe this audio.", false, json);
            int finished = 0;
            QObject receiver;
            connect(worker, &TranscriberThread::finished, &receiver, [&] { ++finished; });
            worker->start();
            QVERIFY(server.wait_for_requests(calls, 10000));
            worker->stop();
            QVERIFY(worker->wait(5000));
            // The stop has aborted the call; its thread may still be winding up.
            delete worker;
            QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 10000);
            QTest::qWait(20);  // anything the ending call might have queued
            QCOMPARE(finished, 0);
            QCOMPARE(server.request_count(), calls);
            QVERIFY(server.wait_for_cut_off_requests(1, 5000));
            QCOMPARE(server.requests().last().answered_ms, 0);
        }
    }

    void timed_out_worker_is_deleted_before_its_answer_arrives_data() { abandoned_call_rows(); }
    void timed_out_worker_is_deleted_before_its_answer_arrives() {
        QFETCH(bool, json);
        QFETCH(int, calls);
        // 901 polls of 1 ms stand for the 90 s; the answer comes well after.
        server.set_script(script_with_late(json, FakeAnswer::text("Too late.").after(2500)));
        auto *worker = new TranscriberThread(speech, model, "Transcribe this audio.", false, json);
        worker->set_poll_interval_ms(1);
        QStringList statuses;
        QObject receiver;
        connect(worker, &TranscriberThread::finished, &receiver,
                [&](const QString &status, const QString &) { statuses.append(status); });
        worker->start();
        QVERIFY(worker->wait(20000));
        delete worker;
        QTRY_COMPARE(statuses, QStringList{"error"});
        QCOMPARE(TranscriberThread::pending_calls(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(TranscriberThread::pending_calls(), 0, 10000);
        QTest::qWait(20);
        QCOMPARE(statuses, QStringList{"error"});
        QCOMPARE(server.request_count(), calls);
    }

    void stop_at_any_moment() {
        // Stops land before, during and after the call thread starts, racing
        // its "Contacting model" notice against the worker leaving.
        server.set_script({FakeAnswer::text("Quick.").after(30)});
        for (int round = 0; round < 12; ++round) {
            auto *worker = new TranscriberThread(speech, model, "Transcribe this audio.");
            int finished = 0;
            QObject receiver;
            connect(worker, &TranscriberThread::finished, &receiver, [&] { ++finished; });
            worker->start();
            QThread::usleep(static_cast<unsigned long>(round * 1500));
            worker->stop();
            QVERIFY(worker->wait(5000));
            QCoreApplication::processEvents();
            delete worker;
            QVERIFY(finished <= 1);
        }
    }

    void workers_share_one_handle() {
        constexpr int WORKERS = 4;
        // Every answer waits, so all calls are open at the same moment.
        server.set_script({FakeAnswer::text("Shared.").after(300)});
        QList<TranscriberThread *> workers;
        QStringList results;
        QObject receiver;
        for (int i = 0; i < WORKERS; ++i) {
            auto *worker = new TranscriberThread(speech, model, "Transcribe this audio.");
            connect(worker, &TranscriberThread::finished, &receiver,
                    [&](const QString &status, const QString &text) { results.append(status + ":" + text); });
            workers.append(worker);
        }
        for (TranscriberThread *w : workers) w->start();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), WORKERS, 15000);
        for (TranscriberThread *w : workers) {
            QVERIFY(w->wait(5000));
            delete w;
        }
        QCOMPARE(results, QStringList(WORKERS, "success:Shared."));
        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), WORKERS);
        qint64 first_answer = std::numeric_limits<qint64>::max();
        for (const RecordedRequest &r : requests) first_answer = qMin(first_answer, r.answered_ms);
        for (const RecordedRequest &r : requests) QVERIFY(r.arrived_ms <= first_answer);
    }
};

QTEST_GUILESS_MAIN(TestTranscriberConcurrency)
#include "test_transcriber_concurrency.moc"
