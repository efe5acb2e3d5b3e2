// The keyboard hook's thread against the GUI thread: activations keep arriving
// (XTest key presses from another thread) while the GUI thread swaps callbacks,
// re-registers, and destroys managers. Meant to run under ThreadSanitizer.

#include "app/core/hotkey_manager.h"
#include "app/platform/keystroke_sender.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Presses a chord over and over on a thread of its own until stopped.
class KeyHammer {
public:
    explicit KeyHammer(QStringList chord, int limit = -1) {
        _thread = std::thread([this, chord = std::move(chord), limit] {
            auto sender = system_keystroke_sender();
            try {
                while (!_stop && (limit < 0 || _sent < limit)) {
                    sender->send_chord(chord);
                    ++_sent;
                }
            } catch (const std::exception &e) {
                _failure = e.what();
                _failed = true;
            }
            _done = true;
        });
    }
    ~KeyHammer() { stop(); }

    void stop() {
        _stop = true;
        wait();
    }
    // Until a limited hammer has sent all its chords.
    void wait() {
        if (_thread.joinable()) _thread.join();
    }
    bool done() const { return _done; }
    int sent() const { return _sent; }
    bool failed() const { return _failed; }
    // Read only after stop().
    std::string failure() const { return _failure; }

private:
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::atomic<bool> _failed{false};
    std::atomic<int> _sent{0};
    std::string _failure;
};

}  // namespace

// The managers have no parent window: no widget is needed to exercise the
// threads, and without one Qt starts no window-system or D-Bus machinery of its
// own, whose uninstrumented internals ThreadSanitizer would misreport.
class TestHotkeyManagerConcurrency : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QCOMPARE(HOTKEY_BACKEND(), std::optional<QString>(QStringLiteral("keyboard"))); }

    void callbacks_swapped_while_hook_fires() {
        HotkeyManager manager;
        // Callbacks run on the GUI thread only, so plain counters are enough; a
        // call on another thread would also show up as a race under TSan.
        int calls[2] = {0, 0};
        bool all_on_gui_thread = true;
        auto counter = [&](int which) {
            return [&, which] {
                if (QThread::currentThread() != QCoreApplication::instance()->thread()) all_on_gui_thread = false;
                ++calls[which];
            };
        };
        QVERIFY(manager.register_shortcut("Alt+X", counter(0)));

        int swaps = 0;
        {
            KeyHammer hammer({"alt", "x"}, 150);
            while (!hammer.done()) {
                QVERIFY(manager.register_shortcut("Alt+X", counter(++swaps % 2)));
                QCoreApplication::processEvents();
            }
            hammer.stop();
            QVERIFY2(!hammer.failed(), hammer.failure().c_str());
            QCOMPARE(hammer.sent(), 150);
        }
        QTRY_VERIFY(calls[0] + calls[1] > 0);
        QVERIFY(swaps > 0);
        QVERIFY(all_on_gui_thread);

        // After the storm the manager is in a sane state: the callback set last
        // is the one that runs, once per press.
        int last = 0;
        QVERIFY(manager.register_shortcut("Alt+X", [&last] { ++last; }));
        QTest::qWait(100);  // presses still in flight reach the new callback
        const int settled = last;
        {
            KeyHammer hammer({"alt", "x"}, 3);
            hammer.wait();
            QCOMPARE(hammer.sent(), 3);
        }
        QTRY_COMPARE(last, settled + 3);

        // After cleanup nothing fires, though presses keep coming.
        manager.cleanup();
        const int before = calls[0] + calls[1] + last;
        {
            KeyHammer hammer({"alt", "x"}, 20);
            hammer.wait();
            QCOMPARE(hammer.sent(), 20);
        }
        QTest::qWait(200);
        QCOMPARE(calls[0] + calls[1] + last, before);
    }

    // The dictation shortcut's presses and releases come from the hook's
    // thread, which also notes whether its key is down, while the GUI thread
    // registers, unregisters and asks whether the key is down.
    void dictation_keys_while_registrations_change() {
        HotkeyManager manager;
        int presses = 0;
        int releases = 0;
        bool all_on_gui_thread = true;
        const auto on_gui_thread = [&] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) all_on_gui_thread = false;
        };
        const auto press = [&] {
            on_gui_thread();
            ++presses;
        };
        const auto release = [&] {
            on_gui_thread();
            ++releases;
        };
        const QString shortcut = QStringLiteral("Ctrl+Alt+G");
        QVERIFY(manager.register_dictation_shortcut(shortcut, press, release, true));

        int rounds = 0;
        int seen_down = 0;
        {
            KeyHammer hammer({"ctrl", "alt", "g"}, 200);
            while (!hammer.done()) {
                if (manager.is_dictation_key_down()) ++seen_down;
                if (rounds % 3 == 0) {
                    manager.unregister_dictation_shortcut();
                    QVERIFY(!manager.is_dictation_key_down());
                }
                QVERIFY(manager.register_dictation_shortcut(shortcut, press, release, true));
                QCoreApplication::processEvents();
                ++rounds;
            }
            hammer.stop();
            QVERIFY2(!hammer.failed(), hammer.failure().c_str());
            QCOMPARE(hammer.sent(), 200);
        }
        QTRY_VERIFY(presses > 0 && releases > 0);
        QVERIFY(rounds > 0);
        QVERIFY(all_on_gui_thread);
        qInfo("%d rounds, %d presses, %d releases, key seen down %d times", rounds, presses, releases, seen_down);

        // Settled: every key is up, and one more press and release is one of each.
        QTRY_VERIFY(!manager.is_dictation_key_down());
        QTest::qWait(100);  // presses still in flight
        const int pressed = presses;
        const int released = releases;
        {
            KeyHammer hammer({"ctrl", "alt", "g"}, 1);
            hammer.wait();
            QCOMPARE(hammer.sent(), 1);
        }
        QTRY_COMPARE(presses, pressed + 1);
        QTRY_COMPARE(releases, released + 1);
        QVERIFY(!manager.is_dictation_key_down());

        manager.cleanup();
        QVERIFY(!manager.is_dictation_key_down());
    }

    void hook_serves_several_threads() {
        auto hook = create_global_hotkey_hook();
        std::atomic<int> fired{0};
        std::atomic<int> failures{0};
        // Not Ctrl+Alt+F-keys: the X server keeps those for switching consoles.
        const QStringList keys = {"f5", "f6", "f7", "f8"};

        KeyHammer hammer({"ctrl", "shift", "f5"});
        std::vector<std::thread> workers;
        for (const QString &key : keys) {
            workers.emplace_back([&, key] {
                for (int i = 0; i < 25; ++i) {
                    try {
                        const HotkeyHandle handle = hook->add_hotkey("ctrl+shift+" + key, [&fired] { ++fired; });
                        hook->remove_hotkey(handle);
                    } catch (const HotkeyError &) {
                        ++failures;
                    }
                }
                // Each worker leaves one registration in force.
                hook->add_hotkey("ctrl+shift+" + key, [&fired] { ++fired; });
            });
        }
        for (auto &worker : workers) worker.join();
        QCOMPARE(failures.load(), 0);
        QTRY_VERIFY(fired > 0);
        hammer.stop();
        QVERIFY2(!hammer.failed(), hammer.failure().c_str());

        // Destroying the hook releases all of them: another client (a second
        // hook, with a connection of its own) can take every one.
        hook.reset();
        auto other = create_global_hotkey_hook();
        for (const QString &key : keys) other->add_hotkey("ctrl+shift+" + key, [] {});
    }

    void manager_destroyed_while_firing() {
        KeyHammer hammer({"alt", "x"});
        int calls = 0;
        for (int round = 0; round < 10; ++round) {
            HotkeyManager manager;
            QVERIFY(manager.register_shortcut("Alt+X", [&calls] { ++calls; }));
            QTest::qWait(20);
        }
        hammer.stop();
        QVERIFY2(!hammer.failed(), hammer.failure().c_str());
        QVERIFY(calls > 0);
    }
};

QTEST_GUILESS_MAIN(TestHotkeyManagerConcurrency)
#include "test_hotkey_manager_concurrency.moc"

// Read by ThreadSanitizer when the program is built with it. Qt is not built
// with it: the allocations and pthread calls that Qt's own code makes are seen,
// but the futex-based QMutex that orders them is not, so every event Qt posts
// from one thread and frees on another (and QtTest's watchdog thread at exit)
// would be reported as a race. Ignoring what Qt's libraries do leaves every
// access and lock of our own code checked.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Test.so\n";
}
