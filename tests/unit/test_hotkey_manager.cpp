// The parts of HotkeyManager that need no global hook: shortcut validation, the
// rule for global shortcuts, the triple-space filter's timing (on an injected
// clock) and the dispatcher that carries calls to the GUI thread.

#include "app/core/hotkey_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <QtTest>

#include <stdexcept>
#include <thread>

class TestHotkeyManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void is_valid_shortcut_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<bool>("valid");
        QTest::newRow("Alt+X") << "Alt+X" << true;
        QTest::newRow("Ctrl+Alt+D") << "Ctrl+Alt+D" << true;
        QTest::newRow("Shift with a function key") << "Shift+F5" << true;
        QTest::newRow("Meta+Space") << "Meta+Space" << true;
        QTest::newRow("letter without modifier") << "X" << false;
        QTest::newRow("function key without modifier") << "F5" << false;
        QTest::newRow("modifier alone") << "Ctrl" << false;
        QTest::newRow("two modifiers alone") << "Ctrl+Alt" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("only the first step counts") << "Ctrl+K, X" << true;
        QTest::newRow("first step without modifier") << "X, Ctrl+K" << false;
        QTest::newRow("keypad flag does not spoil") << "Ctrl+Num+5" << true;
        QTest::newRow("keypad flag is no modifier") << "Num+5" << false;
    }

    void is_valid_shortcut() {
        QFETCH(QString, sequence);
        QFETCH(bool, valid);
        QCOMPARE(HotkeyManager().is_valid_shortcut(sequence), valid);
    }

    // What may be a global shortcut: only what typing in another application
    // never produces.
    void shortcut_refusal_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("refusal");  // empty: accepted
        const QString needs_modifier = QStringLiteral(
            "A shortcut needs Ctrl, Alt or Meta, or must be a function key F1\u2013F24 on its own.");
        const QString not_keys = QStringLiteral("It is not a key combination.");
        QTest::newRow("Alt+X") << "Alt+X" << "";
        QTest::newRow("Ctrl+Shift+D") << "Ctrl+Shift+D" << "";
        QTest::newRow("Meta+Space") << "Meta+Space" << "";
        QTest::newRow("Ctrl with a keypad key") << "Ctrl+Num+5" << "";
        QTest::newRow("Alt with Return") << "Alt+Return" << "";
        QTest::newRow("lower-case names") << "ctrl+alt+k" << "";
        QTest::newRow("F1 alone") << "F1" << "";
        QTest::newRow("F24 alone") << "F24" << "";
        QTest::newRow("F25 alone") << "F25" << needs_modifier;
        QTest::newRow("F25 with Ctrl") << "Ctrl+F25" << "";
        QTest::newRow("function key with Shift") << "Shift+F5" << needs_modifier;
        QTest::newRow("function key with Alt") << "Alt+F5" << "";
        QTest::newRow("a letter") << "X" << needs_modifier;
        QTest::newRow("Return") << "Return" << needs_modifier;
        QTest::newRow("Space") << "Space" << needs_modifier;
        QTest::newRow("Escape") << "Esc" << needs_modifier;
        QTest::newRow("a digit") << "5" << needs_modifier;
        QTest::newRow("a keypad key") << "Num+5" << needs_modifier;
        QTest::newRow("Shift with a letter") << "Shift+X" << needs_modifier;
        QTest::newRow("Shift with Return") << "Shift+Return" << needs_modifier;
        QTest::newRow("two steps") << "Ctrl+K, Ctrl+L" << "A shortcut is a single key combination.";
        QTest::newRow("modifier alone") << "Ctrl" << not_keys;
        QTest::newRow("modifiers alone") << "Ctrl+Alt" << not_keys;
        QTest::newRow("capture prompt") << "Press keys..." << not_keys;
        QTest::newRow("empty") << "" << not_keys;
        const QString too_long = QStringLiteral("It is too long to be a key combination.");
        QTest::newRow("101 characters") << QStringLiteral("Ctrl+") + QString(96, u'J') << too_long;
        QTest::newRow("200,000 characters") << QStringLiteral("Ctrl+") + QString(200000, u'J') << too_long;
    }

    void shortcut_refusal() {
        QFETCH(QString, sequence);
        QFETCH(QString, refusal);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::shortcut_refusal(sequence).value_or(QString()), refusal);
        if (sequence.size() > 100) QVERIFY(!same_shortcut(sequence, sequence));
        // A text from config.json is judged at once, however long it is.
        QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
    }

    // How a shortcut's text appears in a message or a diagnostic line.
    void shortcut_for_display_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a shortcut") << "Ctrl+Alt+Shift+Meta+Media Previous" << "Ctrl+Alt+Shift+Meta+Media Previous";
        QTest::newRow("far too long") << QStringLiteral("Ctrl+") + QString(200000, u'J')
                                      << QStringLiteral("Ctrl+") + QString(35, u'J') + QStringLiteral("...");
    }
    void shortcut_for_display() {
        QFETCH(QString, sequence);
        QFETCH(QString, shown);
        QCOMPARE(::shortcut_for_display(sequence), shown);
    }

    void space_filter_timing_data() {
        QTest::addColumn<QList<double>>("presses");  // seconds on the filter's clock
        QTest::addColumn<QList<int>>("fired_after");  // press numbers, counted from 1
        QTest::newRow("within 0.8 s fires on the third")
            << QList<double>{0.0, 0.5, 0.8} << QList<int>{3};
        QTest::newRow("0.81 s is too slow, a fourth press then fires")
            << QList<double>{0.0, 0.5, 0.81, 1.0} << QList<int>{4};
        QTest::newRow("count restarts after a firing")
            << QList<double>{0.0, 0.1, 0.2, 0.3, 0.4, 0.5} << QList<int>{3, 6};
        QTest::newRow("slow presses never fire") << QList<double>{0.0, 1.0, 2.0, 3.0} << QList<int>{};
        QTest::newRow("the window slides") << QList<double>{0.0, 0.9, 1.2, 1.7} << QList<int>{4};
        QTest::newRow("two presses are not enough") << QList<double>{0.0, 0.1} << QList<int>{};
    }

    void space_filter_timing() {
        QFETCH(QList<double>, presses);
        QFETCH(QList<int>, fired_after);
        double now = 0;
        int calls = 0;
        _SpaceFilter filter([&calls] { ++calls; }, nullptr, [&now] { return now; });
        QObject watched;
        QList<int> fired;
        for (int i = 0; i < presses.size(); ++i) {
            now = presses[i];
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            const int before = calls;
            QVERIFY(!filter.eventFilter(&watched, &press));  // never swallowed
            if (calls != before) fired << i + 1;
        }
        QCOMPARE(fired, fired_after);
    }

    void space_filter_counts_only_space_presses() {
        double now = 0;
        int calls = 0;
        _SpaceFilter filter([&calls] { ++calls; }, nullptr, [&now] { return now; });
        QObject watched;
        auto send = [&](QEvent::Type type, int key, bool autorepeat = false) {
            QKeyEvent event(type, key, Qt::NoModifier, QString(), autorepeat);
            now += 0.05;
            return filter.eventFilter(&watched, &event);
        };
        QVERIFY(!send(QEvent::KeyPress, Qt::Key_Space));
        QVERIFY(!send(QEvent::KeyRelease, Qt::Key_Space));
        QVERIFY(!send(QEvent::KeyPress, Qt::Key_A));
        QVERIFY(!send(QEvent::KeyPress, Qt::Key_Return));
        QVERIFY(!send(QEvent::KeyRelease, Qt::Key_Space));
        QCOMPARE(calls, 0);
        QVERIFY(!send(QEvent::KeyPress, Qt::Key_Space));
        QCOMPARE(calls, 0);
        // A held Space repeats, and repeats count.
        QVERIFY(!send(QEvent::KeyPress, Qt::Key_Space, true));
        QCOMPARE(calls, 1);
    }

    void space_filter_survives_a_failing_callback() {
        double now = 0;
        int calls = 0;
        _SpaceFilter filter(
            [&calls] {
                ++calls;
                throw std::runtime_error("toggle failed");
            },
            nullptr, [&now] { return now; });
        QObject watched;
        for (int i = 0; i < 6; ++i) {
            now += 0.1;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
            QVERIFY(!filter.eventFilter(&watched, &press));
        }
        QCOMPARE(calls, 2);
    }

    void dispatcher_runs_calls_on_its_own_thread() {
        _Dispatcher dispatcher;
        QList<int> order;
        bool all_on_gui_thread = true;
        auto call = [&](int n) {
            return HotkeyCall([&, n] {
                if (QThread::currentThread() != qApp->thread()) all_on_gui_thread = false;
                order << n;
                if (n == 1) throw std::runtime_error("first call fails");
                if (n == 2) throw 7;
            });
        };
        std::thread emitter([&] {
            for (int n = 1; n <= 3; ++n) emit dispatcher.invoke(call(n));
        });
        emitter.join();
        // Nothing ran on the emitting thread; everything arrives queued, in order,
        // and failures do not stop the calls after them.
        QVERIFY(order.isEmpty());
        QTRY_COMPARE(order, (QList<int>{1, 2, 3}));
        QVERIFY(all_on_gui_thread);

        // Emitted on the GUI thread itself, the call still waits for the loop.
        emit dispatcher.invoke(call(4));
        QCOMPARE(order.size(), 3);
        QTRY_COMPARE(order.size(), 4);
    }
};

int main(int argc, char **argv) {
    // No window is shown; the offscreen platform keeps the test independent of
    // any display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestHotkeyManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hotkey_manager.moc"
