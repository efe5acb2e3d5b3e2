#include "support/settings_dialog_driver.h"

#include "app/core/toggle_switch.h"
#include "app/main.h"
#include "app/utils/constants.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

const QString SETTINGS_TITLE = QStringLiteral("Sonavel Settings");

}  // namespace

SettingsRun run_settings_dialog(DictationWindow &window, const std::function<void(QDialog *)> &act, int timeout_ms) {
    SettingsRun run;
    QTimer watcher;
    const QDeadlineTimer deadline(timeout_ms);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog->windowTitle() != SETTINGS_TITLE) {
            if (deadline.hasExpired()) watcher.stop();
            return;
        }
        watcher.stop();
        QPointer<QDialog> guard(dialog);
        QObject::connect(dialog, &QDialog::finished, dialog, [&run, dialog](int result) {
            run.result = result;
            if (auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("shortcut_input"))) {
                run.shortcut_at_close = field->text();
            }
            if (auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("dictation_shortcut_input"))) {
                run.dictation_at_close = field->text();
            }
        });
        // Keys typed by the test go where the user's would: to the focus widget
        // of the active window. The dialog takes the focus itself, though the
        // pill it opens from never has it.
        if (QTest::qWaitFor([dialog] { return QApplication::activeWindow() == dialog; }, 5000)) {
            run.opened = true;
            act(dialog);
        }
        if (guard && guard->isVisible()) {
            run.left_open = true;
            guard->reject();
        }
    });
    watcher.start(10);
    window.settings_btn->click();
    return run;
}

QString config_path() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("config.json")); }

bool write_config(const QJsonObject &values) {
    QDir().mkpath(CONFIG_DIR());
    QFile file(config_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(QJsonDocument(values).toJson()) > 0;
}

QJsonObject read_config() {
    QFile file(config_path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

ToggleSwitch *switch_for(QWidget *dialog, const QString &key) {
    return dialog->findChild<ToggleSwitch *>(key + QStringLiteral("Switch"));
}

QString native_text(QKeyCombination combination) {
    return QKeySequence(combination).toString(QKeySequence::NativeText);
}

void click(QWidget *widget) {
    QVERIFY2(widget, "nothing to click");
    QTest::mouseClick(widget, Qt::LeftButton);
}

void press_keys(const QList<int> &presses) {
    for (int combined : presses) {
        QWidget *target = QApplication::focusWidget();
        QVERIFY2(target, "no widget has the keyboard focus");
        const QKeyCombination combination = QKeyCombination::fromCombined(combined);
        QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
    }
}

void capture_shortcut(QDialog *dialog, const QList<int> &presses, const char *field_name) {
    auto *field = child<QLineEdit>(dialog, field_name);
    QVERIFY(field);
    click(field);
    QCOMPARE(QApplication::focusWidget(), field);
    press_keys(presses);
}
