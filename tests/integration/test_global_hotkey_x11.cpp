// The X11 keyboard hook itself, below the manager: its thread, shared grabs,
// re-entrant calls from its own callbacks, and the registrations it refuses.

#include "app/platform/global_hotkey.h"
#include "support/thrown.h"

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <thread>

#include "tests/integration/x11_test_support.h"

namespace {

// Lets go of every key a test may have left down, so a failed check never
// leaves Alt held for the tests that follow.
auto release_keys_at_end() {
    return qScopeGuard([] { run_xdotool({"keyup", "x", "c", "alt"}); });
}

// Counts the presses of Alt+X that an X client without detectable auto-repeat
// receives through a grab of its own while the key is held for `hold_ms`: the
// stream the hook has to turn into one press.
int presses_of_a_plain_grab(int hold_ms) {
    Display *display = open_x_display();
    if (!display) return -1;
    const Window root = DefaultRootWindow(display);
    const KeyCode x = XKeysymToKeycode(display, XStringToKeysym("x"));
    const unsigned modifier_variants[] = {Mod1Mask, Mod1Mask | Mod2Mask, Mod1Mask | LockMask,
                                          Mod1Mask | Mod2Mask | LockMask};
    for (unsigned mask : modifier_variants) XGrabKey(display, x, mask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    int presses = 0;
    if (xdotool({"keydown", "alt+x"})) {
        QTest::qWait(hold_ms);
        xdotool({"keyup", "x", "alt"});
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == 2 /* KeyPress */ && event.xkey.keycode == x) ++presses;
        }
    }
    XCloseDisplay(display);
    return presses;
}

// Auto-repeat switched on for the test's lifetime, as on a desktop.
struct AutoRepeatOn {
    AutoRepeatOn() {
        if ((_display = open_x_display())) {
            XKeyboardState state{};
            XGetKeyboardControl(_display, &state);
            _was_on = state.global_auto_repeat == AutoRepeatModeOn;
            XAutoRepeatOn(_display);
            XSync(_display, False);
        }
    }
    ~AutoRepeatOn() {
        if (!_display) return;
        if (!_was_on) XAutoRepeatOff(_display);
        XCloseDisplay(_display);
    }
    Display *_display = nullptr;
    bool _was_on = true;
};

}  // namespace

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

    // A press and a release of the combination reach on_press and on_release
    // once each, in that order, whichever key the user lets go of first.
    void press_then_release_data() {
        QTest::addColumn<QStringList>("keys_up");
        QTest::newRow("key first") << QStringList{"x", "alt"};
        QTest::newRow("modifier first") << QStringList{"alt", "x"};
    }
    void press_then_release() {
        QFETCH(QStringList, keys_up);
        const auto cleanup = release_keys_at_end();
        auto hook = create_global_hotkey_hook();
        std::atomic<int> presses{0}, releases{0};
        std::atomic<bool> release_before_press{false};
        hook->add_hotkey(
            "alt+x", [&] { ++presses; },
            [&] {
                if (presses == 0) release_before_press = true;
                ++releases;
            });
        QVERIFY2(run_xdotool({"keydown", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(presses.load(), 1);
        bool key_up = false;
        for (const QString &key : keys_up) {
            QTest::qWait(100);
            // Not before the combination's own key goes up.
            if (!key_up) QCOMPARE(releases.load(), 0);
            QVERIFY2(run_xdotool({"keyup", key}).isEmpty(), "xdotool failed");
            key_up = key_up || key == QLatin1String("x");
        }
        QTRY_COMPARE(releases.load(), 1);
        QTest::qWait(200);
        QCOMPARE(presses.load(), 1);
        QCOMPARE(releases.load(), 1);
        QVERIFY(!release_before_press);
    }

    // Held for a second while the server repeats it, the combination is one
    // press and one release, with or without a release callback.
    void held_key_is_one_press_data() {
        QTest::addColumn<bool>("with_release");
        QTest::newRow("with on_release") << true;
        QTest::newRow("without on_release") << false;
    }
    void held_key_is_one_press() {
        QFETCH(bool, with_release);
        const auto cleanup = release_keys_at_end();
        AutoRepeatOn repeat;
        // The server does repeat the held key: a plain grab sees a stream.
        const int plain = presses_of_a_plain_grab(1000);
        qInfo("a plain grab saw %d presses in one second of holding", plain);
        QVERIFY2(plain > 3, qPrintable(QString::number(plain)));

        auto hook = create_global_hotkey_hook();
        std::atomic<int> presses{0}, releases{0};
        std::function<void()> on_release;
        if (with_release) on_release = [&] { ++releases; };
        hook->add_hotkey("alt+x", [&] { ++presses; }, on_release);
        QVERIFY2(run_xdotool({"keydown", "alt+x"}).isEmpty(), "xdotool failed");
        QTest::qWait(1000);
        QVERIFY2(run_xdotool({"keyup", "x", "alt"}).isEmpty(), "xdotool failed");
        QTest::qWait(300);
        QCOMPARE(presses.load(), 1);
        QCOMPARE(releases.load(), with_release ? 1 : 0);

        // The release ended the hold: the next press counts again.
        QVERIFY2(run_xdotool({"key", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(presses.load(), 2);
        QTRY_COMPARE(releases.load(), with_release ? 2 : 0);
    }

    // Two combinations held across each other: each keeps its own state.
    void registrations_keep_their_states_apart() {
        const auto cleanup = release_keys_at_end();
        auto hook = create_global_hotkey_hook();
        std::atomic<int> x_down{0}, x_up{0}, c_down{0}, c_up{0};
        hook->add_hotkey("alt+x", [&] { ++x_down; }, [&] { ++x_up; });
        hook->add_hotkey("alt+c", [&] { ++c_down; }, [&] { ++c_up; });

        QVERIFY2(run_xdotool({"keydown", "alt+x"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(x_down.load(), 1);
        QVERIFY2(run_xdotool({"keydown", "c"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(c_down.load(), 1);
        QVERIFY2(run_xdotool({"keyup", "c"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(c_up.load(), 1);
        QTest::qWait(100);
        QCOMPARE(x_up.load(), 0);
        QVERIFY2(run_xdotool({"keyup", "x", "alt"}).isEmpty(), "xdotool failed");
        QTRY_COMPARE(x_up.load(), 1);
        QTest::qWait(100);
        QCOMPARE(x_down.load(), 1);
        QCOMPARE(c_down.load(), 1);
        QCOMPARE(c_up.load(), 1);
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
