#include "app/styles/styles.h"

const QString MAIN_WINDOW_STYLE = QStringLiteral(R"(
#container {
    background-color: rgba(25, 25, 25, 0.85);
    border-radius: 27px;
    border: 1px solid rgba(255, 255, 255, 0.1);
}
QPushButton {
    background-color: transparent;
    border: none;
    border-radius: 13px;
    padding: 3px;
}
QPushButton:hover {
    background-color: rgba(255, 255, 255, 0.15);
}
QPushButton:pressed {
    background-color: rgba(255, 255, 255, 0.25);
}
#micButton {
    background-color: rgba(113, 113, 113, 0.4);
    border-radius: 22px;
    padding: 6px;
    border: 1px solid rgba(255, 255, 255, 0.1);
}
#micButton:hover {
    background-color: rgba(165, 165, 165, 0.6);
}
#micButton:pressed {
    background-color: rgba(40, 40, 40, 0.95);
}
)");

const QString STATUS_LABEL_STYLE = QStringLiteral(R"(
#statusLabel {
    color: #ffffff;
    font-size: 12px;
    font-weight: bold;
    background-color: #202020;
    border-radius: 10px;
    padding: 4px 12px;
    border: 1px solid rgba(255, 255, 255, 0.2);
}
)");

const QString COFFEE_BUTTON_STYLE = QStringLiteral(R"(
QPushButton {
    background-color: #FFDD00;
    border-radius: 13px;
}
QPushButton:hover {
    background-color: #FFE650;
}
QPushButton:pressed {
    background-color: #E5C700;
}
)");

// The help dialog's community text names the project's addresses.
#include "app/utils/constants.h"

const QString HELP_DIALOG_STYLE = QStringLiteral(R"(
QDialog {
    background-color: #1e1e1e;
    color: #ffffff;
}
QLabel#title {
    color: #ffffff;
    font-size: 18px;
    font-weight: bold;
    margin-bottom: 10px;
}
QTabWidget {
    background-color: #1e1e1e;
}
QTabWidget::pane {
    border: 1px solid #3a3a3a;
    border-radius: 5px;
    background-color: #2d2d2d;
}
QTabBar::tab {
    background-color: #2d2d2d;
    color: #ffffff;
    border: 1px solid #3a3a3a;
    border-bottom: none;
    border-top-left-radius: 5px;
    border-top-right-radius: 5px;
    padding: 8px 12px;
    margin-right: 1px;
    min-width: 60px;
    width: 115px;
    text-align: center;
}
QTabBar::tab:selected {
    background-color: #3a3a3a;
    border-bottom: 1px solid #3a3a3a;
}
QTabBar::tab:hover {
    background-color: #3a3a3a;
}
QTextBrowser {
    background-color: #2d2d2d;
    color: #ffffff;
    border: 1px solid #3a3a3a;
    border-radius: 3px;
    padding: 10px;
    selection-background-color: #4a4a4a;
}
QPushButton {
    background-color: #2d2d2d;
    color: #ffffff;
    border: 1px solid #3a3a3a;
    border-radius: 3px;
    padding: 8px 16px;
    font-weight: bold;
}
QPushButton:hover {
    background-color: #3a3a3a;
}
QPushButton:pressed {
    background-color: #4a4a4a;
}
QPushButton#coffeeButton {
    background-color: #FFDD00;
    color: #000000;
    border: none;
}
QPushButton#coffeeButton:hover {
    background-color: #FFE650;
}
QPushButton#coffeeButton:pressed {
    background-color: #E5C700;
}
QPushButton#hireMeButton {
    background-color: #00C851;
    color: #ffffff;
    border: none;
    border-radius: 5px;
    padding: 8px 16px;
    font-weight: bold;
    font-size: 13px;
}
QPushButton#hireMeButton:hover {
    background-color: #00A041;
}
QPushButton#hireMeButton:pressed {
    background-color: #007E33;
}
QPushButton#linkedinButton {
    background-color: #0077B5;
    color: #ffffff;
    border: none;
    border-radius: 6px;
    padding: 10px 20px;
    font-weight: 600;
    font-size: 13px;
    text-align: center;
}
QPushButton#linkedinButton:hover {
    background-color: #005885;
}
QPushButton#whatsappButton {
    background-color: #25D366;
    color: #ffffff;
    border: none;
    border-radius: 6px;
    padding: 10px 20px;
    font-weight: 600;
    font-size: 13px;
    text-align: center;
}
QPushButton#whatsappButton:hover {
    background-color: #1ebe57;
}
QPushButton#whatsappButton:pressed {
    background-color: #17a043;
}
)");

const QString HELP_LINK_COLOR = QStringLiteral("#6cb4ff");

const QString &COMMUNITY_TEXT() {
    static const QString value = [] {
        const auto item = [](const QString &label, const QString &text) {
            return QStringLiteral("<li><b>%1</b>%2</li>").arg(label, text.toHtmlEscaped());
        };
        const QString repository_link = QStringLiteral("<a href=\"%1\">GitHub Repository</a>:")
                                            .arg(REPOSITORY_URL.toHtmlEscaped());
        QString html;
        html += QStringLiteral("<h2>Community &amp; Support</h2>");
        html += QStringLiteral("<p>Sonavel is an open-source project built with ❤️ by the %1</p>")
                    .arg(AUTHOR_NAME.toHtmlEscaped());
        html += QStringLiteral("<h3>🚀 Get Involved</h3><ul>");
        html += item(repository_link, QStringLiteral(" Star the project, report issues, or contribute code"));
        html += item(QStringLiteral("Feature Requests:"), QStringLiteral(" Suggest new features and improvements"));
        html += item(QStringLiteral("Bug Reports:"), QStringLiteral(" Help us identify and fix issues"));
        html += item(QStringLiteral("Documentation:"), QStringLiteral(" Contribute to user guides and developer docs"));
        html += item(QStringLiteral("Translations:"), QStringLiteral(" Help translate Sonavel into other languages"));
        html += QStringLiteral("</ul><h3>💬 Community</h3><ul>");
        html += item(QStringLiteral("GitHub Discussions:"), QStringLiteral(" Ask questions and share ideas"));
        html += item(QStringLiteral("Issue Tracker:"), QStringLiteral(" Report bugs and track development progress"));
        html += item(QStringLiteral("Release Notes:"), QStringLiteral(" Stay updated with the latest features and fixes"));
        html += QStringLiteral("</ul><h3>🏆 Contributors</h3>");
        html += QStringLiteral(
            "<p>Special thanks to all the developers, testers, and users who make Sonavel better:</p><ul>");
        html += item(QStringLiteral("Core Developers:"), QStringLiteral(" Building and maintaining the codebase"));
        html += item(QStringLiteral("Beta Testers:"), QStringLiteral(" Helping identify issues before release"));
        html += item(QStringLiteral("Feature Contributors:"), QStringLiteral(" Adding new functionality and improvements"));
        html += item(QStringLiteral("Community Members:"), QStringLiteral(" Providing feedback, suggestions, and support"));
        html += QStringLiteral("</ul><h3>☕ Support Development</h3>");
        html += QStringLiteral("<p>If Sonavel has been helpful to you, consider supporting the development:</p><ul>");
        html += item(QStringLiteral("Buy Me a Coffee:"), QStringLiteral(" Help fund development and hosting costs"));
        html += item(QStringLiteral("Star on GitHub:"),
                     QStringLiteral(" Show your appreciation and help others discover the project"));
        html += item(QStringLiteral("Share with Friends:"), QStringLiteral(" Spread the word about Sonavel"));
        html += item(QStringLiteral("Contribute Code:"), QStringLiteral(" Submit pull requests and help build new features"));
        html += QStringLiteral("</ul><p><i>Your support helps keep this project active, improving, and free for "
                               "everyone!</i></p>");
        return html;
    }();
    return value;
}
