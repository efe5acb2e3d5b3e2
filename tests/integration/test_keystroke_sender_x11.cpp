// The XTest keystroke sender against a real X server: the keys must reach the
// window that holds the X input focus, in the right order, even while the user
// still holds a modifier.

#include "app/platform/keystroke_sender.h"
#include "support/thrown.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include "tests/integration/x11_test_support.h"

namespace {

// Records every key press ("+Key") and release ("-Key") that reaches it.
class KeyRecorder : public QWidget {
public:
    KeyRecorder() { setFocusPolicy(Qt::StrongFocus); }
    QStringList events;

protected:
    void keyPressEvent(QKeyEvent *event) override { record(u'+', event); }
    void keyReleaseEvent(QKeyEvent *event) override { record(u'-', event); }

private:
    void record(QChar kind, QKeyEvent *event) {
        if (event->isAutoRepeat()) return;
        events << kind + QKeySequence(event->key()).toString(QKeySequence::PortableText);
    }
};

// Lets go of a key that a test pressed with xdotool, whatever happens.
class KeyUpAtExit {
public:
    explicit KeyUpAtExit(const QString &key) : _key(key) {}
    ~KeyUpAtExit() { run_xdotool({"keyup", _key}); }

private:
    QString _key;
};

}  // namespace

class TestKeystrokeSenderX11 : public QObject {
    Q_OBJECT
private:
    QWidget _window;
    QLineEdit *_edit = nullptr;
    KeyRecorder *_recorder = nullptr;

    bool focus(QWidget *widget) {
        _window.activateWindow();
        if (!QTest::qWaitForWindowActive(&_window)) return false;
        widget->setFocus();
        if (!QTest::qWaitFor([widget] { return widget->hasFocus(); })) return false;
        // Key events of the previous case still on their way land now, not in
        // the record of the next one.
        QTest::qWait(50);
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        auto *layout = new QVBoxLayout(&_window);
        _edit = new QLineEdit;
        _recorder = new KeyRecorder;
        _recorder->setMinimumHeight(40);
        layout->addWidget(_edit);
        layout->addWidget(_recorder);
        _window.resize(300, 120);
        _window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&_window));
    }

    void paste_chord_fills_focused_line_edit() {
        QVERIFY(focus(_edit));
        _edit->clear();
        const QString text = QStringLiteral("Dictated text, caf\u00e9 \u2713 {\"instruction\": 1}");
        QGuiApplication::clipboard()->setText(text);

        system_keystroke_sender()->send_chord({"ctrl", "v"});
        QTRY_COMPARE(_edit->text(), text);
    }

    void keys_arrive_in_order_data() {
        QTest::addColumn<QStringList>("chord");  // one name: press_key
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("enter") << QStringList{"enter"} << QStringList{"+Return", "-Return"};
        QTest::newRow("return") << QStringList{"return"} << QStringList{"+Return", "-Return"};
        QTest::newRow("names ignore case") << QStringList{"Enter"} << QStringList{"+Return", "-Return"};
        QTest::newRow("ctrl+v") << QStringList{"ctrl", "v"} << QStringList{"+Control", "+V", "-V", "-Control"};
        QTest::newRow("command is Super here")
            << QStringList{"command", "v"} << QStringList{"+Meta", "+V", "-V", "-Meta"};
        QTest::newRow("three keys, released in reverse")
            << QStringList{"ctrl", "shift", "a"}
            << QStringList{"+Control", "+Shift", "+A", "-A", "-Shift", "-Control"};
        QTest::newRow("alt") << QStringList{"alt", "x"} << QStringList{"+Alt", "+X", "-X", "-Alt"};
    }

    void keys_arrive_in_order() {
        QFETCH(QStringList, chord);
        QFETCH(QStringList, expected);
        QVERIFY(focus(_recorder));
        _recorder->events.clear();
        auto sender = system_keystroke_sender();
        if (chord.size() == 1) sender->press_key(chord.front());
        else sender->send_chord(chord);
        QTRY_COMPARE(_recorder->events.size(), expected.size());
        QCOMPARE(_recorder->events, expected);
    }

    void held_alt_does_not_spoil_the_paste() {
        QVERIFY(focus(_edit));
        _edit->clear();
        const QString text = QStringLiteral("pasted while Alt was held");
        QGuiApplication::clipboard()->setText(text);

        KeyUpAtExit release_alt(QStringLiteral("alt"));
        QVERIFY2(run_xdotool({"keydown", "alt"}).isEmpty(), "xdotool keydown failed");
        // The sender blocks this thread while it waits, so the release has to
        // come from outside: another xdotool, 200 ms from now.
        QProcess later;
        later.start(QStringLiteral("xdotool"), {"sleep", "0.2", "keyup", "alt"});
        QVERIFY(later.waitForStarted());

        QElapsedTimer timer;
        timer.start();
        system_keystroke_sender()->send_chord({"ctrl", "v"});
        const qint64 waited = timer.elapsed();
        QVERIFY(later.waitForFinished(5000));
        QVERIFY2(waited >= 150, qPrintable(QStringLiteral("sent after %1 ms, with Alt still down").arg(waited)));
        QTRY_COMPARE(_edit->text(), text);
    }

    void failures_throw_before_any_key_data() {
        QTest::addColumn<QStringList>("chord");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown name") << QStringList{"nosuchkey"} << "unknown key name 'nosuchkey'";
        QTest::newRow("unknown name after a modifier")
            << QStringList{"ctrl", "nosuchkey"} << "unknown key name 'nosuchkey'";
        QTest::newRow("key missing from the keyboard") << QStringList{"\u0436"} << "has no key code";
        QTest::newRow("nothing to send") << QStringList{} << "no keys to send";
    }

    void failures_throw_before_any_key() {
        QFETCH(QStringList, chord);
        QFETCH(QString, message);
        QVERIFY(focus(_recorder));
        _recorder->events.clear();
        auto sender = system_keystroke_sender();
        const auto thrown = thrown_message<std::runtime_error>([&] {
            if (chord.size() == 1) sender->press_key(chord.front());
            else sender->send_chord(chord);
        });
        QVERIFY2(thrown, "no failure reported");
        QVERIFY2(thrown->contains(message), qPrintable(*thrown));
        // Nothing was pressed, so no modifier can be stuck down: the next key
        // arrives on its own.
        sender->press_key("v");
        QTRY_COMPARE(_recorder->events, (QStringList{"+V", "-V"}));
    }

    void without_x_display_the_call_fails() {
        EnvOverride no_server("DISPLAY", ":250");
        auto sender = system_keystroke_sender();
        QVERIFY(sender);
        const auto thrown = thrown_message<std::runtime_error>([&] { sender->press_key("enter"); });
        QVERIFY2(thrown, "keys were sent without an X server");
        QVERIFY2(thrown->contains("cannot open the X display ':250'"), qPrintable(*thrown));
    }
};

QTEST_MAIN(TestKeystrokeSenderX11)
#include "test_keystroke_sender_x11.moc"
