// HotkeyManager in a session without an X display (as under Wayland without X):
// there is no backend, registrations fail with the backend warning, and the
// triple-space toggle falls back to the window's own key events.

#include "app/core/hotkey_manager.h"
#include "support/message_boxes.h"

#include <QWidget>
#include <QtTest>

class TestHotkeyManagerNoDisplay : public QObject {
    Q_OBJECT
private:
    QWidget *_window = nullptr;

private Q_SLOTS:
    void initTestCase() {
        _window = new QWidget;
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
    }

    void cleanupTestCase() { delete _window; }

    void no_backend() {
        QVERIFY(!global_hotkey_hook_available());
        HotkeyManager manager(_window);
        QVERIFY(!manager.get_backend().has_value());
        QVERIFY(!HOTKEY_BACKEND().has_value());
    }

    void registration_fails_data() {
        QTest::addColumn<bool>("suppress_warning");
        QTest::addColumn<bool>("with_parent");
        QTest::addColumn<bool>("box_expected");
        QTest::newRow("warning shown") << false << true << true;
        QTest::newRow("warning suppressed") << true << true << false;
        QTest::newRow("no parent, no box") << false << false << false;
    }

    void registration_fails() {
        QFETCH(bool, suppress_warning);
        QFETCH(bool, with_parent);
        QFETCH(bool, box_expected);
        HotkeyManager manager(with_parent ? _window : nullptr);
        MessageBoxRecorder watcher;
        int calls = 0;
        QVERIFY(!manager.register_shortcut("Alt+X", [&calls] { ++calls; }, suppress_warning));
        QVERIFY(!manager.is_registered());
        if (box_expected) {
            QCOMPARE(watcher.boxes.size(), size_t(1));
            QCOMPARE(watcher.boxes[0].title, QStringLiteral("Shortcut Error"));
            QCOMPARE(watcher.boxes[0].text, QStringLiteral("No global hotkey backend available on this system."));
            QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
        } else {
            QTest::qWait(50);
            QVERIFY(watcher.boxes.empty());
        }
        // Nothing to undo, and nothing breaks when asked to.
        manager.unregister_shortcut();
        manager.cleanup();
        QCOMPARE(calls, 0);
    }

    void triple_space_uses_the_window() {
        HotkeyManager manager(_window);
        int toggles = 0;
        manager.start_triple_space_toggle([&toggles] { ++toggles; });
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 1);
        manager.cleanup();
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 1);
    }

    void triple_space_without_window_never_fires() {
        HotkeyManager manager;
        int toggles = 0;
        manager.start_triple_space_toggle([&toggles] { ++toggles; });
        for (int i = 0; i < 3; ++i) QTest::keyClick(_window, Qt::Key_Space);
        QCOMPARE(toggles, 0);
        manager.stop_triple_space_toggle();
    }
};

int main(int argc, char **argv) {
    // The session of the test scripts has an X server; this test hides it.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestHotkeyManagerNoDisplay test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hotkey_manager_no_display.moc"
