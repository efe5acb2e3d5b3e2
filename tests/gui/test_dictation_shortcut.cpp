// The dictation shortcut on a main window built on fakes (scripted audio, fake
// workers), pressed and held with real X key events through the X11 keyboard
// hook, under the session's window manager: what each press and release does
// in each state of the workflow, and the pill it shows while hidden.
#include "app/components/status_popup.h"
#include "app/core/hotkey_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/delivery.h"
#include "app/main.h"
#include "app/platform/keystroke_sender.h"
#include "support/captured_stdout.h"
#include "support/message_boxes.h"
#include "support/focused_editor.h"
#include "support/window_fixture.h"
#include "support/x11_tools.h"

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Far from anything else the session's tests grab.
const QString SHORTCUT = QStringLiteral("Ctrl+Alt+G");
const QString KEYS = QStringLiteral("ctrl+alt+g");

bool keys(const QString &action) {
    const QString error = run_xdotool({action, KEYS});
    if (!error.isEmpty()) qWarning("%s", qPrintable(error));
    return error.isEmpty();
}


}  // namespace

class TestDictationShortcut : public QObject {
    Q_OBJECT
    QTemporaryDir home;

    // The system's X11 keystrokes and the real clipboard in place of the fakes.
    static void use_real_keystrokes_and_clipboard(WindowFixture &f) {
        f.window->delivery->keystroke_sender = system_keystroke_sender();
        f.keystrokes = nullptr;  // gone with the sender it was
        f.window->delivery->clipboard_writer = [](const QString &text) {
            QGuiApplication::clipboard()->setText(text);
            return QGuiApplication::clipboard()->text() == text;
        };
    }

    // A window with the shortcut registered, `hold` as its mode.
    static bool arm(WindowFixture &f, bool hold) {
        f.window->settings->dictation_hold = hold;
        return f.window->_register_dictation_shortcut(SHORTCUT, true);
    }

    // A dictation's text arrives while the shortcut's key goes down for the
    // next one. The outcome waits in the event queue meanwhile, so the key is
    // surely down before the paste's 500 ms have begun.
    static bool key_down_over_an_outcome(WindowFixture &f, const QString &text) {
        if (!f.drive_to(QStringLiteral("Processing"))) return false;
        f.worker->release(QStringLiteral("success"), text);
        if (!f.window->worker->wait(5000) || !keys(QStringLiteral("keydown"))) return false;
        QDeadlineTimer seen(5000);
        while (!f.window->hotkey_manager->is_dictation_key_down() && !seen.hasExpired()) QThread::msleep(5);
        return f.window->hotkey_manager->is_dictation_key_down();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        QCOMPARE(HOTKEY_BACKEND(), std::optional<QString>(QStringLiteral("keyboard")));
    }

    void cleanup() {
        forget_modal_watchers();
        // A test that failed with the key down leaves it up for the next one.
        run_xdotool({QStringLiteral("keyup"), KEYS});
        run_xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+alt+j")});
    }

    // One press (key down and up at once) or a key held down, then let go, in
    // each state: "down" states are read while the key is still down.
    void press_and_release_data() {
        QTest::addColumn<bool>("hold");
        QTest::addColumn<QString>("before");  // a state of WindowFixture::drive_to
        QTest::addColumn<QString>("while_down");
        QTest::addColumn<QString>("after_up");
        QTest::addColumn<int>("workers");  // workers started by the end
        QTest::addColumn<QString>("held");  // the take Retry held: "kept" or "deleted"
        QTest::addColumn<QString>("refused");  // the line that tells a refused press, if any

        const QString transcribing = QStringLiteral("DEBUG: Dictation shortcut ignored while transcribing");
        QTest::newRow("press: Idle starts")
            << false << "Idle" << "Recording" << "Recording" << 0 << "" << "";
        QTest::newRow("press: Recording stops")
            << false << "Recording" << "Processing" << "Processing" << 1 << "" << "";
        QTest::newRow("press: Retry retries")
            << false << "Retry" << "Processing" << "Processing" << 2 << "kept" << "";
        QTest::newRow("press: no speech, records again")
            << false << "No speech" << "Recording" << "Recording" << 0 << "deleted" << "";
        QTest::newRow("press: Processing, nothing")
            << false << "Processing" << "Processing" << "Processing" << 1 << "" << transcribing;
        QTest::newRow("hold: down starts, up stops")
            << true << "Idle" << "Recording" << "Processing" << 1 << "" << "";
        QTest::newRow("hold: a click's recording stops at once")
            << true << "Recording" << "Processing" << "Processing" << 1 << "" << "";
        QTest::newRow("hold: Retry retries, up does nothing")
            << true << "Retry" << "Processing" << "Processing" << 2 << "kept" << "";
        QTest::newRow("hold: no speech, down records again, up stops")
            << true << "No speech" << "Recording" << "Processing" << 1 << "deleted" << "";
        QTest::newRow("hold: Processing, nothing")
            << true << "Processing" << "Processing" << "Processing" << 1 << "" << transcribing;
    }

    void press_and_release() {
        QFETCH(bool, hold);
        QFETCH(QString, before);
        QFETCH(QString, while_down);
        QFETCH(QString, after_up);
        QFETCH(int, workers);
        QFETCH(QString, held);
        QFETCH(QString, refused);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, hold));
        QVERIFY(f.drive_to(before));
        // The take Retry holds, kept or deleted by the press.
        const QString held_file = w.current_filename;
        if (!held.isEmpty()) QVERIFY(QFileInfo::exists(held_file));
        MessageBoxRecorder boxes;
        // Something to stop, should the press stop the recording.
        if (w.is_recording) f.speak();

        CapturedStdout out;
        const bool down = keys(QStringLiteral("keydown"));
        // The press has arrived once the state is the one expected and, for a
        // press refused, the refusal is told.
        QTest::qWaitFor([&] { return state_name(w) == while_down && out.peek().contains(refused); }, 5000);
        const QStringList lines = out.finish();
        QVERIFY(down);
        QCOMPARE(state_name(w), while_down);
        if (!refused.isEmpty()) QVERIFY2(lines.contains(refused), qPrintable(lines.join(u'\n')));
        // Read before a new take could be written under the same name.
        if (!held.isEmpty()) QCOMPARE(QFileInfo::exists(held_file), held == QLatin1String("kept"));
        // Held past the X server's auto-repeat delay: still one press.
        QTest::qWait(800);
        QCOMPARE(state_name(w), while_down);
        if (w.is_recording) f.speak();
        QVERIFY(keys(QStringLiteral("keyup")));
        QTRY_COMPARE(state_name(w), after_up);
        QTest::qWait(300);
        QCOMPARE(state_name(w), after_up);
        QTRY_COMPARE(f.worker->started.load(), workers);
        // No cancel question, and no other box, came up.
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QVERIFY(!QApplication::activeModalWidget());
    }

    // In hold mode a press may first wait for a store that could not be read
    // at start-up. A key let go while it waits stops the take as soon as it has
    // begun: nobody is holding the key that would stop it. A press that comes
    // while the first still waits is dropped, as a click then is.
    void hold_released_while_the_store_is_asked_data() {
        QTest::addColumn<QString>("meanwhile");  // key moves while the store is asked: u(p), d(own)
        QTest::addColumn<QString>("afterwards");  // key moves once the press is handled
        QTest::newRow("let go") << "u" << "";
        QTest::newRow("let go, pressed and let go again") << "udu" << "";
        QTest::newRow("let go and pressed again") << "ud" << "u";
    }

    void hold_released_while_the_store_is_asked() {
        QFETCH(QString, meanwhile);
        QFETCH(QString, afterwards);
        auto store = std::make_shared<FakeCredentialStore>();
        store->entries.insert(QStringLiteral("Sonavel/api_key"), QStringLiteral("stored-key"));
        store->failure = QStringLiteral("the keyring is locked");
        WindowFixture f(store);
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, true));
        QVERIFY(w.settings->api_key.isEmpty());
        store->failure.clear();
        const auto move = [&w](const QString &moves) {
            for (const QChar m : moves) {
                if (m == u'd') w._on_dictation_shortcut_press();
                else w._on_dictation_shortcut_release();
            }
        };
        int reads = 0;
        store->while_reading = [&] {
            ++reads;
            move(meanwhile);
        };
        CapturedStdout out;
        w._on_dictation_shortcut_press();
        store->while_reading = {};
        move(afterwards);
        const QStringList lines = out.finish();
        QCOMPARE(reads, 1);
        QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
        QVERIFY2(lines.filter(QStringLiteral("DEBUG: Recording started")).size() == 1, qPrintable(lines.join(u'\n')));
        QVERIFY2(state_name(w) != QLatin1String("Recording"), qPrintable(state_name(w)));
        QVERIFY(!w.recorder->is_recording);
        // The next press starts a take of its own, held as usual.
        f.speak();
        w._on_dictation_shortcut_press();
        QCOMPARE(state_name(w), QStringLiteral("Recording"));
        w._on_dictation_shortcut_release();
        QVERIFY(!w.is_recording);
    }

    // While one of our dialogs is open the microphone cannot be clicked; the
    // shortcut does nothing either, though its press did arrive.
    void nothing_while_a_dialog_is_open() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, false));
        const QString refused = QStringLiteral("DEBUG: Dictation shortcut ignored while a dialog is open");
        QDialog dialog(&w);
        dialog.setWindowTitle(QStringLiteral("some question"));
        bool pressed = false;
        QStringList lines;
        QTimer::singleShot(0, &dialog, [&] {
            CapturedStdout out;
            pressed = keys(QStringLiteral("key"));
            QTest::qWaitFor([&] { return out.peek().contains(refused); }, 5000);
            lines = out.finish();
            dialog.reject();
        });
        dialog.exec();
        QVERIFY(pressed);
        QVERIFY2(lines.contains(refused), qPrintable(lines.join(u'\n')));
        QCOMPARE(state_name(w), QStringLiteral("Idle"));
    }

    // A press that comes while the outcome is being handled waits until the
    // window has settled in the next state, and then acts there: never on a
    // window half out of Processing.
    void press_queued_behind_the_outcome_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("workers");
        QTest::newRow("success, then a new recording") << "success" << "Recording" << 1;
        QTest::newRow("failure, then a retry") << "error" << "Processing" << 2;
    }

    void press_queued_behind_the_outcome() {
        QFETCH(QString, status);
        QFETCH(QString, after);
        QFETCH(int, workers);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(f.drive_to(QStringLiteral("Processing")));
        f.worker->release(status, QStringLiteral("some words"));
        // The worker has emitted its outcome: it waits in the event queue, and the
        // press is queued right behind it, as the hook's thread would post it.
        QVERIFY(w.worker->wait(5000));
        QMetaObject::invokeMethod(&w, [&w] { w._on_dictation_shortcut_press(); }, Qt::QueuedConnection);
        QTRY_COMPARE(state_name(w), after);
        QTest::qWait(300);
        QCOMPARE(state_name(w), after);
        QCOMPARE(w.recorder->is_recording, w.is_recording);
        QCOMPARE(visible_controls(w), controls_of_state(after));
        QTRY_COMPARE(f.worker->started.load(), workers);
    }

    // The shortcut pressed again, and held, before the last dictation's paste
    // has gone out: while its key is down the keyboard is grabbed for us
    // (X11), so the paste waits for the key to go up instead of going into
    // our own grab. The new recording goes ahead all the same.
    void paste_waits_while_the_key_is_held_data() {
        QTest::addColumn<bool>("hold");
        QTest::addColumn<QString>("after_up");
        QTest::newRow("press") << false << "Recording";
        QTest::newRow("hold") << true << "Processing";
    }

    void paste_waits_while_the_key_is_held() {
        QFETCH(bool, hold);
        QFETCH(QString, after_up);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, hold));
        w.settings->auto_enter_after_paste = true;
        QVERIFY(key_down_over_an_outcome(f, QStringLiteral("the last dictation")));

        QTRY_COMPARE(f.clipboard_writes, QStringList{QStringLiteral("the last dictation")});
        QTRY_COMPARE(state_name(w), QStringLiteral("Recording"));
        // Past the paste's 500 ms and the keystroke sender's 1 s wait for
        // modifiers: nothing has been sent while the key is held.
        QTest::qWait(2000);
        QVERIFY(f.keystrokes->events.isEmpty());
        QCOMPARE(state_name(w), QStringLiteral("Recording"));

        f.speak();
        const qint64 up_ms = f.keystrokes->clock.elapsed();
        QVERIFY(keys(QStringLiteral("keyup")));
        QTRY_COMPARE(f.keystrokes->events.size(), 2);
        QCOMPARE(f.keystrokes->events[0].keys, (QStringList{QStringLiteral("ctrl"), QStringLiteral("v")}));
        QCOMPARE(f.keystrokes->events[1].keys, QStringList{QStringLiteral("enter")});
        QVERIFY(f.keystrokes->events[0].at_ms >= up_ms);
        QVERIFY(!w.hotkey_manager->is_dictation_key_down());
        QTRY_COMPARE(state_name(w), after_up);
    }

    // The same with the real X11 keystrokes and clipboard: the paste that
    // waited for the key lands in the application the user writes in, not in
    // the keyboard grab the held key keeps for us.
    void paste_after_the_held_key_lands_in_the_editor() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, false));
        use_real_keystrokes_and_clipboard(f);
        FocusedEditor editor;
        QVERIFY(editor.activate());
        QVERIFY(key_down_over_an_outcome(f, QStringLiteral("the last dictation")));

        QTRY_COMPARE(state_name(w), QStringLiteral("Recording"));
        // Past the paste's 500 ms and the keystroke sender's 1 s wait.
        QTest::qWait(2000);
        QCOMPARE(editor.field.text(), QString());
        f.speak();
        QVERIFY(keys(QStringLiteral("keyup")));
        QTRY_COMPARE_WITH_TIMEOUT(editor.field.text(), QStringLiteral("the last dictation"), 5000);
        QVERIFY(editor.field.isActiveWindow());
    }

    // The show/hide shortcut pressed as a paste is due: the paste waits for
    // its key to go up, as the keyboard is grabbed for us while it is down,
    // and hiding or showing the pill meanwhile never drops it. Real keys,
    // the real X11 keystrokes and clipboard, and the user's own text field.
    void show_hide_over_the_paste_data() {
        QTest::addColumn<QStringList>("keys");  // xdotool actions on the show/hide keys, in order
        QTest::addColumn<bool>("visible_after");
        QTest::newRow("held as the paste is due") << QStringList{"keydown"} << false;
        QTest::newRow("hidden and shown again") << QStringList{"key", "key"} << true;
        QTest::newRow("hidden, then held") << QStringList{"key", "keydown"} << true;
    }
    void show_hide_over_the_paste() {
        QFETCH(QStringList, keys);
        QFETCH(bool, visible_after);
        const QString show_hide = QStringLiteral("ctrl+alt+j");
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(w.hotkey_manager->register_shortcut(QStringLiteral("Ctrl+Alt+J"), [&w] { w._toggle_window(); }, true));
        use_real_keystrokes_and_clipboard(f);
        FocusedEditor editor;
        QVERIFY(editor.activate());
        QVERIFY(f.drive_to(QStringLiteral("Processing")));
        // The keys go out while the outcome waits in the queue: all of them
        // are handled before the paste's 500 ms have begun.
        f.worker->release(QStringLiteral("success"), QStringLiteral("kept through the toggle"));
        QVERIFY(w.worker->wait(5000));
        for (const QString &action : keys) QVERIFY(xdotool({action, show_hide}));
        const bool held = keys.last() == QLatin1String("keydown");
        if (held) {
            QDeadlineTimer seen(5000);
            while (!w.hotkey_manager->is_shortcut_key_down() && !seen.hasExpired()) QThread::msleep(5);
            QVERIFY(w.hotkey_manager->is_shortcut_key_down());
            QTRY_VERIFY(!w.is_processing);
            QTRY_COMPARE(w.isVisible(), visible_after);
            // Past the paste's 500 ms and the keystroke sender's 1 s wait:
            // nothing has gone into the grab the held key keeps for us.
            QTest::qWait(2000);
            QCOMPARE(editor.field.text(), QString());
            QVERIFY(xdotool({QStringLiteral("keyup"), show_hide}));
            QTRY_VERIFY(!w.hotkey_manager->is_shortcut_key_down());
        }
        QTRY_COMPARE_WITH_TIMEOUT(editor.field.text(), QStringLiteral("kept through the toggle"), 5000);
        QVERIFY(editor.field.isActiveWindow());
        QCOMPARE(w.isVisible(), visible_after);
    }

    // Hidden, the pill shows for the dictation without taking the focus from
    // the application the user is in, and hides once the text is delivered and
    // the bubble has gone.
    void hidden_pill_shows_for_the_dictation_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("success") << "success";
        QTest::newRow("no API key") << "no key";
        QTest::newRow("failure, then retry cancelled") << "failure";
        QTest::newRow("shown by the user meanwhile") << "toggled";
    }

    void hidden_pill_shows_for_the_dictation() {
        QFETCH(QString, ending);
        WindowFixture f(ending == QLatin1String("no key") ? QString() : QStringLiteral("test-key"));
        DictationWindow &w = *f.window;
        QVERIFY(arm(f, false));
        w._toggle_window();
        QVERIFY(!w.isVisible());
        FocusedEditor editor;
        QVERIFY(editor.activate());
        MessageBoxRecorder boxes;

        QVERIFY(keys(QStringLiteral("key")));
        if (ending == QLatin1String("no key")) {
            QTRY_COMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
            QTRY_VERIFY(!w.isVisible());
            return;
        }
        QTRY_COMPARE(state_name(w), QStringLiteral("Recording"));
        QVERIFY(w.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (ending == QLatin1String("toggled")) {
            // Hidden and shown again by the user: it is the user's now.
            w._toggle_window();
            w._toggle_window();
        }
        f.speak();
        QVERIFY(keys(QStringLiteral("key")));
        QTRY_COMPARE(state_name(w), QStringLiteral("Processing"));

        if (ending == QLatin1String("failure")) {
            f.worker->release(QStringLiteral("error"), QStringLiteral("HTTP 503: The model is overloaded."));
            QTRY_VERIFY(w.retry_mode);
            // The retry is still part of the dictation: the pill stays.
            QTest::qWait(600);
            QVERIFY(w.isVisible());
            w._cancel_retry_mode();
        } else {
            f.worker->release(QStringLiteral("success"), QStringLiteral("typed by voice"));
            QTRY_COMPARE(w.status_popup->text(), QStringLiteral("Copied to clipboard!"));
            QVERIFY(w.isVisible());
        }
        if (ending == QLatin1String("toggled")) {
            QTest::qWait(2500);
            QVERIFY(w.isVisible());
        } else {
            // Gone with the bubble, not before it.
            QTRY_VERIFY_WITH_TIMEOUT(!w.status_popup->isVisible(), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 2000);
        }
        // The focus never left the editor.
        QVERIFY(editor.field.isActiveWindow());
        QCOMPARE(boxes.boxes.size(), size_t(0));
    }

    void registration_rules_data() {
        QTest::addColumn<QString>("show_hide");
        QTest::addColumn<QString>("dictation");
        QTest::addColumn<QString>("warning");  // empty: registered
        QTest::newRow("distinct") << "Alt+X" << "Ctrl+Alt+G" << "";
        QTest::newRow("a function key alone") << "Alt+X" << "F10" << "";
        QTest::newRow("the show/hide keys") << "Alt+X" << "Alt+X"
                                            << "Could not register 'Alt+X'. It is already the shortcut that shows "
                                               "and hides the window.";
        QTest::newRow("the show/hide keys, written otherwise") << "Ctrl+Alt+G" << "alt+ctrl+g"
                                                               << "Could not register 'alt+ctrl+g'. It is already "
                                                                  "the shortcut that shows and hides the window.";
        QTest::newRow("a letter alone") << "Alt+X" << "D"
                                        << "Could not register 'D'. A shortcut needs Ctrl, Alt or Meta, or must be "
                                           "a function key F1\u2013F24 on its own.";
        QTest::newRow("no show/hide shortcut") << "" << "Alt+X" << "";
    }

    // At start-up, from config.json: a refused one is told in a box and
    // nothing is registered; the show/hide shortcut keeps its keys.
    void registration_rules() {
        QFETCH(QString, show_hide);
        QFETCH(QString, dictation);
        QFETCH(QString, warning);
        QFile config(QDir(home.path()).filePath(QStringLiteral(".sonavel/config.json")));
        QVERIFY(QDir().mkpath(QFileInfo(config).path()));
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(QStringLiteral(R"({"shortcut": "%1", "dictation_shortcut": "%2"})")
                         .arg(show_hide, dictation)
                         .toUtf8());
        config.close();
        MessageBoxRecorder boxes;
        WindowFixture f;
        DictationWindow &w = *f.window;
        QCOMPARE(w.settings->dictation_shortcut, dictation);
        QCOMPARE(w.hotkey_manager->is_dictation_registered(), warning.isEmpty());
        QCOMPARE(w.hotkey_manager->is_registered(), !show_hide.isEmpty());
        if (warning.isEmpty()) {
            QCOMPARE(boxes.boxes.size(), size_t(0));
        } else {
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
            QCOMPARE(boxes.boxes[0].text, warning);
        }
        QVERIFY(config.remove());
    }
};

QTEST_MAIN(TestDictationShortcut)
#include "test_dictation_shortcut.moc"
