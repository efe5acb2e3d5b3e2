// HotkeyManager against a real X server: keys pressed with xdotool, another X
// client (x11_key_grabber) holding combinations, the warning boxes answered by
// a watcher.

#include "app/core/hotkey_manager.h"

#include <QThread>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include "tests/integration/x11_test_support.h"

namespace {

// Counts the calls of a callback and on which thread they ran.
struct CallLog {
    int calls = 0;
    bool all_on_gui_thread = true;

    std::function<void()> callback() {
        return [this] {
            ++calls;
            if (QThread::currentThread() != qApp->thread()) all_on_gui_thread = false;
        };
    }
};

// Turns a lock key on for the scope of a test and off again afterwards, even
// when the test fails half-way.
class LockKeyOn {
public:
    explicit LockKeyOn(const QString &keysym) : _keysym(keysym) { _error = run_xdotool({"key", keysym}); }
    ~LockKeyOn() {
        if (_error.isEmpty()) run_xdotool({"key", _keysym});
    }
    QString error() const { return _error; }

private:
    QString _keysym;
    QString _error;
};

}  // namespace

class TestHotkeyManagerX11 : public QObject {
    Q_OBJECT
private:
    QWidget *_window = nullptr;

private Q_SLOTS:
    void initTestCase() {
        _window = new QWidget;
        _window->resize(200, 100);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        QCOMPARE(HotkeyManager(_window).get_backend(), std::optional<QString>(QStringLiteral("keyboard")));
    }

    void cleanupTestCase() { delete _window; }

    void shortcut_runs_callback_on_gui_thread_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("pressed");  // as xdotool names it
        QTest::newRow("default Alt+X") << "Alt+X" << "alt+x";
        QTest::newRow("Ctrl+Shift+D") << "Ctrl+Shift+D" << "ctrl+shift+d";
        // (Ctrl+Alt+F-keys belong to the X server, which switches consoles with them.)
        QTest::newRow("function key") << "Ctrl+Shift+F5" << "ctrl+shift+F5";
        QTest::newRow("Meta is Super") << "Meta+Space" << "super+space";
        QTest::newRow("Qt name of a named key") << "Alt+PgUp" << "alt+Prior";
        QTest::newRow("character on the shifted level") << "Ctrl+!" << "ctrl+exclam";
    }

    void shortcut_runs_callback_on_gui_thread() {
        QFETCH(QString, sequence);
        QFETCH(QString, pressed);
        HotkeyManager manager(_window);
        CallLog log;
        QVERIFY(manager.register_shortcut(sequence, log.callback()));
        QVERIFY(manager.is_registered());

        const QString error = run_xdotool({"key", pressed});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE(log.calls, 1);
        QVERIFY(log.all_on_gui_thread);
        manager.cleanup();
    }

    void second_registration_replaces_first() {
        HotkeyManager manager(_window);
        CallLog first, second;
        QVERIFY(manager.register_shortcut("Alt+X", first.callback()));
        QVERIFY(manager.register_shortcut("Ctrl+Shift+D", second.callback()));

        // Events of one client arrive in order: once the second key has been
        // handled, a call caused by the first would have come before it.
        const QString error = run_xdotool({"key", "alt+x", "ctrl+shift+d"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE(second.calls, 1);
        QTest::qWait(100);
        QCOMPARE(second.calls, 1);
        QCOMPARE(first.calls, 0);
        // And the first combination is really given back to the system.
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
        manager.cleanup();
    }

    void unregistered_shortcut_is_released_and_silent() {
        HotkeyManager manager(_window);
        HotkeyManager sentinel(_window);
        CallLog log, sentinel_log;
        QVERIFY(manager.register_shortcut("Alt+X", log.callback()));
        QVERIFY(sentinel.register_shortcut("Ctrl+Alt+S", sentinel_log.callback()));
        manager.unregister_shortcut();
        QVERIFY(!manager.is_registered());
        manager.unregister_shortcut();  // twice is harmless

        const QString error = run_xdotool({"key", "alt+x", "ctrl+alt+s"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_COMPARE(sentinel_log.calls, 1);
        QTest::qWait(100);
        QCOMPARE(log.calls, 0);
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));

        // The manager can register again afterwards.
        QVERIFY(manager.register_shortcut("Alt+X", log.callback()));
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(log.calls, 1);
        manager.cleanup();
        sentinel.cleanup();
    }

    void combination_taken_by_another_client_fails_data() {
        QTest::addColumn<bool>("suppress_warning");
        QTest::addColumn<bool>("with_parent");
        QTest::addColumn<bool>("box_expected");
        QTest::newRow("warning shown") << false << true << true;
        QTest::newRow("warning suppressed") << true << true << false;
        QTest::newRow("no parent, no box") << false << false << false;
    }

    void combination_taken_by_another_client_fails() {
        QFETCH(bool, suppress_warning);
        QFETCH(bool, with_parent);
        QFETCH(bool, box_expected);
        KeyGrabber other;
        QCOMPARE(other.start({"alt", "y"}), QStringLiteral("grabbed"));

        HotkeyManager manager(with_parent ? _window : nullptr);
        CallLog log;
        MessageBoxRecorder watcher;
        QVERIFY(!manager.register_shortcut("Alt+Y", log.callback(), suppress_warning));
        QVERIFY(!manager.is_registered());
        if (box_expected) {
            QCOMPARE(watcher.boxes.size(), size_t(1));
            QCOMPARE(watcher.boxes[0].title, QStringLiteral("Shortcut Error"));
            // Why, in words: the line of output says it too.
            QCOMPARE(watcher.boxes[0].text,
                     QStringLiteral("Could not register 'Alt+Y'. 'alt+y' is already taken by another application."));
            QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
        } else {
            QTest::qWait(50);
            QVERIFY(watcher.boxes.empty());
        }
    }

    void failed_grab_is_undone() {
        // The other client holds the combination only with Num Lock on, so some
        // of our grabs succeed before one fails; none may be left behind.
        {
            KeyGrabber other;
            QCOMPARE(other.start({"--only-num-lock", "alt", "y"}), QStringLiteral("grabbed"));
            HotkeyManager manager(_window);
            CallLog log;
            QVERIFY(!manager.register_shortcut("Alt+Y", log.callback(), true));
            other.release();
            QCOMPARE(probe_grab("alt", "y"), QStringLiteral("grabbed"));
        }
    }

    void failed_reregistration_leaves_nothing_registered() {
        KeyGrabber other;
        QCOMPARE(other.start({"alt", "y"}), QStringLiteral("grabbed"));
        HotkeyManager manager(_window);
        CallLog log;
        QVERIFY(manager.register_shortcut("Alt+X", log.callback()));
        QVERIFY(!manager.register_shortcut("Alt+Y", log.callback(), true));
        // The previous shortcut was released before the new one was tried.
        QVERIFY(!manager.is_registered());
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
        // Putting the previous one back works (what the settings dialog does).
        QVERIFY(manager.register_shortcut("Alt+X", log.callback()));
        QVERIFY(manager.is_registered());
        manager.cleanup();
    }

    void failing_callback_leaves_next_activation_working() {
        HotkeyManager manager(_window);
        int calls = 0;
        QVERIFY(manager.register_shortcut("Alt+X", [&calls] {
            ++calls;
            if (calls == 1) throw std::runtime_error("callback failure");
            if (calls == 2) throw 42;  // not even an exception class
        }));
        for (int expected = 1; expected <= 3; ++expected) {
            QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
            QTRY_COMPARE(calls, expected);
        }
        manager.cleanup();
    }

    void no_grab_left_behind_data() {
        QTest::addColumn<bool>("destroy_without_cleanup");
        QTest::newRow("cleanup") << false;
        QTest::newRow("destruction") << true;
    }

    void no_grab_left_behind() {
        QFETCH(bool, destroy_without_cleanup);
        auto manager = std::make_unique<HotkeyManager>(_window);
        CallLog log;
        QVERIFY(manager->register_shortcut("Alt+X", log.callback()));
        QVERIFY(probe_grab("alt", "x").startsWith(QStringLiteral("busy")));
        if (destroy_without_cleanup) {
            manager.reset();
        } else {
            manager->cleanup();
            QVERIFY(!manager->is_registered());
        }
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
    }

    void fires_with_lock_keys_on_data() {
        QTest::addColumn<QStringList>("lock_keys");
        QTest::addColumn<unsigned>("locked_mask");
        QTest::newRow("Num Lock") << QStringList{"Num_Lock"} << unsigned(Mod2Mask);
        QTest::newRow("Caps Lock") << QStringList{"Caps_Lock"} << unsigned(LockMask);
        QTest::newRow("both") << QStringList{"Num_Lock", "Caps_Lock"} << unsigned(Mod2Mask | LockMask);
    }

    void fires_with_lock_keys_on() {
        QFETCH(QStringList, lock_keys);
        QFETCH(unsigned, locked_mask);
        HotkeyManager manager(_window);
        CallLog log;
        QVERIFY(manager.register_shortcut("Alt+X", log.callback()));

        std::vector<std::unique_ptr<LockKeyOn>> locks;
        for (const QString &key : lock_keys) {
            locks.push_back(std::make_unique<LockKeyOn>(key));
            QVERIFY2(locks.back()->error().isEmpty(), qPrintable(locks.back()->error()));
        }
        QCOMPARE(locked_modifiers() & (Mod2Mask | LockMask), locked_mask);

        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(log.calls, 1);
        locks.clear();
        QCOMPARE(locked_modifiers() & (Mod2Mask | LockMask), 0u);
        manager.cleanup();
    }

    void triple_space_falls_back_to_window_filter() {
        // Watching Space globally would mean grabbing it from every application,
        // so the hook refuses and the window's own key events are used.
        HotkeyManager manager(_window);
        int toggles = 0;
        manager.start_triple_space_toggle([&toggles] { ++toggles; });
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 1);

        manager.stop_triple_space_toggle();
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 1);

        // Restarting does not stack a second filter.
        manager.start_triple_space_toggle([&toggles] { ++toggles; });
        manager.start_triple_space_toggle([&toggles] { ++toggles; });
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 2);
        manager.cleanup();
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 2);
    }
};

QTEST_MAIN(TestHotkeyManagerX11)
#include "test_hotkey_manager_x11.moc"
