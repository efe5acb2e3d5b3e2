// The capture thread against the GUI thread: chunks arrive at full speed from a
// thread of their own while listeners come and go, the view paints and the
// recording is stopped. Meant to run under ThreadSanitizer as well.
#include "app/components/audio_visualizer.h"
#include "app/core/audio_manager.h"
#include "tests/support/fake_audio_backend.h"

#include <QApplication>
#include <QImage>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace {

QByteArray numbered_chunk(int index) {
    QByteArray chunk(8, '\0');
    qToLittleEndian<qint32>(index, chunk.data());
    qToLittleEndian<qint16>(static_cast<qint16>(index % 2 ? 1200 : -1200), chunk.data() + 4);
    return chunk;
}

int index_of(const QByteArray &chunk) { return qFromLittleEndian<qint32>(chunk.constData()); }

struct Rig : RecorderRig {
    explicit Rig(int chunks) {
        state->feed = numbered_chunk;
        state->feed_limit = chunks;
        recorder->max_recording_frames = chunks + 1;  // no cap in the way
    }
};

// Complains when it is called while it should not be registered. Its own data is
// guarded by its own lock, as a listener's must be.
struct Sentinel : FrameListener {
    std::atomic<bool> allowed{false};
    std::atomic<int> violations{0};
    std::atomic<long> calls{0};
    void on_frame(const QByteArray &) override {
        if (!allowed) ++violations;
        ++calls;
    }
};

// Stays registered: must see every chunk, in order.
struct Counter : FrameListener {
    std::mutex lock;
    long calls = 0;
    int last = -1;
    bool in_order = true;
    void on_frame(const QByteArray &chunk) override {
        std::lock_guard<std::mutex> guard(lock);
        const int index = index_of(chunk);
        if (index != last + 1) in_order = false;
        last = index;
        ++calls;
    }
};

}  // namespace

class TestRecorderConcurrency : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listeners_come_and_go_while_chunks_stream_in() {
        Rig rig(150000);
        Sentinel sentinel;
        Counter counter;
        rig.recorder->add_frame_listener(&counter);
        rig.recorder->start_recording();
        QVERIFY(rig.recorder->is_recording);

        int toggles = 0;
        while (!rig.state->wait_feed_finished(0) || toggles < 50) {
            sentinel.allowed = true;
            rig.recorder->add_frame_listener(&sentinel);
            rig.recorder->add_frame_listener(&sentinel);
            std::this_thread::yield();
            rig.recorder->remove_frame_listener(&sentinel);
            // From here on the sentinel must never be called again.
            sentinel.allowed = false;
            ++toggles;
        }
        QVERIFY(rig.state->wait_feed_finished(60000));
        const auto path = rig.recorder->stop_recording();
        QVERIFY(path);

        QCOMPARE(sentinel.violations.load(), 0);
        QVERIFY(sentinel.calls > 0);
        std::lock_guard<std::mutex> guard(counter.lock);
        QCOMPARE(counter.calls, 150000L);
        QVERIFY(counter.in_order);
        QCOMPARE(rig.recorder->frames.size(), qsizetype(150000));
        for (qsizetype i = 0; i < rig.recorder->frames.size(); ++i) {
            if (index_of(rig.recorder->frames[i]) != i) QFAIL("chunks out of order");
        }
    }

    void nothing_arrives_after_stop_returns() {
        for (int round = 0; round < 10; ++round) {
            Rig rig(20000);  // far more than arrive before the stop
            Counter counter;
            rig.recorder->add_frame_listener(&counter);
            rig.recorder->start_recording();
            while (true) {
                {
                    std::lock_guard<std::mutex> guard(counter.lock);
                    if (counter.calls > 200) break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const auto path = rig.recorder->stop_recording();
            QVERIFY(path);
            long seen = 0;
            {
                std::lock_guard<std::mutex> guard(counter.lock);
                seen = counter.calls;
                QVERIFY(counter.in_order);
            }
            const qsizetype kept = rig.recorder->frames.size();
            QCOMPARE(long(kept), seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> guard(counter.lock);
            QCOMPARE(counter.calls, seen);
            QCOMPARE(rig.recorder->frames.size(), kept);
        }
    }

    // The cap is noticed on the capture thread and handed to the GUI thread
    // queued, as the window does, while the GUI thread stops the recording at
    // about the same moment: the stop comes as the chunks near the cap, a
    // little before it or just as it is reached, so either may come first. The
    // stop keeps its file, the notice comes at most once and finds the
    // recording already stopped.
    void cap_notice_races_a_stop() {
        constexpr int CAP = 200;
        constexpr int ROUNDS = 60;
        std::mt19937 random(11);
        std::uniform_int_distribution<long> stop_at(CAP - 40, CAP + 1);
        int capped = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            Rig rig(20000);
            Recorder *recorder = rig.recorder.get();
            // The first chunk waits for the recorder to count itself recording,
            // as a real stream's first buffer takes longer to fill than that.
            rig.state->feed = [recorder](int i) {
                while (i == 0 && !recorder->is_recording) std::this_thread::sleep_for(std::chrono::microseconds(50));
                return numbered_chunk(i);
            };
            recorder->max_recording_frames = CAP;
            Counter counter;
            recorder->add_frame_listener(&counter);
            QObject gui;
            std::atomic<int> notified{0};
            int handled = 0;
            int stopped_by_notice = 0;
            recorder->on_duration_cap = [&, recorder] {
                ++notified;
                QMetaObject::invokeMethod(
                    &gui,
                    [&, recorder] {
                        ++handled;
                        // As the window does: a stop click may have come first.
                        if (recorder->is_recording && recorder->cap_reached && recorder->stop_recording())
                            ++stopped_by_notice;
                    },
                    Qt::QueuedConnection);
            };
            recorder->start_recording();
            QVERIFY(recorder->is_recording);
            const long target = stop_at(random);
            while (!recorder->cap_reached) {
                std::lock_guard<std::mutex> guard(counter.lock);
                if (counter.calls >= target) break;
            }
            const auto path = recorder->stop_recording();
            QVERIFY(path);
            QTRY_COMPARE(handled, notified.load());
            QVERIFY(notified <= 1);
            QCOMPARE(stopped_by_notice, 0);
            QCOMPARE(recorder->cap_reached.load(), notified == 1);
            // The cap ends the stream after the buffer that passed it; a stop
            // that came first keeps what arrived until the stream stopped.
            if (notified == 1) QCOMPARE(recorder->frames.size(), qsizetype(CAP + 1));
            recorder->remove_frame_listener(&counter);
            capped += notified;
        }
        qInfo("the cap came before the stop in %d of %d rounds", capped, ROUNDS);
    }

    void waveform_view_starts_stops_and_paints_under_load() {
        Rig rig(60000);
        AudioVisualizer view;
        view.resize(45, 45);
        rig.recorder->start_recording();
        QImage image(45, 45, QImage::Format_ARGB32_Premultiplied);
        int rounds = 0;
        while (!rig.state->wait_feed_finished(0) || rounds < 20) {
            view.start(rig.recorder.get());
            image.fill(Qt::transparent);
            view.render(&image);
            view.stop();
            ++rounds;
        }
        QVERIFY(rig.state->wait_feed_finished(60000));
        // Stopped: the recorder holds no pointer to the view any more.
        QVERIFY(rig.recorder->_frame_listeners.empty());
        QVERIFY(view._buffer.empty());
        QVERIFY(rig.recorder->stop_recording());
    }
};

int main(int argc, char **argv) {
    // Painting needs no real display here; the offscreen platform keeps the
    // window system's own threads out of the picture.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestRecorderConcurrency test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_recorder_concurrency.moc"
