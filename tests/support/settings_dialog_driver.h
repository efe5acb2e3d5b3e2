#pragma once

// Drives the settings dialog the way a user does: it is opened from the main
// window's gear button and runs modally, so the test's actions run from a timer
// while its event loop spins. Also reads and writes the settings file the window
// loads.

#include "support/message_boxes.h"

#include <QJsonObject>
#include <QKeyCombination>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

class DictationWindow;
class QDialog;
class ToggleSwitch;

// What one opening of the settings dialog came to.
struct SettingsRun {
    bool opened = false;        // the dialog appeared, became active and the actions ran on it
    bool left_open = false;     // the actions returned with the dialog still open, so it was rejected
    int result = -1;            // QDialog::Accepted or QDialog::Rejected; -1 when it never finished
    QString shortcut_at_close;  // the shortcut field's text at the moment the dialog finished
    QString dictation_at_close;  // the same for the dictation shortcut's field
};

// Clicks the window's gear button and, once the settings dialog is the active
// modal window, runs `act` on it. `act` is expected to close the dialog (Apply,
// Cancel, a key); one it leaves open is rejected, so a failed check inside `act`
// never leaves the test waiting on a modal loop. Returns after the dialog closed.
SettingsRun run_settings_dialog(DictationWindow &window, const std::function<void(QDialog *)> &act,
                                int timeout_ms = 10000);

// The settings file the window reads when it is built. Members left out take
// their defaults when it is loaded.
QString config_path();
bool write_config(const QJsonObject &values);
QJsonObject read_config();

// A widget of the dialog by object name and type, or null.
template <class T>
T *child(QWidget *root, const char *name) {
    return root->findChild<T *>(QLatin1String(name));
}

// The option switch of a settings key ("enhance_mode" -> "enhance_modeSwitch").
ToggleSwitch *switch_for(QWidget *dialog, const QString &key);

// A combination as the shortcut field shows it.
QString native_text(QKeyCombination combination);

// A left click in the middle of the widget.
void click(QWidget *widget);

// Presses each combination (QKeyCombination::toCombined) on the widget that
// holds the keyboard focus; Qt's test keys send the modifiers' own presses
// first, as a keyboard does.
void press_keys(const QList<int> &presses);

// Clicks into one of the dialog's read-only shortcut fields (the show/hide one
// unless named) and presses the combinations.
void capture_shortcut(QDialog *dialog, const QList<int> &presses, const char *field_name = "shortcut_input");
