// The pill window itself: its widgets, its deferred start-up, stay-on-top,
// dragging, overlays, the keyboard focus it never takes, and what closing
// releases.
#include "app/components/audio_visualizer.h"
#include "app/components/status_popup.h"
#include "app/core/audio_cleanup_manager.h"
#include "app/core/audio_manager.h"
#include "app/core/hotkey_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/main.h"
#include "app/styles/styles.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/focused_editor.h"
#include "support/window_fixture.h"
#include "support/x11_tools.h"

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QStackedWidget>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

void send_mouse(QWidget *target, QEvent::Type type, const QPoint &global, Qt::MouseButtons buttons) {
    const QPointF local = target->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, local, QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}


}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void cleanup() { forget_modal_watchers(); }

    void widgets_as_built() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Sonavel"));
        QCOMPARE(w.size(), QSize(160, 70));
        QVERIFY(w.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(w.main_widget->size(), QSize(160, 90));
        QCOMPARE(w.container->objectName(), QStringLiteral("container"));
        QCOMPARE(w.container->geometry(), QRect(0, 0, 160, 70));
        QCOMPARE(w.layout->contentsMargins(), QMargins(12, 8, 12, 8));
        QCOMPARE(w.layout->spacing(), 10);

        QCOMPARE(w.record_btn->objectName(), QStringLiteral("micButton"));
        QCOMPARE(w.record_btn->size(), QSize(45, 45));
        QCOMPARE(w.record_btn->iconSize(), QSize(32, 32));
        QCOMPARE(w.record_btn->toolTip(), QStringLiteral("Record / Stop"));
        QCOMPARE(w.settings_btn->size(), QSize(26, 26));
        QCOMPARE(w.settings_btn->iconSize(), QSize(16, 16));
        QCOMPARE(w.settings_btn->toolTip(), QStringLiteral("Settings"));
        QCOMPARE(w.coffee_btn->toolTip(), QStringLiteral("Support Development"));
        QCOMPARE(w.coffee_btn->styleSheet(), COFFEE_BUTTON_STYLE);
        // An icon button the size of the support button, whose place it takes.
        QVERIFY(w.cancel_retry_btn->text().isEmpty());
        QVERIFY(!w.cancel_retry_btn->icon().isNull());
        QCOMPARE(w.cancel_retry_btn->size(), QSize(26, 26));
        QCOMPARE(w.cancel_retry_btn->iconSize(), QSize(16, 16));
        QCOMPARE(w.cancel_retry_btn->toolTip(), QStringLiteral("Cancel retry and record new audio"));
        QCOMPARE(w.cancel_retry_btn->accessibleName(), QStringLiteral("Cancel retry"));
        QVERIFY(!w.cancel_retry_btn->isVisible());
        for (QPushButton *b : {w.record_btn, w.settings_btn, w.coffee_btn, w.cancel_retry_btn}) QVERIFY(b->isFlat());
        QVERIFY(!w.record_btn->icon().isNull());
        QVERIFY(!w.settings_btn->icon().isNull());

        QCOMPARE(w.center_stack->size(), QSize(45, 45));
        QCOMPARE(w.center_stack->widget(0), w.record_btn);
        QCOMPARE(w.center_stack->widget(1), w.visualizer);
        QCOMPARE(w.center_stack->currentIndex(), 0);

        QCOMPARE(w.spinner_lbl->parentWidget(), &w);
        QCOMPARE(w.spinner_lbl->size(), QSize(60, 49));
        QVERIFY(!w.spinner_lbl->isVisible());
        QVERIFY(w.spinner_movie->isValid());

        QCOMPARE(w.styleSheet(), MAIN_WINDOW_STYLE + STATUS_LABEL_STYLE);
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(w.container->graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->blurRadius(), 25.0);
        QCOMPARE(shadow->offset(), QPointF(0, 5));
        QCOMPARE(shadow->color(), QColor(0, 0, 0, 40));

        // The pill's parts, left to right.
        QVERIFY(w.settings_btn->geometry().right() < w.center_stack->geometry().left());
        QVERIFY(w.center_stack->geometry().right() < w.coffee_btn->geometry().left());
        QCOMPARE(w.center_stack->geometry().center().x(), 80);

        QCOMPARE(w.cleanup_timer->interval(), 300000);
        QVERIFY(w.cleanup_timer->isActive());
        QVERIFY(QDir(AUDIOS_DIR()).exists());
    }

    void application_icon_choice_data() {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("both") << QStringList{"logo.ico", "icon.png"} << "logo.ico";
        QTest::newRow("only the png") << QStringList{"icon.png"} << "icon.png";
        QTest::newRow("neither") << QStringList{} << "";
    }
    void application_icon_choice() {
        QFETCH(QStringList, present);
        QFETCH(QString, chosen);
        QTemporaryDir assets;
        for (const QString &name : present) {
            QVERIFY(QFile::copy(QDir(ASSETS_DIR()).filePath(name), QDir(assets.path()).filePath(name)));
        }
        const QString candidate = _application_icon_candidate(assets.path());
        QCOMPARE(QFileInfo(candidate).fileName(), chosen);
        if (!chosen.isEmpty()) QVERIFY(!QIcon(candidate).isNull());
    }

    void shown_only_after_the_deferred_start() {
        auto audio = std::make_shared<FakeAudioState>();
        auto keys = std::make_shared<FakeCredentialStore>();
        DictationWindow w(std::make_unique<Recorder>(make_fake_audio_backend(audio)), keys);
        QVERIFY(!w.isVisible());
        QTest::qWait(60);
        QVERIFY(!w.isVisible());
        QVERIFY(w.cleanup_timer == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 1000);
        QVERIFY(w.cleanup_timer);
    }

    // The entry gives the window the deadline it started with the application
    // object: the construction spends the wait instead of adding to it.
    void deferred_start_keeps_its_deadline_data() {
        QTest::addColumn<int>("deadline_ms");
        QTest::addColumn<int>("spent_before_ms");  // gone before the window is made
        QTest::addColumn<bool>("shown_at_once");
        QTest::newRow("deadline passed while starting") << 100 << 120 << true;
        QTest::newRow("deadline still ahead") << 400 << 0 << false;
    }

    void deferred_start_keeps_its_deadline() {
        QFETCH(int, deadline_ms);
        QFETCH(int, spent_before_ms);
        QFETCH(bool, shown_at_once);
        auto audio = std::make_shared<FakeAudioState>();
        auto keys = std::make_shared<FakeCredentialStore>();
        QElapsedTimer since_deadline;
        since_deadline.start();
        const QDeadlineTimer deadline(deadline_ms);
        QThread::msleep(spent_before_ms);
        DictationWindow w(std::make_unique<Recorder>(make_fake_audio_backend(audio)), keys, deadline);
        QVERIFY(!w.isVisible());
        QTest::qWait(60);
        QCOMPARE(w.isVisible(), shown_at_once);
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 5000);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(since_deadline.elapsed() >= deadline_ms * 95 / 100, qPrintable(QString::number(since_deadline.elapsed())));
    }

    // The credential store is asked once the pill has been painted, not while
    // it is built; what needs the key earlier has it read then, and once.
    void api_key_is_read_once_the_pill_shows_data() {
        QTest::addColumn<bool>("needed_before_the_show");
        QTest::newRow("nothing needs it first") << false;
        QTest::newRow("needed before the show") << true;
    }

    void api_key_is_read_once_the_pill_shows() {
        QFETCH(bool, needed_before_the_show);
        auto audio = std::make_shared<FakeAudioState>();
        auto keys = std::make_shared<FakeCredentialStore>();
        keys->entries.insert(QStringLiteral("Sonavel/api_key"), QStringLiteral("stored-key"));
        const DictationWindow *window = nullptr;
        QList<bool> shown_at_reads;
        keys->while_reading = [&] { shown_at_reads << (window && window->isVisible()); };
        DictationWindow w(std::make_unique<Recorder>(make_fake_audio_backend(audio)), keys);
        window = &w;
        QCOMPARE(shown_at_reads, QList<bool>());
        QVERIFY(w.settings->api_key_unread);
        if (needed_before_the_show) {
            w.settings->reload_unread_api_key();
            QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.settings->api_key_read_due(), 5000);
        QTest::qWait(50);
        QCOMPARE(shown_at_reads, QList<bool>{!needed_before_the_show});
        QCOMPARE(w.settings->api_key, QStringLiteral("stored-key"));
        QVERIFY(!w.settings->api_key_unread);
    }

    void stay_on_top_follows_the_setting_data() {
        QTest::addColumn<bool>("pin_on_top");
        QTest::newRow("pinned") << true;
        QTest::newRow("not pinned") << false;
    }
    void stay_on_top_follows_the_setting() {
        QFETCH(bool, pin_on_top);
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(w.windowFlags() & Qt::FramelessWindowHint);
        w.settings->pin_on_top = pin_on_top;
        w.hide();
        w._apply_pin_setting();
        QVERIFY(w.isVisible());
        QCOMPARE(bool(w.windowFlags() & Qt::WindowStaysOnTopHint), pin_on_top);
        QVERIFY(w.windowFlags() & Qt::FramelessWindowHint);
    }

    void pill_flags_data() {
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<int>("flags");
        const int plain = int(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
        QTest::newRow("linux") << "linux" << plain;
        QTest::newRow("windows") << "winnt" << plain;
        // Only a panel can be kept from activating on macOS.
        QTest::newRow("macos") << "darwin" << (plain | int(Qt::Tool));
    }
    void pill_flags() {
        QFETCH(QString, kernel);
        QFETCH(int, flags);
        QCOMPARE(int(pill_window_flags(kernel)), flags);
        WindowFixture f;
        DictationWindow &w = *f.window;
        // (Qt adds the window type to flags that name none.)
        QCOMPARE(w.windowFlags(), pill_window_flags(QSysInfo::kernelType()) | Qt::Window);
        QVERIFY(w.testAttribute(Qt::WA_ShowWithoutActivating));
        // A tool window would not keep the program running; the pill does.
        QVERIFY(w.testAttribute(Qt::WA_QuitOnClose));
    }

    // The show/hide shortcut shows the pill without taking the focus from the
    // application the user is in.
    void toggle_hides_and_shows() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        FocusedEditor editor;
        QVERIFY(editor.activate());
        w._toggle_window();
        QVERIFY(!w.isVisible());
        w._toggle_window();
        QVERIFY(w.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(300);
        QVERIFY(!w.isActiveWindow());
        QVERIFY(editor.keeps_the_keyboard());
    }

    // A real click on a control of the pill, or a drag of it, under the
    // session's window manager: the control does its job, and the keyboard
    // focus stays with the application the user was typing in.
    void clicks_leave_the_focus_where_it_was_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("control");  // "background" drags the pill
        QTest::addColumn<QString>("after");
        QTest::newRow("microphone") << "Idle" << "record" << "Recording";
        QTest::newRow("waveform") << "Recording" << "waveform" << "Processing";
        QTest::newRow("retry") << "Retry" << "record" << "Processing";
        QTest::newRow("retry Cancel") << "Retry" << "cancel" << "Idle";
        QTest::newRow("drag") << "Idle" << "background" << "Idle";
    }
    void clicks_leave_the_focus_where_it_was() {
        QFETCH(QString, state);
        QFETCH(QString, control);
        QFETCH(QString, after);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.move(300, 300);
        QTRY_COMPARE(w.pos(), QPoint(300, 300));
        QVERIFY(f.drive_to(state));
        if (w.is_recording) f.speak();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        FocusedEditor editor;
        QVERIFY(editor.activate());

        if (control == QLatin1String("background")) {
            // Above the microphone, inside the pill's top margin.
            const QPoint from = w.mapToGlobal(QPoint(80, 4));
            QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
                             QStringLiteral("mousedown"), QStringLiteral("1")}));
            QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(from.x() + 40),
                             QString::number(from.y() + 30), QStringLiteral("mouseup"), QStringLiteral("1")}));
            QTRY_COMPARE(w.pos(), QPoint(340, 330));
        } else {
            QWidget *target = control_named(w, control);
            QVERIFY(target && target->isVisible());
            QVERIFY(click_at(target->mapToGlobal(target->rect().center())));
        }
        QTRY_COMPARE(state_name(w), after);
        QTest::qWait(300);
        QVERIFY(!w.isActiveWindow());
        QVERIFY(editor.keeps_the_keyboard());
    }

    void dragging_moves_the_window() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.move(300, 300);
        QTRY_COMPARE(w.pos(), QPoint(300, 300));
        send_mouse(&w, QEvent::MouseButtonPress, QPoint(320, 310), Qt::LeftButton);
        send_mouse(&w, QEvent::MouseMove, QPoint(350, 330), Qt::LeftButton);
        QCOMPARE(w.pos(), QPoint(330, 320));
        QCOMPARE(w.drag_pos, QPoint(350, 330));
        // No release handler: the next move without a held button does nothing.
        send_mouse(&w, QEvent::MouseMove, QPoint(400, 400), Qt::NoButton);
        QCOMPARE(w.pos(), QPoint(330, 320));
    }

    // A press at the screen's very corner stores the null point, so the
    // following moves do not drag.
    void press_at_the_origin_does_not_drag() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.move(200, 200);
        QTRY_COMPARE(w.pos(), QPoint(200, 200));
        send_mouse(&w, QEvent::MouseButtonPress, QPoint(0, 0), Qt::LeftButton);
        QVERIFY(w.drag_pos.isNull());
        send_mouse(&w, QEvent::MouseMove, QPoint(50, 40), Qt::LeftButton);
        QCOMPARE(w.pos(), QPoint(200, 200));
    }

    void overlays_follow_the_window() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w._reposition_overlays();
        QCOMPARE(w.spinner_lbl->pos(), QPoint(50, 10));
        w.status_popup->showMessage(QStringLiteral("Recording…"));
        w.move(420, 380);
        QTRY_COMPARE(w.frameGeometry().topLeft(), QPoint(420, 380));
        QTRY_COMPARE(w.status_popup->y(), w.frameGeometry().top() - w.status_popup->height() - 10);
        QCOMPARE(w.spinner_lbl->pos(), QPoint(50, 10));
    }

    // Each state of the pill, photographed and measured: every control a user
    // sees lies wholly inside the 160 x 70 pill, none covers another, a click
    // anywhere on a control reaches that control, and its icon shows.
    void controls_fit_the_pill_data() {
        QTest::addColumn<QString>("state");
        for (const char *state : {"Idle", "Recording", "Processing", "Retry"}) QTest::newRow(state) << state;
    }
    void controls_fit_the_pill() {
        QFETCH(QString, state);
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.move(300, 300);
        QVERIFY(f.drive_to(state));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(visible_controls(w), controls_of_state(state));
        QCOMPARE(w.size(), QSize(160, 70));

        // Kept for a look when SONAVEL_TEST_SCREENSHOTS names a folder.
        const QString folder = qEnvironmentVariableIsSet("SONAVEL_TEST_SCREENSHOTS")
                                   ? qEnvironmentVariable("SONAVEL_TEST_SCREENSHOTS")
                                   : home.filePath(QStringLiteral("screenshots"));
        QVERIFY(QDir().mkpath(folder));
        const QImage shot = w.grab().toImage();
        QVERIFY(shot.save(QDir(folder).filePath(QStringLiteral("pill-%1.png").arg(state.toLower()))));

        const QRect pill(0, 0, 160, 70);
        QList<QRect> placed;
        for (const QString &name : visible_controls(w)) {
            QWidget *control = control_named(w, name);
            const QRect rect(control->mapTo(&w, QPoint(0, 0)), control->size());
            QVERIFY2(pill.contains(rect), qPrintable(name + " reaches outside the pill"));
            for (const QRect &other : placed) QVERIFY2(!rect.intersects(other), qPrintable(name + " overlaps"));
            placed << rect;

            // Not only its centre: every point of it takes a click.
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    QWidget *hit = QApplication::widgetAt(w.mapToGlobal(QPoint(x, y)));
                    if (hit == control || control->isAncestorOf(hit)) continue;
                    QFAIL(qPrintable(QStringLiteral("%1 at (%2, %3) is covered by %4")
                                         .arg(name)
                                         .arg(x)
                                         .arg(y)
                                         .arg(hit ? hit->metaObject()->className() : "nothing")));
                }
            }

            if (qobject_cast<QPushButton *>(control)) {
                // The light or yellow glyph stands out of its button in the picture.
                int bright = 0;
                const QRect in_shot(rect.topLeft() * shot.devicePixelRatio(), rect.size() * shot.devicePixelRatio());
                for (int y = in_shot.top(); y <= in_shot.bottom(); ++y) {
                    for (int x = in_shot.left(); x <= in_shot.right(); ++x) bright += qGray(shot.pixel(x, y)) > 170;
                }
                QVERIFY2(bright >= 20, qPrintable(QStringLiteral("%1: %2 bright pixels").arg(name).arg(bright)));
            }
        }
    }

    // The retry "Cancel" button takes a real click on its side toward the record
    // button, where a neighbour would cover it first: the held recording is
    // dropped, nothing is sent again.
    void retry_cancel_takes_a_real_click() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        w.move(300, 300);
        QVERIFY(f.drive_to(QStringLiteral("Retry")));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString held = w.current_filename;
        QVERIFY(QFile::exists(held));
        const QRect cancel(w.cancel_retry_btn->mapToGlobal(QPoint(0, 0)), w.cancel_retry_btn->size());
        const int middle = w.mapToGlobal(QPoint(w.width() / 2, 0)).x();
        const int x = cancel.center().x() < middle ? cancel.right() - 3 : cancel.left() + 3;
        QVERIFY(click_at(QPoint(x, cancel.center().y())));
        QTRY_VERIFY(!w.retry_mode);
        QCOMPARE(w.status_popup->text(), QStringLiteral("Ready. Record new audio"));
        QVERIFY(!QFile::exists(held));
        QTest::qWait(200);
        QCOMPARE(f.worker->started.load(), 1);
        QVERIFY(!w.is_processing);
    }

    void closing_releases_everything() {
        WindowFixture f;
        DictationWindow &w = *f.window;
        QVERIFY(w.hotkey_manager->register_shortcut(QStringLiteral("Ctrl+Alt+F11"), [] {}, true));
        w.recording_workflow->handle_record_click();
        QCOMPARE(w.center_stack->currentIndex(), 1);
        CapturedStdout out;
        QVERIFY(w.close());
        const QStringList lines = out.finish();
        QVERIFY(lines.contains(QStringLiteral("DEBUG: Application cleanup completed")));
        QVERIFY(!w.audio_cleanup->cleanup_timer.isActive());
        QVERIFY(!w.hotkey_manager->is_registered());
        QCOMPARE(w.center_stack->currentIndex(), 0);
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
