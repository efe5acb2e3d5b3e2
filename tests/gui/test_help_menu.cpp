#include "app/components/help_menu.h"
#include "app/utils/constants.h"
#include "app/utils/url_utils.h"
#include "support/captured_stdout.h"
#include "support/environment.h"
#include "support/message_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <stdexcept>

namespace {

// What a message box is expected to show.
struct Box {
    QString title;
    QString text;
    QString informative;
};

// Stands in for the link opener: records each address and answers from a
// script (1 opened, 0 refused, -1 throws "boom"; refuses past its end).
class FakeOpener {
public:
    explicit FakeOpener(QList<int> script = {}) : _script(std::move(script)) {
        set_help_link_opener([this](const QString &url) {
            calls << url;
            const int answer = _script.isEmpty() ? 0 : _script.takeFirst();
            if (answer < 0) throw std::runtime_error("boom");
            return answer == 1;
        });
    }
    ~FakeOpener() { set_help_link_opener({}); }
    QStringList calls;

private:
    QList<int> _script;
};

QTextBrowser *browser_of_tab(HelpDialog &dialog, int index) {
    return dialog.tab_widget->widget(index)->findChild<QTextBrowser *>();
}

QStringList links_in(QTextBrowser *browser) {
    QStringList links;
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !links.contains(format.anchorHref())) links << format.anchorHref();
        }
    }
    return links;
}

QColor colour_inside(QWidget *widget, QPoint at) { return widget->grab().toImage().pixelColor(at); }

bool near(QColor a, QColor b) {
    return qAbs(a.red() - b.red()) <= 3 && qAbs(a.green() - b.green()) <= 3 && qAbs(a.blue() - b.blue()) <= 3;
}

const QString EXPECTED_MAILTO = QStringLiteral("mailto:") + AUTHOR_EMAIL +
                                QStringLiteral("?subject=Sonavel - Hiring Inquiry&body=Hi ") + AUTHOR_FIRST_NAME +
                                QStringLiteral(",%0D%0A%0D%0AI am interested in discussing a potential project "
                                               "opportunity with you.%0D%0A%0D%0ABest regards,");
// The first name goes through form encoding; the test's name needs none.
const QString EXPECTED_WEBMAIL =
    WEBMAIL_COMPOSE_URL + QStringLiteral("?view=cm&fs=1&to=") + AUTHOR_EMAIL +
    QStringLiteral("&su=Sonavel+-+Hiring+Inquiry&body=Hi+") + AUTHOR_FIRST_NAME +
    QStringLiteral("%2C%0A%0AI+am+interested+in+discussing+a+potential+project+opportunity+with+you.%0A%0ABest+regards%2C");

const Box EMAIL_BOX{QStringLiteral("Email Not Available"), QStringLiteral("Unable to open your default email client."),
                    QStringLiteral("You can email me at:\n\n📧 ") + AUTHOR_EMAIL};
const Box LINKEDIN_BOX{QStringLiteral("LinkedIn Not Available"), QStringLiteral("Unable to open LinkedIn."),
                       QStringLiteral("Please visit my LinkedIn profile manually:\n\n🔗 ") + AUTHOR_LINKEDIN_URL};
const Box WHATSAPP_BOX{QStringLiteral("WhatsApp Not Available"), QStringLiteral("Unable to open WhatsApp."),
                       QStringLiteral("Please contact me via WhatsApp manually:\n\n📱 ") + AUTHOR_PHONE +
                           QStringLiteral("\n\nYou can also search for this number in WhatsApp.")};

}  // namespace

Q_DECLARE_METATYPE(Box)

class TestHelpMenu : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // Keep the pointer off the dialog so no button paints its hover colour.
        QCursor::setPos(0, 0);
        for (const QChar c : AUTHOR_FIRST_NAME) {
            QVERIFY2(c.isLetter() && c.unicode() < 128, "the expected web-mail address assumes a plain ASCII name");
        }
    }

    void window_and_tabs() {
        HelpDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Sonavel Help"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.size(), QSize(600, 570));
        QCOMPARE(dialog.minimumSize(), QSize(600, 570));
        QCOMPARE(dialog.maximumSize(), QSize(600, 570));
        QCOMPARE(dialog.windowFlags() & (Qt::WindowType_Mask | Qt::FramelessWindowHint),
                 Qt::Dialog | Qt::FramelessWindowHint);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Sonavel Help"));

        QTabWidget *tabs = dialog.tab_widget;
        QCOMPARE(tabs->objectName(), QStringLiteral("helpTabs"));
        QStringList names;
        for (int i = 0; i < tabs->count(); ++i) names << tabs->tabText(i);
        QCOMPARE(names, (QStringList{"API Setup", "Features", "Interface", "Community"}));
        QVERIFY(!tabs->usesScrollButtons());
        for (QToolButton *arrow : tabs->tabBar()->findChildren<QToolButton *>()) QVERIFY(!arrow->isVisible());
        for (int i = 0; i < tabs->count(); ++i) {
            QTextBrowser *browser = browser_of_tab(dialog, i);
            QVERIFY(browser);
            QVERIFY(browser->openExternalLinks());
        }
    }

    void close_and_escape_data() {
        QTest::addColumn<bool>("escape");
        QTest::addColumn<int>("result");
        QTest::newRow("Close button accepts") << false << int(QDialog::Accepted);
        QTest::newRow("Escape rejects") << true << int(QDialog::Rejected);
    }
    void close_and_escape() {
        QFETCH(bool, escape);
        QFETCH(int, result);
        HelpDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (escape) {
            QTest::keyClick(&dialog, Qt::Key_Escape);
        } else {
            auto *close = dialog.findChild<QPushButton *>(QStringLiteral("dialogButton"));
            QCOMPARE(close->text(), QStringLiteral("Close"));
            QCOMPARE(close->size(), QSize(100, 30));
            QTest::mouseClick(close, Qt::LeftButton);
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), result);
    }

    void tab_texts_and_links() {
        HelpDialog dialog;
        const QString api = browser_of_tab(dialog, 0)->toPlainText();
        QVERIFY2(api.contains(QStringLiteral("Paste your Gemini API key in the API field.Get API key")), qPrintable(api));
        QVERIFY(api.contains(QStringLiteral("Tip: You can change language, modes, and shortcuts in Settings anytime.")));
        QCOMPARE(links_in(browser_of_tab(dialog, 0)), QStringList{GEMINI_API_KEY_URL});

        const QString features = browser_of_tab(dialog, 1)->toPlainText();
        QVERIFY2(features.contains(QString::fromUtf8(
                     "Shortcut for Opening Sonavel: Configurable in Settings. Default: Windows: Alt+X, macOS: "
                     "Option+X (⌥X)")),
                 qPrintable(features));
        QVERIFY(features.contains(QStringLiteral("Auto Enter Mode: Press Enter after pasting (useful for chat apps).")));

        const QString usage = browser_of_tab(dialog, 2)->toPlainText();
        QVERIFY(usage.contains(
            QStringLiteral("Retry: If transcription fails, you'll see a Retry flow with a Cancel button.")));
        // What the compact upload does, and when it is worth switching on.
        QVERIFY2(usage.contains(QStringLiteral("Compact upload: On a slow or metered connection")), qPrintable(usage));
        QVERIFY(usage.contains(QStringLiteral("the audio is sent as Ogg Vorbis, about a twelfth of the size")));

        QTextBrowser *community = browser_of_tab(dialog, 3);
        const QString text = community->toPlainText();
        QVERIFY(text.contains(QString::fromUtf8("Sonavel is an open-source project built with ❤️ by the ") + AUTHOR_NAME));
        QVERIFY(text.contains(QStringLiteral("GitHub Repository: Star the project, report issues, or contribute code")));
        QVERIFY(text.trimmed().endsWith(QStringLiteral("Contact: ") + AUTHOR_EMAIL));
        QCOMPARE(links_in(community), (QStringList{REPOSITORY_URL, QStringLiteral("mailto:") + AUTHOR_EMAIL}));
    }

    // The sheet reaches each widget through its object name.
    void painted_colours_data() {
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("hire me") << "hireMeButton" << QColor("#00C851");
        QTest::newRow("LinkedIn") << "linkedinButton" << QColor("#0077B5");
        QTest::newRow("WhatsApp") << "whatsappButton" << QColor("#25D366");
        QTest::newRow("Close") << "dialogButton" << QColor("#2d2d2d");
        QTest::newRow("coffee") << "coffeeButton" << QColor("#FFDD00");
    }
    void painted_colours() {
        QFETCH(QString, object_name);
        QFETCH(QColor, colour);
        HelpDialog dialog;
        dialog.tab_widget->setCurrentIndex(3);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *button = dialog.findChild<QPushButton *>(object_name);
        QVERIFY(button && button->isVisible());
        const QColor seen = colour_inside(button, QPoint(7, button->height() / 2));
        QVERIFY2(near(seen, colour), qPrintable(seen.name()));
        QVERIFY(near(colour_inside(&dialog, QPoint(3, 3)), QColor("#1e1e1e")));
        // The browsers' own sheet wins over the dialog's #2d2d2d.
        QTextBrowser *browser = browser_of_tab(dialog, 3);
        QVERIFY2(near(colour_inside(browser, QPoint(2, 2)), QColor("#202020")),
                 qPrintable(colour_inside(browser, QPoint(2, 2)).name()));
    }

    void contact_buttons_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QStringList>("expected_calls");
        QTest::addColumn<QList<Box>>("expected_boxes");
        QTest::addColumn<QString>("expected_output");

        QTest::newRow("mail client opens: web mail never tried")
            << "hireMeButton" << QList<int>{1} << QStringList{EXPECTED_MAILTO} << QList<Box>{} << QString();
        QTest::newRow("web mail opens")
            << "hireMeButton" << QList<int>{0, 1} << QStringList{EXPECTED_MAILTO, EXPECTED_WEBMAIL} << QList<Box>{}
            << QString();
        QTest::newRow("both fail: one box")
            << "hireMeButton" << QList<int>{0, 0} << QStringList{EXPECTED_MAILTO, EXPECTED_WEBMAIL}
            << QList<Box>{EMAIL_BOX} << QString();
        QTest::newRow("mail client throws: one box")
            << "hireMeButton" << QList<int>{-1} << QStringList{EXPECTED_MAILTO} << QList<Box>{EMAIL_BOX}
            << QStringLiteral("Error opening email client: boom\n");
        QTest::newRow("web mail throws: one box")
            << "hireMeButton" << QList<int>{0, -1} << QStringList{EXPECTED_MAILTO, EXPECTED_WEBMAIL}
            << QList<Box>{EMAIL_BOX} << QStringLiteral("Error opening email client: boom\n");

        QTest::newRow("LinkedIn opens") << "linkedinButton" << QList<int>{1} << QStringList{AUTHOR_LINKEDIN_URL}
                                        << QList<Box>{} << QString();
        QTest::newRow("LinkedIn fails") << "linkedinButton" << QList<int>{0} << QStringList{AUTHOR_LINKEDIN_URL}
                                        << QList<Box>{LINKEDIN_BOX} << QString();
        QTest::newRow("LinkedIn throws") << "linkedinButton" << QList<int>{-1} << QStringList{AUTHOR_LINKEDIN_URL}
                                         << QList<Box>{LINKEDIN_BOX}
                                         << QStringLiteral("Error opening LinkedIn profile: boom\n");

        QTest::newRow("WhatsApp opens") << "whatsappButton" << QList<int>{1} << QStringList{WHATSAPP_CHAT_URL}
                                        << QList<Box>{} << QString();
        QTest::newRow("WhatsApp fails") << "whatsappButton" << QList<int>{0} << QStringList{WHATSAPP_CHAT_URL}
                                        << QList<Box>{WHATSAPP_BOX} << QString();
        QTest::newRow("WhatsApp throws") << "whatsappButton" << QList<int>{-1} << QStringList{WHATSAPP_CHAT_URL}
                                         << QList<Box>{WHATSAPP_BOX}
                                         << QStringLiteral("Error opening WhatsApp chat: boom\n");

        // The support button gives no feedback at all.
        QTest::newRow("coffee opens") << "coffeeButton" << QList<int>{1} << QStringList{SUPPORT_URL} << QList<Box>{}
                                      << QString();
        QTest::newRow("coffee fails silently") << "coffeeButton" << QList<int>{0} << QStringList{SUPPORT_URL}
                                               << QList<Box>{} << QString();
        QTest::newRow("coffee throws silently") << "coffeeButton" << QList<int>{-1} << QStringList{SUPPORT_URL}
                                                << QList<Box>{} << QString();
    }
    void contact_buttons() {
        QFETCH(QString, button);
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, expected_calls);
        QFETCH(QList<Box>, expected_boxes);
        QFETCH(QString, expected_output);

        FakeOpener opener(answers);
        HelpDialog dialog;
        dialog.tab_widget->setCurrentIndex(3);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *target = dialog.findChild<QPushButton *>(button);
        QVERIFY(target && target->isVisible());

        QString output;
        std::vector<MessageBoxRecorder::Box> boxes;
        {
            MessageBoxRecorder watcher;
            CapturedStdout capture;
            QTest::mouseClick(target, Qt::LeftButton);
            QTest::qWait(50);  // a box that wrongly appeared later would be caught too
            output = capture.text();
            boxes = watcher.boxes;
        }

        QCOMPARE(opener.calls, expected_calls);
        QCOMPARE(output, expected_output);
        QCOMPARE(qsizetype(boxes.size()), expected_boxes.size());
        for (int i = 0; i < expected_boxes.size(); ++i) {
            QCOMPARE(boxes[i].title, expected_boxes[i].title);
            QCOMPARE(boxes[i].text, expected_boxes[i].text);
            QCOMPARE(boxes[i].informative, expected_boxes[i].informative);
            QCOMPARE(boxes[i].icon, QMessageBox::Information);
            QCOMPARE(boxes[i].parent_address, quintptr(&dialog));
            QVERIFY(boxes[i].modal);
            QCOMPARE(boxes[i].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
        QVERIFY(dialog.isVisible());  // the help stays open whatever happened
    }

    // Through the real opener on a Windows-like system where neither the desktop
    // nor the launcher can open mail but Chrome is installed: the browser gets
    // the mail address, which counts as opened, so web mail is never tried.
    void mail_address_reaches_an_installed_browser() {
        QStringList log;
        UrlOpenMechanisms windows;
        windows.launch_default_browser = [&](const QString &url) {
            log << "launcher " + url;
            return false;
        };
        windows.open_with_desktop_services = [&](const QUrl &) {
            log << QStringLiteral("desktop");
            return false;
        };
        windows.try_installed_browsers = true;
        const QString chrome = QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
        windows.path_exists = [&](const QString &path) { return path == chrome; };
        windows.start_detached = [&](const QString &program, const QString &url) { log << "start " + program + " " + url; };
        windows.environment_value = [](const QString &name) -> std::optional<QString> {
            if (name == QLatin1String("PROGRAMFILES")) return QStringLiteral("C:\\Program Files");
            return std::nullopt;
        };
        QStringList opened;
        set_help_link_opener([&](const QString &url) {
            opened << url;
            return open_external_url_with(url, windows);
        });

        HelpDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        std::vector<MessageBoxRecorder::Box> boxes;
        QString output;
        {
            MessageBoxRecorder watcher;
            CapturedStdout capture;
            QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("hireMeButton")), Qt::LeftButton);
            QTest::qWait(50);
            output = capture.text();
            boxes = watcher.boxes;
        }
        set_help_link_opener({});

        QCOMPARE(opened, QStringList{EXPECTED_MAILTO});
        QCOMPARE(log, (QStringList{"desktop", "launcher " + EXPECTED_MAILTO, "start " + chrome + " " + EXPECTED_MAILTO}));
        QVERIFY(boxes.empty());
        QCOMPARE(output, "DEBUG: Launched browser directly: " + chrome + "\n");
    }

    // Through the real opener and a stand-in xdg-open: when it finds no browser
    // (exit status 3), every mechanism says so and the fallback box shows; when
    // it opens the address, nothing more happens.
    void real_opener_heeds_what_xdg_open_found_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected_runs");
        QTest::addColumn<QList<Box>>("expected_boxes");
        QTest::newRow("LinkedIn opened") << "linkedinButton" << 0 << 1 << QList<Box>{};
        // The web address goes to the launcher, the desktop handler and the launcher again.
        QTest::newRow("LinkedIn without a browser") << "linkedinButton" << 3 << 3 << QList<Box>{LINKEDIN_BOX};
        QTest::newRow("mail opened") << "hireMeButton" << 0 << 1 << QList<Box>{};
        // Two for the mail address, three for the web-mail page.
        QTest::newRow("mail without any handler") << "hireMeButton" << 3 << 5 << QList<Box>{EMAIL_BOX};
    }
    void real_opener_heeds_what_xdg_open_found() {
        QFETCH(QString, button);
        QFETCH(int, status);
        QFETCH(int, expected_runs);
        QFETCH(QList<Box>, expected_boxes);
        const ProgramOnPath xdg_open(QStringLiteral("xdg-open"),
                                     "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/runs\"\nexit " +
                                         QByteArray::number(status) + "\n");
        QVERIFY(xdg_open.ok());

        HelpDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        std::vector<MessageBoxRecorder::Box> boxes;
        {
            MessageBoxRecorder watcher;
            QTest::mouseClick(dialog.findChild<QPushButton *>(button), Qt::LeftButton);
            QTest::qWait(50);
            boxes = watcher.boxes;
        }
        QFile runs(xdg_open.file(QStringLiteral("runs")));
        QVERIFY(runs.open(QIODevice::ReadOnly));
        QCOMPARE(runs.readAll().count('\n'), expected_runs);
        QCOMPARE(qsizetype(boxes.size()), expected_boxes.size());
        for (int i = 0; i < expected_boxes.size(); ++i) {
            QCOMPARE(boxes[i].title, expected_boxes[i].title);
            QCOMPARE(boxes[i].informative, expected_boxes[i].informative);
        }
    }

    void show_help_runs_a_new_modal_dialog_each_time() {
        QWidget parent;
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        for (int round = 0; round < 2; ++round) {
            QPointer<HelpDialog> seen;
            bool was_modal = false;
            QTimer::singleShot(0, [&] {
                QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
                seen = qobject_cast<HelpDialog *>(QApplication::activeModalWidget());
                if (!seen) return;
                was_modal = true;
                QTest::mouseClick(seen->findChild<QPushButton *>(QStringLiteral("dialogButton")), Qt::LeftButton);
            });
            show_help(&parent);
            QVERIFY(was_modal);
            // Closed, gone, nothing kept for the next opening.
            QVERIFY(seen.isNull());
        }
    }

    void show_help_failure_shows_error_box_data() {
        QTest::addColumn<bool>("with_parent");
        QTest::newRow("with a parent") << true;
        QTest::newRow("without a parent") << false;
    }
    void show_help_failure_shows_error_box() {
        QFETCH(bool, with_parent);
        QWidget parent;
        set_help_dialog_factory([](QWidget *) -> std::unique_ptr<QDialog> {
            throw std::runtime_error("no resources left");
        });
        std::vector<MessageBoxRecorder::Box> boxes;
        {
            MessageBoxRecorder watcher;
            show_help(with_parent ? &parent : nullptr);
            boxes = watcher.boxes;
        }
        set_help_dialog_factory({});
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Help Error"));
        QCOMPARE(boxes[0].text, QStringLiteral("Failed to open the Help dialog."));
        QCOMPARE(boxes[0].informative, QStringLiteral("no resources left"));
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].parent_address, with_parent ? quintptr(&parent) : quintptr(0));
        QVERIFY(boxes[0].modal);
        QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
};

QTEST_MAIN(TestHelpMenu)
#include "test_help_menu.moc"
