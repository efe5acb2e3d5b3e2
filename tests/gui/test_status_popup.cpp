#include "app/components/status_popup.h"
#include "support/x11_tools.h"

#include <QAccessible>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QtTest>

#include <optional>
#include <vector>

namespace {

// A host window that records the clicks it receives.
class ClickTarget : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// A plain window of the main window's size for the bubble to float above.
bool show_host(QWidget &host, const QPoint &at) {
    host.setFixedSize(160, 70);
    host.move(at);
    host.show();
    return QTest::qWaitForWindowExposed(&host);
}

// Qt makes accessibility events only while its bridge is on, as with a screen
// reader running; the variable must be set before the application starts.
const bool bridge_on = qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");

// What the bubble announced: each text update event's inserted text, as the
// accessibility bridge would pass it on.
std::vector<QString> *announced = nullptr;

void record_announcement(QAccessibleEvent *event) {
    if (announced && event->type() == QAccessible::TextUpdated) {
        announced->push_back(static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted());
    }
}

}  // namespace

class TestStatusPopup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void floor_division_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("expected");
        QTest::newRow("even") << 100 << 50;
        QTest::newRow("odd positive") << 101 << 50;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("odd negative rounds down") << -141 << -71;
        QTest::newRow("even negative") << -140 << -70;
    }
    void floor_division() {
        QFETCH(int, numerator);
        QFETCH(int, expected);
        QCOMPARE(floor_div(numerator, 2), expected);
    }

    void window_kind() {
        QWidget host;
        StatusPopup popup(&host);
        QVERIFY(popup.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(popup.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(popup.windowType(), Qt::Tool);
        QVERIFY(popup.testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(popup.testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(!popup.isVisible());
        QCOMPARE(popup.parentWidget(), nullptr);
    }

    // Centred above the host with its bottom edge 10 pixels above the host's top;
    // a bubble wider than the host extends past both sides, its left offset
    // rounded toward minus infinity. Nothing clamps it to the screen.
    void placement_data() {
        QTest::addColumn<QPoint>("host_pos");
        QTest::addColumn<int>("host_width");
        QTest::addColumn<QString>("text");
        const QString long_text =
            QStringLiteral("Failed: HTTP 503: The model is overloaded. Please try again later. (click to retry)");
        QTest::newRow("short text") << QPoint(300, 300) << 160 << "Copied!";
        // One of the two widths leaves an odd number of pixels, whatever the
        // font makes of the text.
        QTest::newRow("wider than the host") << QPoint(300, 300) << 160 << long_text;
        QTest::newRow("wider than a host of odd width") << QPoint(300, 300) << 161 << long_text;
        QTest::newRow("host at the top of the screen") << QPoint(400, 0) << 160 << "Recording…";
    }
    void placement() {
        QFETCH(QPoint, host_pos);
        QFETCH(int, host_width);
        QFETCH(QString, text);
        QWidget host;
        host.setWindowFlags(Qt::FramelessWindowHint);
        host.setFixedSize(host_width, 70);
        host.move(host_pos);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        StatusPopup popup(&host);
        popup.showMessage(text);
        QVERIFY(popup.isVisible());
        QCOMPARE(popup.text(), text);
        const QRect frame = host.frameGeometry();
        // Centred over the host; an odd leftover pixel goes to the right, also
        // when the bubble is wider than the host.
        const int leftover = (frame.width() - popup.width()) - 2 * (popup.x() - frame.left());
        QVERIFY2(leftover == 0 || leftover == 1, qPrintable(QString::number(leftover)));
        // A 10-pixel gap between the bubble's bottom edge and the host's top.
        QCOMPARE(frame.top() - (popup.geometry().bottom() + 1), 10);
        QCOMPARE(popup.size(), popup.findChild<QLabel *>()->size());
    }

    void follows_the_host_only_while_visible() {
        QWidget host;
        QVERIFY(show_host(host, QPoint(200, 300)));
        StatusPopup popup(&host);
        popup.showMessage("Recording…");
        popup.hideMessage();
        const QPoint hidden_at = popup.pos();
        host.move(260, 380);
        QTRY_COMPARE(host.frameGeometry().topLeft(), QPoint(260, 380));
        popup.followHost();
        QCOMPARE(popup.pos(), hidden_at);
        QCOMPARE(popup.text(), QStringLiteral("Recording…"));  // hiding keeps the text

        popup.showMessage("Transcribing… 3s");
        QCOMPARE(popup.y(), 380 - popup.height() - 10);
        host.move(100, 500);
        QTRY_COMPARE(host.frameGeometry().topLeft(), QPoint(100, 500));
        popup.followHost();
        QCOMPARE(popup.y(), 500 - popup.height() - 10);
    }

    // The bubble goes with its host: hidden with it whatever it shows, and
    // back with it while its message is still up; a message that ended while
    // the host was hidden does not come back.
    void goes_with_the_host_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");
        QTest::newRow("hidden with the host")
            << QStringList{"show Transcribing… 3s", "hide host"} << false << "Transcribing… 3s";
        QTest::newRow("back with the host, with the newest words")
            << QStringList{"show Transcribing… 3s", "hide host", "show Transcribing… 4s", "show host"} << true
            << "Transcribing… 4s";
        QTest::newRow("a message while the host is hidden waits for it")
            << QStringList{"hide host", "show Copied to clipboard!"} << false << "Copied to clipboard!";
        QTest::newRow("hidden message stays hidden") << QStringList{"show Recording…", "hide host", "drop", "show host"}
                                                     << false << "Recording…";
        QTest::newRow("timed hide while the host is hidden")
            << QStringList{"show Copied to clipboard!", "hide after 50", "hide host", "wait 300", "show host"}
            << false << "Copied to clipboard!";
        QTest::newRow("a timed hide still pending keeps running")
            << QStringList{"show Copied to clipboard!", "hide after 300", "hide host", "show host", "wait 600"}
            << false << "Copied to clipboard!";
    }
    void goes_with_the_host() {
        QFETCH(QStringList, steps);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        QWidget host;
        host.setWindowFlags(Qt::FramelessWindowHint);
        QVERIFY(show_host(host, QPoint(300, 300)));
        StatusPopup popup(&host);
        for (const QString &step : steps) {
            if (step.startsWith(QLatin1String("show ")) && step != QLatin1String("show host")) {
                popup.showMessage(step.mid(5));
            } else if (step == QLatin1String("hide host")) {
                host.hide();
                QVERIFY(!popup.isVisible());
            } else if (step == QLatin1String("show host")) {
                host.show();
            } else if (step == QLatin1String("drop")) {
                popup.hideMessage();
            } else if (step.startsWith(QLatin1String("hide after "))) {
                popup.hideAfter(step.mid(11).toInt());
            } else if (step.startsWith(QLatin1String("wait "))) {
                QTest::qWait(step.mid(5).toInt());
            }
        }
        QCOMPARE(popup.isVisible(), shown);
        QCOMPARE(popup.text(), text);
        if (!shown) return;
        // Where it belongs: above the host, where the host is now.
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(popup.y(), host.frameGeometry().top() - popup.height() - 10);
    }

    // Outside text (a microphone's name from the sound server, a service's
    // error message) is shown as the characters it is, never as markup: the
    // bubble is as wide as the whole text, tags and entities included.
    void outside_text_is_shown_as_written_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("bold tags") << "Using the default microphone: Mic <b>Pro</b> is not connected";
        QTest::newRow("an entity") << "Failed: HTTP 400: a &lt;b&gt; tag (click to retry)";
        QTest::newRow("a line break tag") << "Failed: first<br>second (click to retry)";
        QTest::newRow("an image tag") << "Mic <img src=\"/nonexistent.png\" width=1> one";
        QTest::newRow("a whole document") << "<html><body><h1>502 Bad Gateway</h1></body></html>";
    }
    void outside_text_is_shown_as_written() {
        QFETCH(QString, text);
        QWidget host;
        QVERIFY(show_host(host, QPoint(300, 300)));
        StatusPopup popup(&host);
        popup.showMessage(text);
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        auto *label = popup.findChild<QLabel *>();
        QVERIFY(label);
        QCOMPARE(popup.text(), text);
        const int written = label->fontMetrics().horizontalAdvance(text);
        QVERIFY2(label->contentsRect().width() >= written,
                 qPrintable(QStringLiteral("%1 pixels wide for %2 of text").arg(label->contentsRect().width()).arg(written)));
        // One line, as written.
        QVERIFY(label->contentsRect().height() < 2 * label->fontMetrics().lineSpacing());
    }

    // The bubble has one timed hide, and it belongs to the latest message: a
    // newer message, a hide or a newer timed hide replaces one still pending.
    void timed_hide_belongs_to_the_latest_message_data() {
        QTest::addColumn<QString>("meanwhile");  // done while hideAfter(400) is pending
        QTest::addColumn<bool>("shown_at_600");
        QTest::addColumn<bool>("shown_at_1300");
        QTest::newRow("nothing newer") << "" << false << false;
        QTest::newRow("a newer message") << "show" << true << true;
        QTest::newRow("hidden and shown again") << "hide, show" << true << true;
        QTest::newRow("a later timed hide") << "hide after 800" << true << false;
    }
    void timed_hide_belongs_to_the_latest_message() {
        QFETCH(QString, meanwhile);
        QFETCH(bool, shown_at_600);
        QFETCH(bool, shown_at_1300);
        QWidget host;
        QVERIFY(show_host(host, QPoint(300, 300)));
        StatusPopup popup(&host);
        popup.showMessage("Copied to clipboard!");
        popup.hideAfter(400);
        // No event runs in between, so the hide is surely still pending.
        if (meanwhile == "show") {
            popup.showMessage("Recording…");
        } else if (meanwhile == "hide, show") {
            popup.hideMessage();
            popup.showMessage("Recording…");
        } else if (meanwhile == "hide after 800") {
            popup.hideAfter(800);
        }
        // The bubble is looked at by timers started after its own, each due
        // well after one of the bubble's and before the next: timers fire in
        // the order they are due, however late a slow machine runs them.
        std::optional<bool> at_600;
        std::optional<bool> at_1300;
        QTimer::singleShot(600, Qt::PreciseTimer, &popup, [&] { at_600 = popup.isVisible(); });
        QTimer::singleShot(1300, Qt::PreciseTimer, &popup, [&] { at_1300 = popup.isVisible(); });
        QTRY_VERIFY_WITH_TIMEOUT(at_600 && at_1300, 30000);
        QCOMPARE(*at_600, shown_at_600);
        QCOMPARE(*at_1300, shown_at_1300);
    }

    // A click where the bubble is shown reaches the window beneath it.
    void clicks_pass_through_to_the_window_beneath() {
        ClickTarget target;
        target.setWindowFlags(Qt::FramelessWindowHint);
        target.setGeometry(100, 100, 600, 300);
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        QWidget host;
        host.setWindowFlags(Qt::FramelessWindowHint);
        host.setFixedSize(160, 70);
        host.move(300, 300);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        StatusPopup popup(&host);
        popup.showMessage("Copied to clipboard!");
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        QVERIFY(target.geometry().contains(popup.geometry().center()));
        QVERIFY(click_at(popup.geometry().center()));
        QTRY_COMPARE(target.presses, 1);
        QVERIFY(!popup.isActiveWindow());
    }

    // Each state is said once; a counter's tick and a word replaced at once
    // are shown without a word; what is still on show is not said twice,
    // while the same words after a hide are news again.
    void announcements_data() {
        QTest::addColumn<QStringList>("steps");  // "text|spoken" (spoken defaults to the text), or "hide"
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a dictation") << QStringList{"Recording…", "Transcribing… 0s|Transcribing…", "Transcribing… 1s|",
                                                    "Contacting model…|", "Transcribing… 2s|", "Copied!|",
                                                    "Copied to clipboard!", "Copied to clipboard!"}
                                     << QStringList{"Recording…", "Transcribing…", "Copied to clipboard!"};
        QTest::newRow("the same words after a hide") << QStringList{"Recording…", "hide", "Recording…"}
                                                     << QStringList{"Recording…", "Recording…"};
        QTest::newRow("a failure, retried, failing again")
            << QStringList{"Failed: x (click to retry)", "Retrying…|", "Transcribing… 0s|Transcribing…",
                           "Failed: x (click to retry)"}
            << QStringList{"Failed: x (click to retry)", "Transcribing…", "Failed: x (click to retry)"};
        QTest::newRow("only quiet words") << QStringList{"Transcribing… 5s|", "Copied!|"} << QStringList{};
    }

    void announcements() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        std::vector<QString> heard;
        announced = &heard;
        QAccessible::installUpdateHandler(record_announcement);
        QVERIFY2(bridge_on && QAccessible::isActive(), "the accessibility bridge is off");
        {
            QWidget host;
            QVERIFY(show_host(host, QPoint(300, 300)));
            StatusPopup popup(&host);
            for (const QString &step : steps) {
                if (step == QLatin1String("hide")) {
                    popup.hideMessage();
                    continue;
                }
                const QStringList parts = step.split(QLatin1Char('|'));
                if (parts.size() == 1) {
                    popup.showMessage(parts.first());
                } else {
                    popup.showMessage(parts.first(), parts.last());
                }
                QCOMPARE(popup.text(), parts.first());
            }
        }
        QAccessible::installUpdateHandler(nullptr);
        announced = nullptr;
        QCOMPARE(QStringList(heard.begin(), heard.end()), expected);
    }

    // To a screen reader the bubble is a notification named after what it
    // shows, whose text is what it last said.
    void accessible_description() {
        QWidget host;
        QVERIFY(show_host(host, QPoint(300, 300)));
        StatusPopup popup(&host);
        popup.showMessage(QStringLiteral("Transcribing… 0s"), QStringLiteral("Transcribing…"));
        popup.showMessage(QStringLiteral("Transcribing… 3s"), QString());
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&popup);
        QVERIFY(face);
        QCOMPARE(face->role(), QAccessible::Notification);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Transcribing… 3s"));
        QAccessibleTextInterface *text = face->textInterface();
        QVERIFY(text);
        QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("Transcribing…"));
    }
};

QTEST_MAIN(TestStatusPopup)
#include "test_status_popup.moc"
