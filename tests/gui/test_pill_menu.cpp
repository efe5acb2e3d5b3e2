// The pill's menu on a window built on fakes: its entries follow the
// workflow's state, a delivered transcript joins the recent ones with the mode
// it was made in, a chosen one goes back on the clipboard without a paste, a
// dictation started from it shows a hidden pill for its length, a paste waits
// while a menu holds the keyboard, and the settings' "Keep transcripts after
// quitting" writes and deletes the history file.
#include "app/components/pill_menu.h"
#include "app/components/status_popup.h"
#include "app/components/tray_icon.h"
#include "app/core/recent_transcripts.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/toggle_switch.h"
#include "app/main.h"
#include "support/full_disk.h"
#include "support/settings_dialog_driver.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QColor>
#include <QImage>
#include <QSystemTrayIcon>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs a dictation to its end with `text` as the model's answer.
bool deliver(WindowFixture &f, const QString &text) {
    f.record_and_stop();
    if (!f.window->is_processing) return false;
    f.worker->release(QStringLiteral("success"), text);
    return QTest::qWaitFor([&f] { return !f.window->is_processing; }, 5000);
}

QStringList entry_texts(QMenu *menu) {
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator()) texts << action->text();
    }
    return texts;
}

}  // namespace

class TestPillMenu : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void init() { QDir(QDir(home.path()).filePath(QStringLiteral(".sonavel"))).removeRecursively(); }
    void cleanup() { forget_modal_watchers(); }

    // The first entry does what the microphone does now; while the model
    // works it has nothing to do.
    void entries_follow_the_state_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("dictation");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tray");  // the tray icon's tool tip
        QTest::addColumn<QColor>("dot");    // the dot on the tray icon, none when idle
        QTest::newRow("idle") << "Idle" << "Start dictation" << true << "Sonavel: idle" << QColor();
        QTest::newRow("recording") << "Recording" << "Stop dictation" << true << "Sonavel: recording"
                                   << QColor(0xE5, 0x39, 0x35);
        QTest::newRow("processing") << "Processing" << "Start dictation" << false << "Sonavel: transcribing"
                                    << QColor(0xFF, 0xB3, 0x00);
        QTest::newRow("retry") << "Retry" << "Start dictation" << true << "Sonavel: transcription failed"
                               << QColor(0x90, 0x90, 0x90);
        // A take without speech was never sent: nothing has failed.
        QTest::newRow("no speech") << "No speech" << "Start dictation" << true << "Sonavel: no speech detected"
                                   << QColor(0x1E, 0x88, 0xE5);
    }

    void entries_follow_the_state() {
        QFETCH(QString, state);
        QFETCH(QString, dictation);
        QFETCH(bool, enabled);
        QFETCH(QString, tray);
        QFETCH(QColor, dot);
        WindowFixture f;
        QVERIFY(f.drive_to(state));
        // The tray icon, kept up to date whether or not a tray shows it.
        QCOMPARE(f.window->tray_icon->icon->toolTip(), tray);
        const QImage picture = f.window->tray_icon->icon->icon().pixmap(32, 32).toImage();
        const QColor corner = picture.pixelColor(26, 26);
        if (dot.isValid()) {
            QCOMPARE(corner.rgb(), dot.rgb());
        } else {
            for (const QColor other : {QColor(0xE5, 0x39, 0x35), QColor(0xFF, 0xB3, 0x00), QColor(0x90, 0x90, 0x90),
                                       QColor(0x1E, 0x88, 0xE5)}) {
                QVERIFY(corner.rgb() != other.rgb());
            }
        }
        PillMenu *menu = f.window->menu.get();
        menu->refresh();
        QCOMPARE(menu->dictation_action->text(), dictation);
        QCOMPARE(menu->dictation_action->isEnabled(), enabled);
        QCOMPARE(menu->accessibleName(), QStringLiteral("Sonavel menu"));
        // Nothing delivered yet: the submenu gives way to a disabled line.
        QVERIFY(!menu->recent_menu->menuAction()->isVisible());
        QVERIFY(menu->no_recent_action->isVisible());
        QVERIFY(!menu->no_recent_action->isEnabled());
        QCOMPARE(menu->visibility_action->text(), QStringLiteral("Hide"));
        QCOMPARE(menu->visibility_action->shortcut(), QKeySequence(QStringLiteral("Alt+X")));
        f.window->hide();
        menu->refresh();
        QCOMPARE(menu->visibility_action->text(), QStringLiteral("Show"));
    }

    // The tray says "failed" only once something has: a silent take sent
    // anyway shows as transcribing, and as failed once the service fails it;
    // a silent take dropped for a new recording leaves no "no speech" behind.
    void tray_after_a_take_without_speech_data() {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("tray");
        QTest::newRow("sent anyway, failed") << "send anyway, fail" << "Sonavel: transcription failed";
        QTest::newRow("sent anyway, delivered") << "send anyway, succeed" << "Sonavel: idle";
        QTest::newRow("cancelled") << "cancel" << "Sonavel: idle";
        QTest::newRow("recorded again") << "record again" << "Sonavel: recording";
    }
    void tray_after_a_take_without_speech() {
        QFETCH(QString, then);
        QFETCH(QString, tray);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(f.drive_to(QStringLiteral("No speech")));
        QCOMPARE(w.tray_icon->icon->toolTip(), QStringLiteral("Sonavel: no speech detected"));
        if (then.startsWith(QLatin1String("send anyway"))) {
            w.recording_workflow->handle_record_click();
            QTRY_VERIFY_WITH_TIMEOUT(w.is_processing, 5000);
            QCOMPARE(w.tray_icon->icon->toolTip(), QStringLiteral("Sonavel: transcribing"));
            if (then.endsWith(QLatin1String("fail"))) {
                f.worker->release(QStringLiteral("error"), QStringLiteral("HTTP 503: The model is overloaded."));
            } else {
                f.worker->release(QStringLiteral("success"), QStringLiteral("Words after all."));
            }
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_processing, 5000);
        } else if (then == QLatin1String("cancel")) {
            w._cancel_retry_mode();
        } else {
            w.recording_workflow->handle_shortcut_press(false);
        }
        QCOMPARE(w.tray_icon->icon->toolTip(), tray);
    }

    // A transcript that reached the clipboard is remembered as delivered,
    // with the mode its worker was started with (settings changed during the
    // transcription do not count); one that never reached it is not.
    void delivered_transcripts_are_remembered_data() {
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("clipboard_works");
        QTest::addColumn<QString>("mode");  // empty: nothing remembered
        QTest::newRow("plain") << false << false << true << "plain";
        QTest::newRow("enhanced") << true << false << true << "enhanced";
        QTest::newRow("json") << false << true << true << "json";
        QTest::newRow("clipboard refused it") << false << false << false << "";
    }

    void delivered_transcripts_are_remembered() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(bool, clipboard_works);
        QFETCH(QString, mode);
        WindowFixture f;
        f.clipboard_works = clipboard_works;
        f.window->settings->enhance_mode = enhance;
        f.window->settings->json_prompt_mode = json;
        f.record_and_stop();
        QVERIFY(f.window->is_processing);
        f.window->settings->enhance_mode = !enhance;
        f.window->settings->json_prompt_mode = !json;
        const QString text = QStringLiteral("{\"instruction\": \"x\"}\nSecond line");
        f.worker->release(QStringLiteral("success"), text);
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->is_processing, 5000);
        const QList<Transcript> &kept = f.window->recent_transcripts->entries();
        if (mode.isEmpty()) {
            QVERIFY(kept.isEmpty());
            return;
        }
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().text, text);
        QCOMPARE(kept.first().mode, mode);
        QVERIFY(qAbs(kept.first().time.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }

    // Newest first, one line each; the chosen one, in full, goes on the
    // clipboard and the bubble says so, and no key is sent. Clearing empties
    // the list.
    void recent_entry_is_copied_not_pasted() {
        WindowFixture f;
        const QStringList texts{"Salt & pepper.\nAnd more.", "Second.", "Third."};
        for (const QString &text : texts) QVERIFY(deliver(f, text));
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 3, 5000);
        PillMenu *menu = f.window->menu.get();
        menu->refresh();
        QVERIFY(menu->recent_menu->menuAction()->isVisible());
        QVERIFY(!menu->no_recent_action->isVisible());
        const QStringList listed = entry_texts(menu->recent_menu);
        QCOMPARE(listed.size(), 4);
        QCOMPARE(listed.at(0).mid(7), QStringLiteral("Third."));
        QCOMPARE(listed.at(1).mid(7), QStringLiteral("Second."));
        // "&" would mark a keyboard accelerator; doubled, it is shown as itself.
        QCOMPARE(listed.at(2).mid(7), QStringLiteral("Salt && pepper. And more."));
        QCOMPARE(listed.at(3), QStringLiteral("Clear recent transcripts"));

        f.clipboard_writes.clear();
        menu->recent_menu->actions().at(2)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(f.clipboard_writes, QStringList{texts.first()}, 5000);
        QCOMPARE(f.window->status_popup->text(), QStringLiteral("Copied to clipboard!"));
        QTest::qWait(1000);
        QCOMPARE(f.keystrokes->events.size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->status_popup->isVisible(), 5000);

        menu->clear_recent_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->recent_transcripts->entries().isEmpty(), 5000);
        menu->refresh();
        QVERIFY(!menu->recent_menu->menuAction()->isVisible());
        QVERIFY(menu->no_recent_action->isVisible());
    }

    // Copying an old transcript during a recording leaves the recording's own
    // word in the bubble once the notice has been read.
    void copying_during_a_recording_gives_the_bubble_back() {
        WindowFixture f;
        QVERIFY(deliver(f, QStringLiteral("Earlier.")));
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->status_popup->isVisible(), 5000);
        QVERIFY(f.drive_to(QStringLiteral("Recording")));
        f.window->_copy_recent_transcript(QStringLiteral("Earlier."));
        QCOMPARE(f.window->status_popup->text(), QStringLiteral("Copied to clipboard!"));
        QTRY_COMPARE_WITH_TIMEOUT(f.window->status_popup->text(), QStringLiteral("Recording…"), 5000);
        QVERIFY(f.window->status_popup->isVisible());
        QVERIFY(f.window->is_recording);
    }

    // From the menu of a hidden pill (the tray's), a dictation shows the pill
    // without the focus for as long as it lasts, then hides it again.
    void dictation_from_the_menu_shows_a_hidden_pill() {
        WindowFixture f;
        f.window->hide();
        f.window->menu->dictation_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->is_recording, 5000);
        QVERIFY(f.window->isVisible());
        f.speak();
        f.window->menu->refresh();
        QCOMPARE(f.window->menu->dictation_action->text(), QStringLiteral("Stop dictation"));
        f.window->menu->dictation_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->is_processing, 5000);
        f.worker->release(QStringLiteral("success"), QStringLiteral("From the tray."));
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), 10000);
    }

    // A menu that is open holds the keyboard: the paste waits until it has
    // closed, or the keys would land in the menu.
    void paste_waits_while_a_menu_is_open() {
        WindowFixture f;
        f.record_and_stop();
        QVERIFY(f.window->is_processing);
        f.window->menu->popup(f.window->geometry().center());
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == f.window->menu.get(), 5000);
        f.worker->release(QStringLiteral("success"), QStringLiteral("After the menu."));
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->is_processing, 5000);
        QTest::qWait(1200);
        QVERIFY(f.keystrokes->events.isEmpty());
        f.window->menu->hide();
        QTRY_COMPARE_WITH_TIMEOUT(f.keystrokes->events.size(), 1, 5000);
        QCOMPARE(f.keystrokes->events.first().keys, QStringList({"ctrl", "v"}));
    }

    // The option in the settings: on, this run's transcripts go into the
    // private file at once and the next ones follow; off, the file goes.
    void keep_history_from_the_settings() {
        WindowFixture f;
        const QString file = QDir(f.window->settings->config_dir).filePath(QStringLiteral("history.jsonl"));
        QVERIFY(deliver(f, QStringLiteral("Before the option.")));
        QVERIFY(!QFileInfo::exists(file));

        const auto set_option = [&f](bool on) {
            return run_settings_dialog(*f.window, [on](QDialog *d) {
                ToggleSwitch *toggle = switch_for(d, QStringLiteral("keep_history"));
                QVERIFY(toggle);
                QCOMPARE(toggle->parentWidget()->findChild<QLabel *>()->text(),
                         QStringLiteral("Keep transcripts after quitting"));
                QCOMPARE(toggle->isChecked(), !on);
                click(toggle);
                click(child<QPushButton>(d, "okButton"));
            });
        };
        QVERIFY(set_option(true).opened);
        QVERIFY(f.window->settings->keep_history);
        QCOMPARE(read_config().value(QStringLiteral("keep_history")).toBool(), true);
        QVERIFY(QFileInfo(file).isFile());
        QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                   QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(deliver(f, QStringLiteral("After the option.")));
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = read.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(parse_history_line(lines.at(0))->text, QStringLiteral("Before the option."));
        QCOMPARE(parse_history_line(lines.at(1))->text, QStringLiteral("After the option."));

        QVERIFY(set_option(false).opened);
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!read_config().contains(QStringLiteral("keep_history")));
        QCOMPARE(f.window->recent_transcripts->entries().size(), 2);
    }

    // A history the disk has no room for: the transcript is still delivered,
    // the bubble says once that the history was not saved, the file keeps no
    // part of a line, and once there is room it holds every transcript again.
    void full_disk_is_told_once() {
        WindowFixture f;
        f.window->recent_transcripts->set_kept(true);
        const QString file = f.window->recent_transcripts->file_path();
        QVERIFY(deliver(f, QStringLiteral("Room for this one.")));
        QCOMPARE(f.window->status_popup->text(), QStringLiteral("Copied to clipboard!"));
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray before = read.readAll();
        read.close();

        QStringList bubbles;
        for (const QString &text : {QStringLiteral("No room for this one."), QStringLiteral("Nor for this one.")}) {
            f.record_and_stop();
            QVERIFY(f.window->is_processing);
            FileSizeLimit disk(before.size() + 10);
            QVERIFY(disk.ok());
            f.worker->release(QStringLiteral("success"), text);
            QVERIFY(QTest::qWaitFor([&f] { return !f.window->is_processing; }, 5000));
            disk.make_room();
            bubbles << f.window->status_popup->text();
            QCOMPARE(f.clipboard_writes.value(f.clipboard_writes.size() - 1), text);
        }
        QCOMPARE(bubbles, QStringList({"Copied to clipboard!\nHistory not saved: File too large", "Copied to clipboard!"}));
        QVERIFY(read.open(QIODevice::ReadOnly));
        QCOMPARE(read.readAll(), before);
        read.close();

        QVERIFY(deliver(f, QStringLiteral("Room again.")));
        QCOMPARE(f.window->status_popup->text(), QStringLiteral("Copied to clipboard!"));
        RecentTranscripts reread(file);
        reread.set_kept(true);
        QCOMPARE(reread.entries().size(), 4);
        QCOMPARE(reread.entries().first().text, QStringLiteral("Room again."));
        QCOMPARE(reread.entries().at(1).text, QStringLiteral("Nor for this one."));
    }
};

QTEST_MAIN(TestPillMenu)
#include "test_pill_menu.moc"
