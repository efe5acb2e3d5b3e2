#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include "build_paths.h"

namespace {

QString join(const QString &a, const QString &b) { return QDir(a).filePath(b); }

QString compute_config_dir() {
    const QString home = QDir::homePath();
    if (QSysInfo::kernelType() == QLatin1String("darwin")) {
        return QDir::toNativeSeparators(join(join(home, QStringLiteral("Library/Application Support")), APP_NAME));
    }
    return QDir::toNativeSeparators(join(home, QStringLiteral(".sonavel")));
}

// An installed program finds its assets under share/sonavel beside its bin
// folder; a program run from a build tree uses the source tree's assets.
QString compute_assets_dir() {
    QStringList candidates;
    if (QCoreApplication::instance()) {
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/sonavel/assets"));
    }
    candidates << QStringLiteral(SONAVEL_INSTALL_DATADIR "/assets");
    const QString source_assets = QStringLiteral(SONAVEL_SOURCE_DIR "/assets");
    // A build tree lives inside (or beside) the source tree: prefer its assets
    // over an older installed copy.
    if (QCoreApplication::instance() &&
        QCoreApplication::applicationDirPath().startsWith(QStringLiteral(SONAVEL_SOURCE_DIR))) {
        candidates.prepend(source_assets);
    }
    for (const QString &dir : candidates) {
        if (QFileInfo(join(dir, QStringLiteral("mic.svg"))).isFile()) {
            return QDir::toNativeSeparators(QDir::cleanPath(dir));
        }
    }
    return QDir::toNativeSeparators(source_assets);
}

}  // namespace

const QString &CONFIG_DIR() {
    static const QString value = compute_config_dir();
    return value;
}

const QString &AUDIOS_DIR() {
    static const QString value = QDir::toNativeSeparators(join(CONFIG_DIR(), QStringLiteral("audios")));
    return value;
}

const QString &ASSETS_DIR() {
    static const QString value = compute_assets_dir();
    return value;
}

const QString &ICON_PATH() {
    static const QString value = QDir::toNativeSeparators(join(ASSETS_DIR(), QStringLiteral("icon.png")));
    return value;
}

const QList<Language> &LANGUAGES() {
    static const QList<Language> value = {
        {QStringLiteral("English"), QStringLiteral("en")},    {QStringLiteral("Urdu"), QStringLiteral("ur")},
        {QStringLiteral("Punjabi"), QStringLiteral("pa")},    {QStringLiteral("Pushto"), QStringLiteral("ps")},
        {QStringLiteral("Hindi"), QStringLiteral("hi")},      {QStringLiteral("Arabic"), QStringLiteral("ar")},
        {QStringLiteral("Spanish"), QStringLiteral("es")},    {QStringLiteral("French"), QStringLiteral("fr")},
        {QStringLiteral("German"), QStringLiteral("de")},     {QStringLiteral("Italian"), QStringLiteral("it")},
        {QStringLiteral("Portuguese"), QStringLiteral("pt")}, {QStringLiteral("Russian"), QStringLiteral("ru")},
        {QStringLiteral("Chinese"), QStringLiteral("zh")},    {QStringLiteral("Japanese"), QStringLiteral("ja")},
        {QStringLiteral("Korean"), QStringLiteral("ko")},     {QStringLiteral("Vietnamese"), QStringLiteral("vi")},
        {QStringLiteral("Thai"), QStringLiteral("th")},       {QStringLiteral("Indonesian"), QStringLiteral("id")},
        {QStringLiteral("Malay"), QStringLiteral("ms")},      {QStringLiteral("Dutch"), QStringLiteral("nl")},
        {QStringLiteral("Turkish"), QStringLiteral("tr")},    {QStringLiteral("Greek"), QStringLiteral("el")},
        {QStringLiteral("Polish"), QStringLiteral("pl")},     {QStringLiteral("Czech"), QStringLiteral("cs")},
        {QStringLiteral("Slovak"), QStringLiteral("sk")},     {QStringLiteral("Bulgarian"), QStringLiteral("bg")},
    };
    return value;
}
