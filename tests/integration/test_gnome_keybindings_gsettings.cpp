// GNOME's custom shortcuts written and removed through the real GSettings:
// GLib's keyfile backend in a private folder (the store GNOME itself keeps in
// dconf, with the same schemas: those gnome-settings-daemon, mutter,
// gnome-shell and gsettings-desktop-schemas install). The user's own entries
// and the desktop's bindings are seeded there the way GNOME's settings write
// them.

// GIO before Qt: GLib's headers use names that Qt makes keywords.
#include <gio/gio.h>

#include "app/platform/desktop_keybindings.h"
#include "app/platform/linux/core/gnome_keybindings_core.h"
#include "support/keyfile_gsettings.h"
#include "support/shell_words.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString DIR = QString::fromLatin1(GNOME_CUSTOM_KEYBINDINGS_DIR);
const QString TERMINAL = DIR + QStringLiteral("custom0/");
const QString SHOW_HIDE = DIR + QStringLiteral("sonavel-show-hide/");
const QString DICTATION = DIR + QStringLiteral("sonavel-dictation/");
const char *MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
const char *CUSTOM = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

Settings settings(const char *schema_id, const QString &path = {}) {
    GSettingsSchema *schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(), schema_id, TRUE);
    if (!schema) return nullptr;
    Settings result(g_settings_new_full(schema, nullptr, path.isEmpty() ? nullptr : path.toUtf8().constData()));
    g_settings_schema_unref(schema);
    return result;
}

QStringList listed() {
    QStringList paths;
    gchar **strv = g_settings_get_strv(settings(MEDIA_KEYS).get(), "custom-keybindings");
    for (gchar **p = strv; *p; ++p) paths << QString::fromUtf8(*p);
    g_strfreev(strv);
    return paths;
}

void set_listed(const QStringList &paths) {
    std::vector<QByteArray> bytes;
    for (const QString &path : paths) bytes.push_back(path.toUtf8());
    std::vector<const gchar *> strv;
    for (const QByteArray &b : bytes) strv.push_back(b.constData());
    strv.push_back(nullptr);
    g_settings_set_strv(settings(MEDIA_KEYS).get(), "custom-keybindings", strv.data());
}

QString entry_value(const QString &path, const char *key) {
    gchar *value = g_settings_get_string(settings(CUSTOM, path).get(), key);
    const QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

void set_entry(const QString &path, const QString &name, const QString &command, const QString &binding) {
    const Settings entry = settings(CUSTOM, path);
    g_settings_set_string(entry.get(), "name", name.toUtf8().constData());
    g_settings_set_string(entry.get(), "command", command.toUtf8().constData());
    g_settings_set_string(entry.get(), "binding", binding.toUtf8().constData());
}

}  // namespace

class TestGnomeKeybindingsGsettings : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyfileGSettings> config;

private Q_SLOTS:
    void initTestCase() {
        config = std::make_unique<KeyfileGSettings>();
        QVERIFY(config->ok());
        QVERIFY2(settings(MEDIA_KEYS) && settings(CUSTOM, TERMINAL),
                 "gnome-settings-daemon's schemas are missing (scripts/setup.sh --tests installs them)");
    }

    // A user with a custom shortcut of their own, and the desktop's bindings
    // as GNOME ships them.
    void init() {
        g_settings_reset(settings("org.gnome.desktop.wm.keybindings").get(), "switch-applications");
        for (const QString &path : {SHOW_HIDE, DICTATION})
            for (const char *key : {"name", "command", "binding"}) g_settings_reset(settings(CUSTOM, path).get(), key);
        set_entry(TERMINAL, QStringLiteral("Terminal"), QStringLiteral("gnome-terminal"), QStringLiteral("<Primary><Alt>t"));
        set_listed({TERMINAL});
        g_settings_sync();
    }

    void adds_updates_and_removes_only_ours() {
        QVERIFY(!desktop_keybindings_present());
        QCOMPARE(add_desktop_keybindings(QStringLiteral("alt+x"), QStringLiteral("ctrl+shift+d")), QString());
        QCOMPARE(listed(), (QStringList{TERMINAL, SHOW_HIDE, DICTATION}));
        QVERIFY(desktop_keybindings_present());
        const QString program = QCoreApplication::applicationFilePath();
        QCOMPARE(shell_words(entry_value(SHOW_HIDE, "command")), (QStringList{program, QStringLiteral("--show-hide")}));
        QCOMPARE(shell_words(entry_value(DICTATION, "command")), (QStringList{program, QStringLiteral("--toggle")}));
        QCOMPARE(entry_value(SHOW_HIDE, "binding"), QStringLiteral("<Alt>x"));
        QCOMPARE(entry_value(DICTATION, "binding"), QStringLiteral("<Primary><Shift>d"));
        QVERIFY(!entry_value(SHOW_HIDE, "name").isEmpty());
        // Stored where the settings live, not only in this process.
        QFile store(QDir(config->path()).filePath(QStringLiteral("glib-2.0/settings/keyfile")));
        QVERIFY(store.open(QIODevice::ReadOnly));
        QVERIFY(store.readAll().contains("sonavel-dictation"));

        // Again, with other keys: one entry each, following them.
        QCOMPARE(add_desktop_keybindings(QStringLiteral("alt+x"), QStringLiteral("meta+d")), QString());
        QCOMPARE(listed(), (QStringList{TERMINAL, SHOW_HIDE, DICTATION}));
        QCOMPARE(entry_value(DICTATION, "binding"), QStringLiteral("<Super>d"));

        // Without a dictation key its entry goes.
        QCOMPARE(add_desktop_keybindings(QStringLiteral("alt+x"), QString()), QString());
        QCOMPARE(listed(), (QStringList{TERMINAL, SHOW_HIDE}));
        QCOMPARE(entry_value(DICTATION, "binding"), QString());

        QCOMPARE(remove_desktop_keybindings(), QString());
        QCOMPARE(listed(), QStringList{TERMINAL});
        QVERIFY(!desktop_keybindings_present());
        QCOMPARE(entry_value(SHOW_HIDE, "command"), QString());
        QCOMPARE(entry_value(TERMINAL, "name"), QStringLiteral("Terminal"));
        QCOMPARE(entry_value(TERMINAL, "command"), QStringLiteral("gnome-terminal"));
        QCOMPARE(entry_value(TERMINAL, "binding"), QStringLiteral("<Primary><Alt>t"));
    }

    // Each schema GNOME binds keys in is read, with its current values: the
    // refusal names the action, and nothing is written.
    void keys_gnome_uses_are_refused_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("action");
        QTest::newRow("window manager") << "alt+tab" << "Switch applications";
        QTest::newRow("media keys") << "meta+l" << "Lock screen";
        QTest::newRow("shell") << "meta+a" << "Show Applications";
        QTest::newRow("mutter") << "meta+left" << "View split on left";
        QTest::newRow("mutter on Wayland") << "meta+escape" << "Re-enable shortcuts";
        QTest::newRow("the user's custom shortcut") << "ctrl+alt+t" << "Terminal";
    }

    void keys_gnome_uses_are_refused() {
        QFETCH(QString, keys);
        QFETCH(QString, action);
        const QString error = add_desktop_keybindings(QStringLiteral("alt+x"), keys);
        QVERIFY2(error.contains(action), qPrintable(error));
        QVERIFY2(error.contains(keys), qPrintable(error));
        QCOMPARE(listed(), QStringList{TERMINAL});
        QCOMPARE(entry_value(SHOW_HIDE, "binding"), QString());
    }

    // What the user changed counts, not the schema's default.
    void a_key_the_user_freed_can_be_taken() {
        const char *none[] = {nullptr};
        g_settings_set_strv(settings("org.gnome.desktop.wm.keybindings").get(), "switch-applications", none);
        QCOMPARE(add_desktop_keybindings(QStringLiteral("alt+x"), QStringLiteral("alt+tab")), QString());
        QCOMPARE(entry_value(DICTATION, "binding"), QStringLiteral("<Alt>Tab"));
    }
};

QTEST_GUILESS_MAIN(TestGnomeKeybindingsGsettings)
#include "test_gnome_keybindings_gsettings.moc"
