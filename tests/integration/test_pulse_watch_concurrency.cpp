// The watch on a microphone against the headless session's real sound server:
// the server's thread tells of a source that goes away while another thread
// makes and destroys watches. Each watch tells once, and never once its
// destructor has returned. Meant to run under ThreadSanitizer as well.
#include "app/platform/linux/core/pulse_sources_core.h"
#include "support/forks_under_tsan.h"
#include "support/virtmic.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

QByteArray pactl(const QStringList &args) {
    QProcess process;
    process.start(QStringLiteral("pactl"), args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("pactl %s: %s", qPrintable(args.join(' ')), process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput().trimmed();
}

// A source of its own in the server, removed as an unplugged device is.
class Source {
public:
    explicit Source(const QString &name) : name(name.toStdString()) {
        _module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                         QStringLiteral("source_name=") + name});
    }
    ~Source() { unplug(); }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    bool loaded() const { return !_module.isEmpty(); }
    void unplug() {
        if (_module.isEmpty()) return;
        pactl({QStringLiteral("unload-module"), QString::fromUtf8(std::exchange(_module, {}))});
    }
    const std::string name;

private:
    QByteArray _module;
};

// What one watch told, and whether it told after its destructor returned.
struct Told {
    std::atomic<int> times{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> after_destroyed{0};
    std::atomic<qint64> at_ms{-1};
    std::function<void()> callback(const QElapsedTimer &clock) {
        return [this, &clock] {
            if (destroyed) ++after_destroyed;
            if (++times == 1) at_ms = clock.elapsed();
        };
    }
};

}  // namespace

class TestPulseWatchConcurrency : public QObject {
    Q_OBJECT
    std::mt19937 random{5};
    int serial = 0;
    QString next_name() { return QStringLiteral("sonavel_watched_%1").arg(++serial); }

private Q_SLOTS:
    void initTestCase() {
        if (!virtmic_available()) QSKIP("needs the sound server of the headless test session (scripts/test.sh)");
    }

    // Several watches on one source, and one on a source that is not there:
    // each tells once, however the server's answers and events interleave.
    void each_watch_tells_once() {
        Source source(next_name());
        QVERIFY(source.loaded());
        QElapsedTimer clock;
        clock.start();
        constexpr int WATCHES = 6;
        std::vector<Told> told(WATCHES + 1);
        std::vector<std::unique_ptr<PulseSourceWatch>> watches;
        for (int i = 0; i < WATCHES; ++i) {
            watches.push_back(std::make_unique<PulseSourceWatch>(source.name, told[i].callback(clock)));
        }
        watches.push_back(std::make_unique<PulseSourceWatch>("sonavel_never_plugged", told[WATCHES].callback(clock)));
        QVERIFY(QTest::qWaitFor([&] { return told[WATCHES].times == 1; }, 10000));
        source.unplug();
        QVERIFY(QTest::qWaitFor(
            [&] { return std::all_of(told.begin(), told.end(), [](const Told &t) { return t.times >= 1; }); }, 10000));
        watches.clear();
        for (const Told &t : told) QCOMPARE(t.times.load(), 1);
    }

    // The source goes while another thread destroys the watch, at any moment
    // from before the watch has connected to after it has told. The first
    // round measures how long the telling takes, so that the destruction
    // falls before, during and after it.
    void destroyed_while_the_source_goes() {
        constexpr int ROUNDS = 40;
        qint64 telling_ms = -1;
        int told_before = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            Source source(next_name());
            QVERIFY(source.loaded());
            QElapsedTimer clock;
            clock.start();
            Told told;
            auto watch = std::make_unique<PulseSourceWatch>(source.name, told.callback(clock));
            std::thread destroyer;
            if (round > 0) {
                const int spread_us = int(std::max<qint64>(telling_ms, 1) * 1500);
                const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, spread_us)(random));
                destroyer = std::thread([&, delay] {
                    std::this_thread::sleep_for(delay);
                    watch.reset();
                    told.destroyed = true;
                });
            }
            source.unplug();
            if (round == 0) {
                QVERIFY(QTest::qWaitFor([&] { return told.times == 1; }, 10000));
                telling_ms = told.at_ms;
                qInfo("the watch told %lld ms after it was made, the source unloaded meanwhile", telling_ms);
                watch.reset();
                told.destroyed = true;
            } else {
                destroyer.join();
            }
            QVERIFY(told.times <= 1);
            QCOMPARE(told.after_destroyed.load(), 0);
            told_before += told.times;
        }
        qInfo("the watch told before its destruction in %d of %d rounds", told_before, ROUNDS);
    }

    // Made and destroyed at once, many times, while it is still connecting,
    // on a source that stays and on one that is not there.
    void destroyed_while_connecting_data() {
        QTest::addColumn<bool>("plugged");
        QTest::newRow("source there") << true;
        QTest::newRow("source missing") << false;
    }
    void destroyed_while_connecting() {
        QFETCH(bool, plugged);
        std::optional<Source> source;
        if (plugged) {
            source.emplace(next_name());
            QVERIFY(source->loaded());
        }
        const std::string name = plugged ? source->name : "sonavel_never_plugged";
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 60; ++round) {
            Told told;
            {
                PulseSourceWatch watch(name, told.callback(clock));
                if (round % 3 == 1) std::this_thread::yield();
                if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            told.destroyed = true;
            QCOMPARE(told.after_destroyed.load(), 0);
            // A source that stays is no loss; a missing one is told at most once.
            if (plugged) QCOMPARE(told.times.load(), 0);
            QVERIFY(told.times <= 1);
        }
    }

    // A server can refuse a connection for a moment (seven watches connecting
    // together were refused now and then). Here the watch is pointed at a
    // socket that the server opens only after the watch's first attempts; it
    // keeps trying, and a watch destroyed between two attempts stays silent.
    void connects_once_the_server_accepts_data() {
        QTest::addColumn<int>("opened_after_ms");  // -1: never
        QTest::addColumn<int>("destroyed_after_ms");
        QTest::addColumn<bool>("tells");
        QTest::newRow("opened after 250 ms") << 250 << 5000 << true;
        QTest::newRow("destroyed while waiting to try again") << -1 << 150 << false;
        QTest::newRow("never opened") << -1 << 1500 << false;
    }
    void connects_once_the_server_accepts() {
        QFETCH(int, opened_after_ms);
        QFETCH(int, destroyed_after_ms);
        QFETCH(bool, tells);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString server = QString::fromLocal8Bit(qgetenv("PULSE_SERVER"));
        QVERIFY(!server.isEmpty());
        const QString late_socket = dir.filePath(QStringLiteral("native"));
        QElapsedTimer clock;
        clock.start();
        Told told;
        // libpulse reads the address again at each attempt; pactl is given the real one.
        qputenv("PULSE_SERVER", QByteArray("unix:") + late_socket.toLocal8Bit());
        const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", server.toLocal8Bit()); });
        auto watch = std::make_unique<PulseSourceWatch>("sonavel_never_plugged", told.callback(clock));
        QByteArray module;
        if (opened_after_ms >= 0) {
            QTest::qWait(opened_after_ms);
            QCOMPARE(told.times.load(), 0);
            module = pactl({QStringLiteral("--server=") + server, QStringLiteral("load-module"),
                            QStringLiteral("module-native-protocol-unix"), QStringLiteral("socket=") + late_socket});
            QVERIFY(!module.isEmpty());
        }
        const bool told_in_time = QTest::qWaitFor([&] { return told.times > 0; }, destroyed_after_ms);
        watch.reset();
        told.destroyed = true;
        if (!module.isEmpty()) {
            pactl({QStringLiteral("--server=") + server, QStringLiteral("unload-module"), QString::fromUtf8(module)});
        }
        QCOMPARE(told_in_time, tells);
        QCOMPARE(told.times.load(), tells ? 1 : 0);
        QCOMPARE(told.after_destroyed.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPulseWatchConcurrency)
#include "test_pulse_watch_concurrency.moc"
