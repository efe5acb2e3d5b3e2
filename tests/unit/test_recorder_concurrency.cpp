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
#include <mutex>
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
