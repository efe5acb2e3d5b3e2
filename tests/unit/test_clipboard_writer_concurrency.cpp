// The Wayland clipboard's writers, without a compositor: each program that
// pastes is handed a pipe, and the text is written to it on a thread of its
// own while the event loop goes on. Here the readers are threads of the test
// at the other ends of pipes, many at once, at their own pace, some going
// away early, while the text that was served is replaced and destroyed. Each
// reader that stays gets the text whole. Meant to run under ThreadSanitizer
// as well.
#include "app/platform/wayland/core/data_control_core.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// A text of `bytes` bytes of UTF-8 whose every stretch is different, so a
// piece lost, doubled or moved shows.
std::string numbered_text(size_t bytes) {
    std::string text;
    text.reserve(bytes + 16);
    for (int line = 0; text.size() < bytes; ++line) text += "Zeile " + std::to_string(line) + " – grüß dich\n";
    text.resize(bytes);
    return text;
}

enum class Pace { Fast, Slow, Late };

// Reads its pipe to the end on a thread of its own: at once in large pieces,
// in small pieces with pauses, or only after a while. `quit_after` > 0 closes
// the pipe after that many bytes, as a program that stops pasting does.
struct Reader {
    int fd = -1;
    std::string got;
    bool ended = false;  // read to the end of the pipe
    std::thread thread;

    Reader(int read_end, Pace pace, size_t quit_after = 0) : fd(read_end) {
        thread = std::thread([this, pace, quit_after] {
            if (pace == Pace::Late) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<char> buffer(pace == Pace::Slow ? 777 : 65536);
            while (true) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ended = n == 0;
                    break;
                }
                got.append(buffer.data(), size_t(n));
                if (quit_after && got.size() >= quit_after) break;
                if (pace == Pace::Slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            close(fd);
        });
    }
    void join() { thread.join(); }
};

// A pipe whose write end is served `text`; the read end goes to a reader.
int serve_pipe(std::string text) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    serve_clipboard_text(ends[1], std::move(text));
    return ends[0];
}

}  // namespace

class TestClipboardWriterConcurrency : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // As the clipboard does when it is made: a reader that goes away only
        // ends its own writer.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Many readers at once, each with a writer of its own, at three paces;
    // the text served is gone from the caller as soon as it is handed over.
    void every_reader_gets_the_whole_text_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("readers");
        QTest::newRow("empty, 6 readers") << 0 << 6;
        QTest::newRow("a word, 12 readers") << 5 << 12;
        QTest::newRow("just over a pipe's buffer, 6 readers") << 65537 << 6;
        QTest::newRow("4 MiB, 9 readers") << (4 << 20) << 9;
    }
    void every_reader_gets_the_whole_text() {
        QFETCH(int, bytes);
        QFETCH(int, readers);
        const std::string text = numbered_text(size_t(bytes));
        std::vector<std::unique_ptr<Reader>> all;
        for (int i = 0; i < readers; ++i) {
            std::string served = text;  // the clipboard's copy, gone when the selection is replaced
            const int fd = serve_pipe(std::move(served));
            QVERIFY(fd >= 0);
            all.push_back(std::make_unique<Reader>(fd, Pace(i % 3)));
        }
        for (auto &reader : all) reader->join();
        for (auto &reader : all) {
            QVERIFY(reader->ended);
            QCOMPARE(reader->got.size(), text.size());
            QVERIFY(reader->got == text);
        }
    }

    // Some readers go away halfway, others stay, served at the same time; the
    // selection changes between them. The writers of those that went give
    // up without taking the program with them; the others get their own text whole.
    void readers_going_away_and_a_new_selection() {
        const std::string first = numbered_text(3 << 20);
        const std::string second = numbered_text((3 << 20) + 333).substr(333);
        std::mt19937 random(3);
        for (int round = 0; round < 5; ++round) {
            std::vector<std::unique_ptr<Reader>> staying;
            std::vector<std::unique_ptr<Reader>> leaving;
            std::vector<const std::string *> expected;
            for (int i = 0; i < 8; ++i) {
                const std::string &text = i < 4 ? first : second;
                const int fd = serve_pipe(text);
                QVERIFY(fd >= 0);
                if (i % 2) {
                    const size_t quit = std::uniform_int_distribution<size_t>(1, text.size() / 2)(random);
                    leaving.push_back(std::make_unique<Reader>(fd, Pace::Fast, quit));
                } else {
                    staying.push_back(std::make_unique<Reader>(fd, Pace(i / 2 % 3)));
                    expected.push_back(&text);
                }
            }
            for (auto &reader : leaving) reader->join();
            for (size_t i = 0; i < staying.size(); ++i) {
                staying[i]->join();
                QVERIFY(staying[i]->ended);
                QCOMPARE(staying[i]->got.size(), expected[i]->size());
                QVERIFY(staying[i]->got == *expected[i]);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestClipboardWriterConcurrency)
#include "test_clipboard_writer_concurrency.moc"
