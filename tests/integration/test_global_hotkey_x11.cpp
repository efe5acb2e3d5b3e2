// The X11 keyboard hook itself, below the manager: its thread, shared grabs,
// re-entrant calls from its own callbacks, and the registrations it refuses.

#include "app/platform/global_hotkey.h"
#include "support/thrown.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include "tests/integration/x11_test_support.h"

class TestGlobalHotkeyX11 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callback_runs_on_the_hook_thread() {
        auto hook = create_global_hotkey_hook();
        std::atomic<int> calls{0};
        std::atomic<bool> on_caller_thread{false};
        const auto caller = std::this_thread::get_id();
        hook->add_hotkey("alt+x", [&] {
            if (std::this_thread::get_id() == caller) on_caller_thread = true;
            ++calls;
        });
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(calls.load(), 1);
        QVERIFY(!on_caller_thread);
    }

    void same_combination_twice_shares_the_grab() {
        auto hook = create_global_hotkey_hook();
        std::atomic<int> first{0}, second{0};
        const HotkeyHandle a = hook->add_hotkey("alt+x", [&] { ++first; });
        const HotkeyHandle b = hook->add_hotkey("alt+x", [&] { ++second; });
        QVERIFY(a != b);
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_VERIFY(first == 1 && second == 1);

        // Removing one registration must not release the grab the other needs.
        hook->remove_hotkey(a);
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(second.load(), 2);
        QCOMPARE(first.load(), 1);
        QVERIFY(probe_grab("alt", "x").startsWith(QStringLiteral("busy")));

        hook->remove_hotkey(b);
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
    }

    void callback_may_change_registrations() {
        // Requests from the hook's own thread are handled in place; waiting for
        // the thread there would wait for ever.
        auto hook = create_global_hotkey_hook();
        std::atomic<int> calls{0};
        std::atomic<HotkeyHandle> handle{0};
        std::atomic<HotkeyHandle> added{0};
        GlobalHotkeyHook *raw = hook.get();
        handle = hook->add_hotkey("alt+x", [&] {
            ++calls;
            raw->remove_hotkey(handle);
            added = raw->add_hotkey("ctrl+alt+s", [&] { ++calls; });
        });
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(calls.load(), 1);
        QTRY_VERIFY(added != 0);
        QVERIFY2(run_xdotool({"key", "alt+x", "ctrl+alt+s"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(calls.load(), 2);
        QTest::qWait(100);
        QCOMPARE(calls.load(), 2);
    }

    void press_sent_before_removal_still_counts() {
        // While the hook is busy (a slow callback), Alt+X arrives through its
        // grab; then the registration is removed. The press happened while the
        // shortcut stood, so it must still be delivered, not dropped.
        auto hook = create_global_hotkey_hook();
        std::atomic<int> alt_x{0};
        std::atomic<bool> removed{false};
        const HotkeyHandle target = hook->add_hotkey("alt+x", [&] { ++alt_x; });
        GlobalHotkeyHook *raw = hook.get();
        hook->add_hotkey("ctrl+alt+s", [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            raw->remove_hotkey(target);
            removed = true;
        });
        QVERIFY2(run_xdotool({"key", "ctrl+alt+s", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_VERIFY(removed.load());
        QTRY_COMPARE(alt_x.load(), 1);
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
    }

    void refused_registrations_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("reason");
        QTest::newRow("multi-step") << "space, space, space" << "multi-step";
        QTest::newRow("multi-step with modifiers") << "ctrl+k, ctrl+d" << "multi-step";
        QTest::newRow("unreadable") << "alt+" << "cannot read the key sequence 'alt+'";
        QTest::newRow("unknown key") << "alt+nosuchkey" << "unknown key 'nosuchkey'";
        QTest::newRow("key not on the keyboard") << "alt+\u0436" << "not on the current keyboard layout";
    }

    void refused_registrations() {
        QFETCH(QString, sequence);
        QFETCH(QString, reason);
        auto hook = create_global_hotkey_hook();
        const auto thrown = thrown_message<HotkeyError>([&] { hook->add_hotkey(sequence, [] {}); });
        QVERIFY2(thrown, "the registration was accepted");
        QVERIFY2(thrown->contains(reason), qPrintable(*thrown));
    }

    void taken_combination_names_the_cause() {
        KeyGrabber other;
        QCOMPARE(other.start({"ctrl+shift", "F7"}), QStringLiteral("grabbed"));
        auto hook = create_global_hotkey_hook();
        const auto thrown = thrown_message<HotkeyError>([&] { hook->add_hotkey("ctrl+shift+f7", [] {}); });
        QVERIFY2(thrown, "the registration was accepted");
        QVERIFY2(thrown->contains("already taken by another application"), qPrintable(*thrown));
        // The hook stays usable after a refusal.
        std::atomic<int> calls{0};
        hook->add_hotkey("alt+x", [&] { ++calls; });
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(calls.load(), 1);
    }

    void removing_unknown_handle_is_quiet() {
        auto hook = create_global_hotkey_hook();
        hook->remove_hotkey(12345);
        const HotkeyHandle handle = hook->add_hotkey("alt+x", [] {});
        hook->remove_hotkey(handle);
        hook->remove_hotkey(handle);
        QCOMPARE(probe_grab("alt", "x"), QStringLiteral("grabbed"));
    }

    void without_x_display_no_hook() {
        EnvOverride no_server("DISPLAY", ":250");
        QVERIFY(!global_hotkey_hook_available());
        const auto thrown = thrown_message<HotkeyError>([] { create_global_hotkey_hook(); });
        QVERIFY2(thrown, "a hook was created without an X server");
        QVERIFY2(thrown->contains("cannot open the X display ':250'"), qPrintable(*thrown));
    }
};

QTEST_GUILESS_MAIN(TestGlobalHotkeyX11)
#include "test_global_hotkey_x11.moc"
