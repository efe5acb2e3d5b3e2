// The Wayland clipboard's writers against a real compositor (headless sway,
// support/sway_session.h): several programs paste a large text at once, each
// served on a writer thread of its own, and are held back mid-way (their
// output goes into FIFOs the test does not read yet). Meanwhile the text is
// replaced, another program takes the clipboard over, or the clipboard and its
// connection go away. Each paste that had begun still gets the text whole.
// Meant to run under ThreadSanitizer as well.
#include "app/platform/wayland/core/data_control_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "support/forks_under_tsan.h"
#include "support/sway_session.h"

#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string numbered_text(size_t bytes, const std::string &tag) {
    std::string text;
    text.reserve(bytes + 32);
    for (int line = 0; text.size() < bytes; ++line) text += tag + " " + std::to_string(line) + " – ÄÖÜ\n";
    text.resize(bytes);
    return text;
}

// wl-paste writing into a FIFO that the test holds open and reads only when
// told: until then the paste stops once the FIFO is full, and so does the
// writer that serves it.
struct HeldPaste {
    QString fifo;
    int fd = -1;
    QProcess process;
    std::string got;

    HeldPaste(const QString &path, const SwaySession &sway) : fifo(path) {
        if (mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) return;
        fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        process.setProcessEnvironment(sway.session_environment());
        process.setStandardOutputFile(fifo);
        process.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
    }
    ~HeldPaste() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        if (fd >= 0) ::close(fd);
    }
    // Whether the paste has begun to arrive.
    bool arriving() const {
        pollfd waiting{fd, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
    }
    // Takes what is there; true once the paste has ended and all is read.
    bool drain() {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, size_t(n));
                continue;
            }
            // With the paste over, an empty read is the end; before, it only
            // means no writer has opened the FIFO yet.
            return n == 0 && process.state() == QProcess::NotRunning;
        }
    }
};

}  // namespace

class TestWaylandClipboardConcurrency : public QObject {
    Q_OBJECT
    QTemporaryDir work;
    SwaySession sway;
    int serial = 0;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(work.isValid());
        const QString error = sway.start(work.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase() { sway.stop(); }

    void pastes_in_progress_get_the_whole_text_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("the text is replaced") << "replaced";
        QTest::newRow("another program takes the clipboard") << "taken over";
        QTest::newRow("the clipboard and its connection go") << "gone";
    }
    void pastes_in_progress_get_the_whole_text() {
        QFETCH(QString, meanwhile);
        constexpr int PASTES = 4;
        const std::string text = numbered_text(3 << 20, "erste");
        auto connection = std::make_unique<WaylandConnection>(sway.wayland_display().toStdString());
        auto clipboard = std::make_unique<WaylandClipboard>(*connection);
        clipboard->set_text(text);
        auto notifier = std::make_unique<QSocketNotifier>(connection->fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] { connection->dispatch_incoming(); });

        std::vector<std::unique_ptr<HeldPaste>> pastes;
        for (int i = 0; i < PASTES; ++i) {
            pastes.push_back(std::make_unique<HeldPaste>(work.filePath(QStringLiteral("paste%1").arg(++serial)), sway));
            QVERIFY(pastes.back()->fd >= 0);
        }
        // Every paste has been handed to a writer of ours, which now waits
        // for its reader.
        QVERIFY2(QTest::qWaitFor([&] {
                     return std::all_of(pastes.begin(), pastes.end(), [](const auto &p) { return p->arriving(); });
                 }, 30000),
                 "the pastes did not begin");

        if (meanwhile == QLatin1String("replaced")) {
            clipboard->set_text(numbered_text(1000, "zweite"));
        } else if (meanwhile == QLatin1String("taken over")) {
            QProcess copy;
            copy.setProcessEnvironment(sway.session_environment());
            copy.start(QStringLiteral("wl-copy"), {QStringLiteral("theirs")});
            QVERIFY(QTest::qWaitFor([&] { return copy.state() == QProcess::NotRunning; }, 15000));
            // Our source is cancelled and released, with its writers running.
            QVERIFY(QTest::qWaitFor([&] { return sway.wayland_clipboard() == QLatin1String("theirs"); }, 15000));
        } else {
            notifier.reset();
            clipboard.reset();
            connection.reset();
        }

        QVERIFY2(QTest::qWaitFor([&] {
                     bool all = true;
                     for (auto &paste : pastes) all = paste->drain() && all;
                     return all;
                 }, 60000),
                 "the pastes did not end");
        for (auto &paste : pastes) {
            QCOMPARE(paste->process.exitCode(), 0);
            QCOMPARE(paste->got.size(), text.size());
            QVERIFY(paste->got == text);
        }
        if (meanwhile == QLatin1String("replaced")) {
            // A paste that begins now gets the new text, served as the others were.
            QProcess paste;
            paste.setProcessEnvironment(sway.session_environment());
            paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
            QVERIFY(QTest::qWaitFor([&] { return paste.state() == QProcess::NotRunning; }, 15000));
            QCOMPARE(paste.readAllStandardOutput().toStdString(), numbered_text(1000, "zweite"));
        }
        notifier.reset();
        clipboard.reset();
        connection.reset();
    }
};

QTEST_GUILESS_MAIN(TestWaylandClipboardConcurrency)
#include "test_wayland_clipboard_concurrency.moc"
