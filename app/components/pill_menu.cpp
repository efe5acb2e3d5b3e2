#include "app/components/pill_menu.h"

#include "app/components/help_menu.h"
#include "app/core/recent_transcripts.h"
#include "app/core/settings_manager.h"
#include "app/main.h"

#include <QAction>
#include <QKeySequence>

namespace {

// Runs `work` once the menu has closed and its triggering click is done with.
template <typename Work>
void on_trigger(QAction *action, QObject *context, Work work) {
    QObject::connect(action, &QAction::triggered, context, work, Qt::QueuedConnection);
}

}  // namespace

PillMenu::PillMenu(DictationWindow *window) : _window(window) {
    setTitle(QStringLiteral("Sonavel"));
    setAccessibleName(QStringLiteral("Sonavel menu"));

    dictation_action = addAction(QStringLiteral("Start dictation"));
    on_trigger(dictation_action, this, [this] { _window->_dictate_from_menu(); });

    recent_menu = new QMenu(QStringLiteral("Recent transcripts"), this);
    recent_menu->setAccessibleName(QStringLiteral("Recent transcripts"));
    addMenu(recent_menu);
    no_recent_action = addAction(QStringLiteral("No transcripts yet"));
    no_recent_action->setEnabled(false);
    clear_recent_action = new QAction(QStringLiteral("Clear recent transcripts"), this);
    on_trigger(clear_recent_action, this, [this] { _window->recent_transcripts->clear(); });

    addSeparator();
    settings_action = addAction(QStringLiteral("Settings…"));
    on_trigger(settings_action, this, [this] { _window->_open_settings(); });
    help_action = addAction(QStringLiteral("Help"));
    on_trigger(help_action, this, [this] { show_help(_window); });
    visibility_action = addAction(QStringLiteral("Hide"));
    // Shown beside the entry as a reminder; it acts only while the menu has the keyboard.
    visibility_action->setShortcutContext(Qt::WidgetShortcut);
    on_trigger(visibility_action, this, [this] { _window->_toggle_window(); });

    addSeparator();
    quit_action = addAction(QStringLiteral("Quit"));
    on_trigger(quit_action, this, [this] { _window->_quit_from_menu(); });

    connect(this, &QMenu::aboutToShow, this, &PillMenu::refresh);
    refresh();
}

void PillMenu::refresh() {
    // As the microphone: a click stops a recording and otherwise starts one (or
    // sends the failed one again). While the model works there is nothing to
    // start; the spinner offers to cancel.
    dictation_action->setText(_window->is_recording ? QStringLiteral("Stop dictation")
                                                    : QStringLiteral("Start dictation"));
    dictation_action->setEnabled(!_window->is_processing);
    _fill_recent();
    visibility_action->setText(_window->isVisible() ? QStringLiteral("Hide") : QStringLiteral("Show"));
    visibility_action->setShortcut(QKeySequence::fromString(_window->settings->shortcut, QKeySequence::NativeText));
}

void PillMenu::_fill_recent() {
    const QList<Transcript> &entries = _window->recent_transcripts->entries();
    recent_menu->clear();
    recent_menu->menuAction()->setVisible(!entries.isEmpty());
    no_recent_action->setVisible(entries.isEmpty());
    for (qsizetype i = 0; i < entries.size() && i < RECENT_SHOWN; ++i) {
        QString label = transcript_label(entries.at(i));
        // A menu takes "&" for a keyboard accelerator; the text means it literally.
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *entry = recent_menu->addAction(label);
        on_trigger(entry, this, [this, text = entries.at(i).text] { _window->_copy_recent_transcript(text); });
    }
    recent_menu->addSeparator();
    recent_menu->addAction(clear_recent_action);
}
