// The settings dialog in a session without a global hotkey backend (as under
// Wayland without X): the program runs on the offscreen platform with no X
// display, so the keyboard hook reports itself unavailable. The backend is
// chosen once per process, which is why this is a program of its own.
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/toggle_switch.h"
#include "app/main.h"
#include "support/settings_dialog_driver.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString NO_BACKEND =
    QStringLiteral("Could not register shortcut: '%1'. No global hotkey backend available on this system.");

}  // namespace

class TestSettingsDialogNoBackend : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(!HOTKEY_BACKEND().has_value());
    }

    void init() { QFile::remove(config_path()); }

    void apply_shortcut_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("capture_button");
        QTest::addColumn<QList<int>>("presses");
        QTest::addColumn<QString>("attempted");  // empty: no change, no box
        QTest::newRow("captured combination")
            << "Alt+X" << false << QList<int>{(Qt::CTRL | Qt::SHIFT | Qt::Key_D).toCombined()}
            << native_text(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
        QTest::newRow("capture started, no key pressed") << "Alt+X" << true << QList<int>{} << "Press keys...";
        QTest::newRow("nothing stored before")
            << "" << false << QList<int>{(Qt::ALT | Qt::Key_F5).toCombined()} << native_text(Qt::ALT | Qt::Key_F5);
        QTest::newRow("unchanged") << "Alt+X" << false << QList<int>{} << "";
    }

    // Without a backend a changed shortcut always ends in the dialog's own
    // warning and nothing is registered: were the previous shortcut tried again,
    // the hotkey manager would show its own "no backend" box as well.
    void apply_shortcut() {
        QFETCH(QString, stored);
        QFETCH(bool, capture_button);
        QFETCH(QList<int>, presses);
        QFETCH(QString, attempted);
        QVERIFY(write_config({{"shortcut", stored}}));
        MessageBoxRecorder boxes;
        WindowFixture f;
        DictationWindow &w = *f.window;
        // Nothing is registered at start, and nobody is told.
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QVERIFY(!w.hotkey_manager->is_registered());

        const QDialog *settings_dialog = nullptr;
        const SettingsRun run = run_settings_dialog(w, [&](QDialog *d) {
            settings_dialog = d;
            if (capture_button) click(child<QPushButton>(d, "captureButton"));
            if (!presses.isEmpty()) capture_shortcut(d, presses);
            if (QTest::currentTestFailed()) return;
            click(switch_for(d, QStringLiteral("json_prompt_mode")));
            click(child<QPushButton>(d, "okButton"));
        });
        if (QTest::currentTestFailed()) return;
        QVERIFY(run.opened);
        QVERIFY(!run.left_open);
        QCOMPARE(run.result, int(QDialog::Accepted));

        if (attempted.isEmpty()) {
            QCOMPARE(boxes.boxes.size(), size_t(0));
        } else {
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("Shortcut Error"));
            QCOMPARE(boxes.boxes[0].text, NO_BACKEND.arg(attempted));
            QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
            QCOMPARE(boxes.boxes[0].parent_title, QStringLiteral("Sonavel Settings"));
            QCOMPARE(boxes.boxes[0].parent_address, quintptr(settings_dialog));
        }
        QCOMPARE(run.shortcut_at_close, stored);
        QCOMPARE(w.settings->shortcut, stored);
        QCOMPARE(read_config().value("shortcut").toString(), stored);
        QVERIFY(!w.hotkey_manager->is_registered());
        // The rest of the settings are written all the same.
        QVERIFY(w.settings->json_prompt_mode);
        QCOMPARE(read_config().value("json_prompt_mode").toBool(), true);
        QVERIFY(w.isVisible());
    }
};

int main(int argc, char **argv) {
    // The test scripts' session has an X server; this program hides it.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestSettingsDialogNoBackend test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_dialog_no_backend.moc"
