#include "app/components/help_menu.h"

#include "app/styles/styles.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"
#include "app/utils/url_utils.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

#include <exception>

namespace {

HelpLinkOpener &link_opener_slot() {
    static HelpLinkOpener opener;
    return opener;
}

HelpDialogFactory &dialog_factory_slot() {
    static HelpDialogFactory factory;
    return factory;
}

bool open_link(const QString &url) {
    const HelpLinkOpener &opener = link_opener_slot();
    return opener ? opener(url) : open_external_url(url);
}

// A missing picture leaves the button without an icon; nothing to report.
QIcon asset_icon(const QString &name) {
    const QString path = QDir(ASSETS_DIR()).filePath(name);
    return QFileInfo::exists(path) ? QIcon(path) : QIcon();
}

const QString HIRE_SUBJECT = QStringLiteral("Sonavel - Hiring Inquiry");

QStringList hire_paragraphs() {
    return {QStringLiteral("Hi %1,").arg(AUTHOR_FIRST_NAME),
            QStringLiteral("I am interested in discussing a potential project opportunity with you."),
            QStringLiteral("Best regards,")};
}

QString bold_item(const QString &label, const QString &text) {
    return QStringLiteral("<li><b>%1</b>%2</li>").arg(label.toHtmlEscaped(), text.toHtmlEscaped());
}

// Each tab is a browser on a plain page. Links in the texts go straight to the
// desktop's handler; the browser's own sheet wins over the dialog's.
QWidget *browser_page(const QString &html, const QString &title, QTextBrowser **browser_out = nullptr) {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(15, 15, 15, 15);
    auto *browser = new QTextBrowser(page);
    // The keyboard reaches the text (to read it and follow its links); a screen
    // reader names it after its tab.
    browser->setAccessibleName(title);
    browser->setOpenExternalLinks(true);
    browser->document()->setDefaultStyleSheet(QStringLiteral("a { color: %1; }").arg(HELP_LINK_COLOR));
    browser->setHtml(html);
    browser->setStyleSheet(
        QStringLiteral("QTextBrowser { background-color: #202020; border: none; color: #ffffff; }"));
    layout->addWidget(browser);
    if (browser_out) *browser_out = browser;
    return page;
}

}  // namespace

void set_help_link_opener(HelpLinkOpener opener) { link_opener_slot() = std::move(opener); }

void set_help_dialog_factory(HelpDialogFactory factory) { dialog_factory_slot() = std::move(factory); }

HelpDialog::HelpDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Sonavel Help"));
    setModal(true);
    setFixedSize(600, 570);
    setStyleSheet(HELP_DIALOG_STYLE);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    _setup_ui();
}

QString HelpDialog::hire_mailto_address() {
    // The line breaks are written already encoded; the rest stays plain text,
    // which mail clients accept.
    return QStringLiteral("mailto:") + AUTHOR_EMAIL + QStringLiteral("?subject=") + HIRE_SUBJECT +
           QStringLiteral("&body=") + hire_paragraphs().join(QStringLiteral("%0D%0A%0D%0A"));
}

QString HelpDialog::hire_webmail_address() {
    return WEBMAIL_COMPOSE_URL + QStringLiteral("?view=cm&fs=1&to=") + AUTHOR_EMAIL + QStringLiteral("&su=") +
           form_url_encode(HIRE_SUBJECT) + QStringLiteral("&body=") +
           form_url_encode(hire_paragraphs().join(QStringLiteral("\n\n")));
}

void HelpDialog::_setup_ui() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(10);

    auto *title = new QLabel(QStringLiteral("Sonavel Help"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto *contact = new QVBoxLayout;
    contact->setSpacing(8);

    auto *first_row = new QHBoxLayout;
    auto *hire_me = new QPushButton(asset_icon(QStringLiteral("email.svg")), QStringLiteral(" Hire Me"), this);
    hire_me->setIconSize(QSize(16, 16));
    hire_me->setObjectName(QStringLiteral("hireMeButton"));
    // Named without the spaces that set the text off from the icon.
    hire_me->setAccessibleName(QStringLiteral("Hire Me"));
    hire_me->setMinimumWidth(120);
    connect(hire_me, &QPushButton::clicked, this, &HelpDialog::_open_email_client);
    first_row->addStretch();
    first_row->addWidget(hire_me);
    first_row->addStretch();
    contact->addLayout(first_row);

    auto *second_row = new QHBoxLayout;
    second_row->setSpacing(15);
    auto *linkedin =
        new QPushButton(asset_icon(QStringLiteral("linkedin.svg")), QStringLiteral("  Hire via LinkedIn"), this);
    linkedin->setObjectName(QStringLiteral("linkedinButton"));
    linkedin->setAccessibleName(QStringLiteral("Hire via LinkedIn"));
    linkedin->setMinimumSize(150, 40);
    linkedin->setIconSize(QSize(20, 20));
    connect(linkedin, &QPushButton::clicked, this, &HelpDialog::_open_linkedin_profile);
    auto *whatsapp =
        new QPushButton(asset_icon(QStringLiteral("whatsapp.svg")), QStringLiteral("  Hire via WhatsApp"), this);
    whatsapp->setObjectName(QStringLiteral("whatsappButton"));
    whatsapp->setAccessibleName(QStringLiteral("Hire via WhatsApp"));
    whatsapp->setMinimumSize(150, 40);
    whatsapp->setIconSize(QSize(20, 20));
    connect(whatsapp, &QPushButton::clicked, this, &HelpDialog::_open_whatsapp_chat);
    second_row->addStretch();
    second_row->addWidget(linkedin);
    second_row->addWidget(whatsapp);
    second_row->addStretch();
    contact->addLayout(second_row);
    layout->addLayout(contact);

    tab_widget = new QTabWidget(this);
    tab_widget->setObjectName(QStringLiteral("helpTabs"));
    // The four fixed-width tabs fit; arrows would only hide the last one.
    tab_widget->setUsesScrollButtons(false);
    _add_api_tab();
    _add_features_tab();
    _add_interface_tab();
    _add_community_tab();
    layout->addWidget(tab_widget);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("dialogButton"));
    close->setFixedSize(100, 30);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    // Tab goes round in reading order: the contact buttons, the tabs, the page
    // shown (its text, then its button), Close. The pages are made apart and
    // put in later, which would leave them at the end of the way round.
    QWidget *previous = whatsapp;
    const auto then = [&previous](QWidget *next) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    };
    then(tab_widget);
    for (int i = 0; i < tab_widget->count(); ++i) {
        const QWidget *page = tab_widget->widget(i);
        if (auto *text = page->findChild<QTextBrowser *>()) then(text);
        for (QPushButton *button : page->findChildren<QPushButton *>()) then(button);
    }
    then(close);
}

void HelpDialog::_add_api_tab() {
    const QString html =
        QStringLiteral("<h3>API Setup</h3><ol>"
                       "<li>Open <b>Settings</b> (gear icon).</li>"
                       "<li>Paste your <b>Gemini API key</b> in the API field.<a href=\"%1\">Get API key</a></li>"
                       "<li>Click <b>Apply</b>.</li>"
                       "</ol>"
                       "<p>Tip: You can change language, modes, and shortcuts in Settings anytime.</p>")
            .arg(GEMINI_API_KEY_URL.toHtmlEscaped());
    tab_widget->addTab(browser_page(html, QStringLiteral("API Setup")), QStringLiteral("API Setup"));
}

void HelpDialog::_add_features_tab() {
    QString html = QStringLiteral("<h3>Features</h3><ul>");
    html += bold_item(QStringLiteral("Transcribe"), QStringLiteral(": Record your voice and convert to text quickly."));
    html += bold_item(QStringLiteral("Enhance Mode"),
                      QStringLiteral(": Improve clarity, grammar, and readability of output."));
    html += bold_item(QStringLiteral("JSON Mode"), QStringLiteral(": Return structured JSON for advanced workflows."));
    html += bold_item(QStringLiteral("Auto Paste Mode"),
                      QStringLiteral(": Paste the result into the active application automatically."));
    html += bold_item(QStringLiteral("Auto Enter Mode"),
                      QStringLiteral(": Press Enter after pasting (useful for chat apps)."));
    html += QStringLiteral("</ul><h3>Shortcuts</h3><ul>");
    html += QStringLiteral("<li><b>Shortcut for Opening Sonavel</b>: Configurable in Settings. Default: Windows: "
                           "<b>Alt+X</b>, macOS: <b>Option+X</b> (⌥X)</li>");
    html += bold_item(QStringLiteral("Global Shortcut"), QStringLiteral(": Configurable in Settings."));
    html += bold_item(QStringLiteral("Mic / Visualizer Click"), QStringLiteral(": Click to start/stop recording in-app."));
    html += QStringLiteral("</ul>");
    tab_widget->addTab(browser_page(html, QStringLiteral("Features")), QStringLiteral("Features"));
}

void HelpDialog::_add_interface_tab() {
    QString html = QStringLiteral("<h3>Usage</h3><ul>");
    html += bold_item(QStringLiteral("Mic Button"),
                      QStringLiteral(": Starts/stops recording. Shows a live visualizer while recording."));
    html += bold_item(QStringLiteral("Status"),
                      QStringLiteral(": Short messages appear to indicate recording, processing, and completion."));
    html += bold_item(QStringLiteral("Retry"),
                      QStringLiteral(": If transcription fails, you'll see a Retry flow with a Cancel button."));
    html += bold_item(QStringLiteral("Dictation Shortcut"),
                      QStringLiteral(": Choose one in Settings to dictate without leaving the application you "
                                     "are writing in. Press it to start recording and press it again to stop; with "
                                     "Hold to talk on, speak while you hold it down and let go to stop. The text is "
                                     "pasted where you were typing. The pill never takes your keyboard focus, so "
                                     "clicking the microphone works the same way."));
    html += bold_item(QStringLiteral("Menu and Tray Icon"),
                      QStringLiteral(": Right-click the pill, or use the Sonavel icon in the system tray, to start "
                                     "or stop a dictation, open Settings or Help, hide or show the pill, or quit. "
                                     "A click on the tray icon shows or hides the pill."));
    html += bold_item(QStringLiteral("Recent Transcripts"),
                      QStringLiteral(": The menu lists your latest transcripts; choose one to copy it to the "
                                     "clipboard again. They are kept only while Sonavel runs unless you turn on "
                                     "Keep transcripts after quitting in Settings, which keeps the last 100 in "
                                     "history.jsonl in the settings folder. Clear recent transcripts empties the "
                                     "list (and that file)."));
    html += bold_item(QStringLiteral("Microphone"),
                      QStringLiteral(": Pick in Settings the input to record from, by the name your sound settings "
                                     "give it, or leave it on System default. The bar beside it moves while that "
                                     "microphone hears you. If the chosen one is unplugged, Sonavel records from the "
                                     "default and says so, and uses yours again once it is back."));
    html += bold_item(QStringLiteral("Vocabulary"),
                      QStringLiteral(": Names, product names and terms the model should spell exactly as you "
                                     "wrote them, one per line or separated by commas (up to 100 terms)."));
    html += bold_item(QStringLiteral("Compact upload"),
                      QStringLiteral(": On a slow or metered connection (a phone's hotspot, a busy café, a remote "
                                     "desktop), switch it on in Settings: the audio is sent as Ogg Vorbis, about a "
                                     "twelfth of the size, so the text comes back sooner. On a fast connection it "
                                     "makes little difference."));
    html += QStringLiteral("</ul>");
    tab_widget->addTab(browser_page(html, QStringLiteral("Interface")), QStringLiteral("Interface"));
}

void HelpDialog::_add_community_tab() {
    const QString contact = QStringLiteral("<p style=\"margin-top: 18px;\">Contact: <a href=\"mailto:%1\">%1</a></p>")
                                .arg(AUTHOR_EMAIL.toHtmlEscaped());
    QWidget *page = browser_page(COMMUNITY_TEXT() + contact, QStringLiteral("Community"));

    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *coffee = new QPushButton(QStringLiteral("☕ Buy Me a Coffee"), page);
    coffee->setObjectName(QStringLiteral("coffeeButton"));
    coffee->setAccessibleName(QStringLiteral("Buy Me a Coffee"));
    // The support page is a courtesy: when it can't be opened there is nothing
    // the user needs to be told.
    connect(coffee, &QPushButton::clicked, this, [] {
        try {
            open_link(SUPPORT_URL);
        } catch (...) {
        }
    });
    row->addWidget(coffee);
    row->addStretch();
    static_cast<QVBoxLayout *>(page->layout())->addLayout(row);

    tab_widget->addTab(page, QStringLiteral("Community"));
}

void HelpDialog::_open_email_client() {
    try {
        if (open_link(hire_mailto_address())) return;
        if (open_link(hire_webmail_address())) return;
        _show_email_fallback_message();
    } catch (...) {
        print_line(QStringLiteral("Error opening email client: %1").arg(exception_text(std::current_exception())));
        _show_email_fallback_message();
    }
}

void HelpDialog::_open_linkedin_profile() {
    try {
        if (!open_link(AUTHOR_LINKEDIN_URL)) _show_contact_fallback_message(QStringLiteral("LinkedIn"));
    } catch (...) {
        print_line(QStringLiteral("Error opening LinkedIn profile: %1").arg(exception_text(std::current_exception())));
        _show_contact_fallback_message(QStringLiteral("LinkedIn"));
    }
}

void HelpDialog::_open_whatsapp_chat() {
    try {
        if (!open_link(WHATSAPP_CHAT_URL)) _show_contact_fallback_message(QStringLiteral("WhatsApp"));
    } catch (...) {
        print_line(QStringLiteral("Error opening WhatsApp chat: %1").arg(exception_text(std::current_exception())));
        _show_contact_fallback_message(QStringLiteral("WhatsApp"));
    }
}

void HelpDialog::_show_email_fallback_message() {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Email Not Available"));
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("Unable to open your default email client."));
    box.setInformativeText(QStringLiteral("You can email me at:\n\n📧 ") + AUTHOR_EMAIL);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void HelpDialog::_show_contact_fallback_message(const QString &platform) {
    QString details;
    if (platform == QLatin1String("LinkedIn")) {
        details = QStringLiteral("Please visit my LinkedIn profile manually:\n\n🔗 ") + AUTHOR_LINKEDIN_URL;
    } else {
        details = QStringLiteral("Please contact me via WhatsApp manually:\n\n📱 ") + AUTHOR_PHONE +
                  QStringLiteral("\n\nYou can also search for this number in WhatsApp.");
    }
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("%1 Not Available").arg(platform));
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("Unable to open %1.").arg(platform));
    box.setInformativeText(details);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void show_help(QWidget *parent) {
    try {
        const HelpDialogFactory &factory = dialog_factory_slot();
        std::unique_ptr<QDialog> dialog = factory ? factory(parent) : std::make_unique<HelpDialog>(parent);
        dialog->exec();
    } catch (...) {
        QMessageBox box(parent);
        box.setWindowTitle(QStringLiteral("Help Error"));
        box.setIcon(QMessageBox::Critical);
        box.setText(QStringLiteral("Failed to open the Help dialog."));
        box.setInformativeText(exception_text(std::current_exception()));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    }
}
