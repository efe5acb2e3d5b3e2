#pragma once

#include <QList>
#include <QString>

// Fixed values of the whole program. Paths are computed once, on first use, from
// the home directory of that moment, and never change during the run.

const QString &CONFIG_DIR();   // ~/.sonavel, or ~/Library/Application Support/Sonavel on macOS
const QString &AUDIOS_DIR();   // CONFIG_DIR/audios
const QString &ASSETS_DIR();   // installed share/sonavel/assets, or assets/ of the source tree
const QString &ICON_PATH();    // ASSETS_DIR/icon.png

inline const QString APP_NAME = QStringLiteral("Sonavel");
inline const QString DEFAULT_SHORTCUT = QStringLiteral("Alt+X");
inline constexpr int MAX_AUDIO_AGE_SEC = 86400;
inline const QString DEFAULT_AUDIO_QUALITY = QStringLiteral("Fast");
// Only Windows reads it, relative to HKEY_CURRENT_USER.
inline const QString STARTUP_REG_PATH = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");

struct Language {
    QString name;  // what the settings dialog lists, the settings file stores and the prompt names
    QString code;
};
// In the order the settings dialog lists them.
const QList<Language> &LANGUAGES();

// Addresses opened outside the program. The model service's pages are real (users
// need them to get a key); the project's own support page, repository and the
// author's contact details are placeholders of this project, changed here only.
inline const QString ORGANIZATION_NAME = QStringLiteral("harrowdell");
inline const QString ORGANIZATION_DOMAIN = QStringLiteral("harrowdell.example");
inline const QString APP_VERSION = QStringLiteral("1.0.0");
inline const QString GEMINI_API_KEY_URL = QStringLiteral("https://aistudio.google.com/app/apikey");
inline const QString GEMINI_DEVELOPER_URL = QStringLiteral("https://ai.google.dev/");
inline const QString SUPPORT_URL = QStringLiteral("https://www.buymeacoffee.com/sonavel");
inline const QString REPOSITORY_URL = QStringLiteral("https://github.com/harrowdell/sonavel");
inline const QString AUTHOR_NAME = QStringLiteral("Harrowdell team");
inline const QString AUTHOR_FIRST_NAME = QStringLiteral("there");
inline const QString AUTHOR_EMAIL = QStringLiteral("hello@harrowdell.example");
inline const QString AUTHOR_PHONE = QStringLiteral("+10000000000");
inline const QString AUTHOR_LINKEDIN_URL = QStringLiteral("https://www.linkedin.com/company/harrowdell");
inline const QString WEBMAIL_COMPOSE_URL = QStringLiteral("https://mail.google.com/mail/");
inline const QString WHATSAPP_CHAT_URL = QStringLiteral(
    "https://wa.me/10000000000?text=Hi%20there%2C%20I%20found%20the%20Sonavel%20application%20and%20"
    "would%20like%20to%20discuss%20a%20potential%20project%20opportunity%20with%20you.");

// The model service's address; SONAVEL_GEMINI_BASE_URL replaces it (tests, proxies).
inline const QString GEMINI_DEFAULT_BASE_URL = QStringLiteral("https://generativelanguage.googleapis.com");
