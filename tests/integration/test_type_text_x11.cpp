// Typing a transcript as keystrokes through XTest into real X applications of
// other processes (the Qt text target and xterm), under the session's window
// manager: every character must land, in order, whatever the keymap holds,
// the keyboard mapping must come back as it was, and a window that goes away
// mid-way must stop the typing with a message.

#include "app/platform/keystroke_sender.h"
#include "support/active_window_watch.h"
#include "support/desktop_driver.h"
#include "support/environment.h"
#include "support/thrown.h"
#include "support/typed_transcript.h"
#include "support/x11_tools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <future>

#include <signal.h>

#include <X11/Xlib.h>

#include "app/platform/linux/core/x11_display.h"
#include "test_paths.h"

namespace {

// The whole keyboard mapping of the server, to see that typing leaves it as
// it found it.
std::vector<unsigned long> keyboard_mapping() {
    std::vector<unsigned long> mapping;
    Display *display = open_x_display();
    if (!display) return mapping;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    if (KeySym *map = XGetKeyboardMapping(display, KeyCode(min), max - min + 1, &per)) {
        mapping.assign(map, map + (max - min + 1) * per);
        XFree(map);
    }
    XCloseDisplay(display);
    return mapping;
}

QString read_text(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// An application of its own process that the keys are typed into, holding the
// keyboard because it was clicked as a person would; what it received is read
// from a file it writes.
class TypingTarget {
public:
    enum class Kind { QtEditor, Xterm };

    TypingTarget(Kind kind, const QString &dir, ActiveWindowWatch &focus) : _focus(focus) {
        static int count = 0;
        _title = QStringLiteral("Typing target %1").arg(++count);
        _file = QDir(dir).filePath(QStringLiteral("typed-%1.txt").arg(count));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (kind == Kind::QtEditor) {
            _process = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                                        QStringList{_title, _file}, env);
        } else {
            // The terminal hands each finished line to cat, which writes it out.
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            _process = std::make_unique<ProgramProcess>(
                QStringLiteral("xterm"),
                QStringList{"-u8", "-T", _title, "-geometry", "80x24+600+200", "-e", "sh", "-c",
                            "stty -echo; exec cat > \"$1\"", "sh", _file},
                env);
        }
    }

    // Starts it and clicks into it; what went wrong, or an empty text.
    QString start() {
        if (!_process->start()) return QStringLiteral("the target did not start");
        const auto window = find_window(QStringLiteral("^") + _title + QStringLiteral("$"), 15000);
        if (!window) return QStringLiteral("the target's window did not appear");
        _window = *window;
        return take_keyboard() ? QString() : QStringLiteral("the target did not take the keyboard");
    }

    bool take_keyboard() { return click_at(_window.geometry.center()) && _focus.wait_for(_window.id, 5000); }
    // The same when it lies under another window: the window manager raises it.
    bool activate() { return xdotool({"windowactivate", _window.id}) && _focus.wait_for(_window.id, 5000); }

    QString text() const { return read_text(_file); }
    qint64 pid() const { return _process->pid(); }

private:
    ActiveWindowWatch &_focus;
    QString _title;
    QString _file;
    std::unique_ptr<ProgramProcess> _process;
    XWindow _window;
};

// Runs the typing on a thread of its own, so the test can act while it goes
// on; the future holds the failure's message, if any.
std::future<std::optional<QString>> type_in_background(const QString &text, bool shift_return = false) {
    return std::async(std::launch::async, [text, shift_return] {
        auto sender = system_keystroke_sender();
        return thrown_message<std::runtime_error>([&] { sender->type_text(text, shift_return); });
    });
}

// Records key presses ("+Key") that reach it, with Shift shown as "Shift+".
class KeyRecorder : public QWidget {
public:
    KeyRecorder() { setFocusPolicy(Qt::StrongFocus); }
    QStringList events;

protected:
    void keyPressEvent(QKeyEvent *event) override {
        if (event->isAutoRepeat() || event->key() == Qt::Key_Shift) return;
        events << QKeySequence(event->key() | (event->modifiers() & Qt::ShiftModifier)).toString(QKeySequence::PortableText);
    }
};

}  // namespace

class TestTypeTextX11 : public QObject {
    Q_OBJECT
private:
    QTemporaryDir _dir;
    std::unique_ptr<ActiveWindowWatch> _focus;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _focus = std::make_unique<ActiveWindowWatch>();
        QVERIFY2(_focus->ok(), "no window manager publishes the active window; run inside scripts/headless-session.sh");
    }

    void text_lands_whole_data() {
        QTest::addColumn<TypingTarget::Kind>("kind");
        QTest::addColumn<QString>("text");
        const auto qt = TypingTarget::Kind::QtEditor;
        const auto xterm = TypingTarget::Kind::Xterm;
        QTest::newRow("shifted and plain keys") << qt << QStringLiteral("Hello, World! {a:1} ~_|<>?");
        QTest::newRow("accents, sharp s, euro") << qt << QStringLiteral("caf\u00e9 \u00c9t\u00e9 Stra\u00dfe 5\u20ac");
        QTest::newRow("emoji is one character") << qt << QStringLiteral("mic \U0001F3A4 ok \U0001F600\U0001F600");
        QTest::newRow("CJK") << qt << QStringLiteral("\u6771\u4eac \u4f60\u597d \ud55c\uad6d\uc5b4");
        QTest::newRow("tabs and line breaks") << qt << QStringLiteral("a\tb\nc\r\nd\re");
        QTest::newRow("the same character again and again")
            << qt << QStringLiteral("\u00df\u00df\u00df\u20ac\u00df\u20ac\u20ac");
        QTest::newRow("terminal: accents, emoji, CJK, tabs")
            << xterm << QStringLiteral("Gr\u00fc\u00dfe \u20ac \U0001F3A4 \u6771\u4eac\tend\n");
    }

    void text_lands_whole() {
        QFETCH(TypingTarget::Kind, kind);
        QFETCH(QString, text);
        const std::vector<unsigned long> mapping_before = keyboard_mapping();
        TypingTarget target(kind, _dir.path(), *_focus);
        const QString started = target.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));

        auto typing = type_in_background(text);
        const std::optional<QString> failure = typing.get();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        // The text target keeps line breaks as "\n"; the terminal hands cat
        // what the tty made of Return.
        QString expected = text;
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), expected, 10000);
        QVERIFY2(keyboard_mapping() == mapping_before, "the keyboard mapping was left changed");
    }

    // A transcript of two thousand characters, in both applications; the rate
    // is printed for the record.
    void long_transcript_lands_in_order_data() {
        QTest::addColumn<TypingTarget::Kind>("kind");
        QTest::newRow("Qt text field") << TypingTarget::Kind::QtEditor;
        QTest::newRow("xterm") << TypingTarget::Kind::Xterm;
    }

    void long_transcript_lands_in_order() {
        QFETCH(TypingTarget::Kind, kind);
        const QString text = typing_transcript(2000);
        TypingTarget target(kind, _dir.path(), *_focus);
        const QString started = target.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));

        QElapsedTimer timer;
        timer.start();
        auto typing = type_in_background(text);
        const std::optional<QString> failure = typing.get();
        const qint64 sent_ms = timer.elapsed();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        const QString got = wait_for_text([&] { return target.text(); }, text.size());
        const qint64 landed_ms = timer.elapsed();
        const QString difference = first_difference(got, text);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        const auto characters = characters_to_type(text).size();
        qInfo("%zu characters typed in %lld ms (%.0f characters per second), all in the window after %lld ms",
              characters, sent_ms, characters * 1000.0 / std::max<qint64>(sent_ms, 1), landed_ms);
    }

    // The keys themselves: Return or Shift+Return for a line break, Shift for
    // the characters on a key's second level.
    void keys_for_line_breaks_and_shift_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shift_return");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("Return") << QStringLiteral("a\nB") << false << QStringList{"A", "Return", "Shift+B"};
        QTest::newRow("Shift+Return when asked") << QStringLiteral("a\r\nb") << true
                                                 << QStringList{"A", "Shift+Return", "B"};
        QTest::newRow("control characters are not typed") << QStringLiteral("a\x1b\bb") << false << QStringList{"A", "B"};
    }

    void keys_for_line_breaks_and_shift() {
        QFETCH(QString, text);
        QFETCH(bool, shift_return);
        QFETCH(QStringList, keys);
        KeyRecorder recorder;
        recorder.resize(200, 80);
        recorder.show();
        recorder.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&recorder));
        recorder.setFocus();

        auto typing = type_in_background(text, shift_return);
        QVERIFY(QTest::qWaitFor([&] { return typing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
        const std::optional<QString> failure = typing.get();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QTRY_COMPARE(recorder.events, keys);
    }

    // The user may still hold Shift of the shortcut that ended the dictation:
    // the typing waits for it, or "abc" would arrive as "ABC".
    void held_shift_is_waited_for() {
        TypingTarget target(TypingTarget::Kind::QtEditor, _dir.path(), *_focus);
        const QString started = target.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY(xdotool({"keydown", "shift"}));
        QProcess later;
        later.start(QStringLiteral("xdotool"), {"sleep", "0.3", "keyup", "shift"});
        QVERIFY(later.waitForStarted());
        auto typing = type_in_background(QStringLiteral("abc"));
        const std::optional<QString> failure = typing.get();
        QVERIFY(later.waitForFinished(5000));
        xdotool({"keyup", "shift"});
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QTRY_COMPARE(target.text(), QStringLiteral("abc"));
    }

    // The window goes away or loses the keyboard while the text is typed: the
    // typing stops there with a message that says why and how far it came, the
    // rest lands nowhere, and the keyboard mapping is restored.
    void interrupted_typing_stops_with_a_message_data() {
        QTest::addColumn<bool>("close");
        QTest::addColumn<QString>("message");
        QTest::newRow("the application closes") << true << QStringLiteral("the window that had the keyboard closed");
        QTest::newRow("another window takes the keyboard")
            << false << QStringLiteral("the keyboard moved to another window");
    }

    void interrupted_typing_stops_with_a_message() {
        QFETCH(bool, close);
        QFETCH(QString, message);
        const std::vector<unsigned long> mapping_before = keyboard_mapping();
        TypingTarget other(TypingTarget::Kind::QtEditor, _dir.path(), *_focus);
        if (!close) QVERIFY(other.start().isEmpty());
        const qsizetype other_had = other.text().size();
        TypingTarget target(TypingTarget::Kind::QtEditor, _dir.path(), *_focus);
        const QString started = target.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));

        const QString text = typing_transcript(20000);
        auto typing = type_in_background(text);
        QTRY_VERIFY_WITH_TIMEOUT(target.text().size() >= 100, 10000);
        if (close) {
            ::kill(pid_t(target.pid()), SIGKILL);
        } else {
            QVERIFY(other.activate());
        }
        QVERIFY(QTest::qWaitFor([&] { return typing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        const std::optional<QString> failure = typing.get();
        QVERIFY2(failure, "the typing went on to the end");
        QVERIFY2(failure->contains(message), qPrintable(*failure));
        QVERIFY2(failure->contains(QStringLiteral("typing stopped after ")), qPrintable(*failure));
        // At most the character on its way when the click came.
        if (!close) QVERIFY2(other.text().size() - other_had <= 1,
                             qPrintable(QStringLiteral("'%1' went to the other window").arg(other.text())));
        QVERIFY2(keyboard_mapping() == mapping_before, "the keyboard mapping was left changed");
    }
};

QTEST_MAIN(TestTypeTextX11)
#include "test_type_text_x11.moc"
