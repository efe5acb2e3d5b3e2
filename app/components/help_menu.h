#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

class QTabWidget;

// The help window: setup, features and usage in four tabs, a support button and
// a row of contact buttons (e-mail, LinkedIn, WhatsApp). Dark, frameless, fixed
// in size and modal.
class HelpDialog : public QDialog {
    Q_OBJECT

public:
    explicit HelpDialog(QWidget *parent = nullptr);

    QTabWidget *tab_widget = nullptr;

    // The addresses the e-mail button tries, in order: the mail client with a
    // prepared message, then the web-mail compose page with the same message.
    static QString hire_mailto_address();
    static QString hire_webmail_address();

private:
    void _setup_ui();
    void _add_api_tab();
    void _add_features_tab();
    void _add_interface_tab();
    void _add_community_tab();
    void _open_email_client();
    void _open_linkedin_profile();
    void _open_whatsapp_chat();
    void _show_email_fallback_message();
    void _show_contact_fallback_message(const QString &platform);
};

// Builds a help dialog on `parent` (may be null) and runs it modally. Should
// that fail, a "Help Error" box says so instead.
void show_help(QWidget *parent);

// The opener that the help dialog's contact and support buttons use; it says
// whether the address was accepted and may throw. Tests put a recording fake
// here; an empty function restores open_external_url.
using HelpLinkOpener = std::function<bool(const QString &url)>;
void set_help_link_opener(HelpLinkOpener opener);

// What show_help builds and runs. Tests put a failing factory here to reach the
// "Help Error" box; an empty function restores the HelpDialog.
using HelpDialogFactory = std::function<std::unique_ptr<QDialog>(QWidget *parent)>;
void set_help_dialog_factory(HelpDialogFactory factory);
