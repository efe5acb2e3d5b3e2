#include "app/core/settings_manager.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString DEFAULTS_LINE = QStringLiteral(
    R"({"shortcut": "Alt+X", "language": "English", "run_at_startup": false, "pin_on_top": true, )"
    R"("enhance_mode": false, "json_prompt_mode": false, "audio_quality": "Fast", "auto_enter_after_paste": false})");

QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

}  // namespace

class TestSettingsManager : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    QString config_path;
    QString api_path;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        QCOMPARE(CONFIG_DIR(), QDir(home.path()).filePath(".sonavel"));
        config_path = QDir(CONFIG_DIR()).filePath("config.json");
        api_path = QDir(CONFIG_DIR()).filePath("api_key.json");
    }

    void init() {
        QDir(CONFIG_DIR()).removeRecursively();
        system_credential_store()->remove(APP_NAME, QStringLiteral("api_key"));
    }

    void first_run_writes_exactly_the_defaults() {
        auto store = std::make_shared<FakeCredentialStore>();
        SettingsManager s(store);
        QCOMPARE(QString::fromLatin1(read_file(config_path)), DEFAULTS_LINE);
        QVERIFY(s.api_key.isEmpty());
        QCOMPARE(s.shortcut, QStringLiteral("Alt+X"));
        QVERIFY(s.pin_on_top);
        // The folder holds the user's preferences: owner only.
        QCOMPARE(QFileInfo(CONFIG_DIR()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                 QFile::Permissions());
    }

    void loading_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("pin_on_top");
        QTest::addColumn<bool>("enhance_mode");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("error_printed");

        QTest::newRow("partial file") << QByteArray(R"({"language": "Urdu"})") << "Urdu" << true << false << "Alt+X"
                                      << false;
        QTest::newRow("all members") << QByteArray(R"({"shortcut": "Ctrl+Shift+D", "language": "German", "pin_on_top": false, "enhance_mode": true})")
                                     << "German" << false << true << "Ctrl+Shift+D" << false;
        QTest::newRow("wrong member types fall back") << QByteArray(R"({"language": 7, "pin_on_top": "no", "enhance_mode": 1, "shortcut": null})")
                                                      << "English" << true << false << "Alt+X" << false;
        QTest::newRow("unknown members ignored") << QByteArray(R"({"language": "Thai", "colour": "red"})") << "Thai"
                                                 << true << false << "Alt+X" << false;
        QTest::newRow("invalid JSON") << QByteArray(R"({"language": "Urdu",)") << "English" << true << false
                                      << "Alt+X" << true;
        QTest::newRow("array top level") << QByteArray(R"(["language", "Urdu"])") << "English" << true << false
                                         << "Alt+X" << true;
    }

    void loading() {
        QFETCH(QByteArray, file);
        QFETCH(QString, language);
        QFETCH(bool, pin_on_top);
        QFETCH(bool, enhance_mode);
        QFETCH(QString, shortcut);
        QFETCH(bool, error_printed);
        write_file(config_path, file);
        auto store = std::make_shared<FakeCredentialStore>();
        store->entries.insert("Sonavel/api_key", "stored-key");

        CapturedStdout out;
        SettingsManager s(store);
        const QString printed = out.text();

        QCOMPARE(s.language, language);
        QCOMPARE(s.pin_on_top, pin_on_top);
        QCOMPARE(s.enhance_mode, enhance_mode);
        QCOMPARE(s.shortcut, shortcut);
        QCOMPARE(printed.contains("Error loading settings: "), error_printed);
        // A file that could not be read stops the load before the key is read.
        QCOMPARE(s.api_key, error_printed ? QString() : QStringLiteral("stored-key"));
        // Loading never rewrites an existing file.
        QCOMPARE(read_file(config_path), file);
    }

    void save_writes_all_members_and_non_ascii_as_escapes() {
        write_file(config_path, R"({"language": "Urdu"})");
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        s.language = QStringLiteral("Fran\u00e7ais \u0627\u0631\u062f\u0648 \U0001F600 \"q\"\\");
        s.save_settings();
        const QByteArray bytes = read_file(config_path);
        const QString expected = QStringLiteral(
            "{\"shortcut\": \"Alt+X\", \"language\": \"Fran\\u00e7ais \\u0627\\u0631\\u062f\\u0648 "
            "\\ud83d\\ude00 \\\"q\\\"\\\\\", \"run_at_startup\": false, \"pin_on_top\": true, "
            "\"enhance_mode\": false, \"json_prompt_mode\": false, \"audio_quality\": \"Fast\", "
            "\"auto_enter_after_paste\": false}");
        QCOMPARE(QString::fromLatin1(bytes), expected);
        for (char c : bytes) QVERIFY(static_cast<unsigned char>(c) < 0x80);
        QVERIFY(!bytes.endsWith('\n'));

        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.language, s.language);
    }

    void key_precedence_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QByteArray>("legacy");
        QTest::addColumn<QString>("expected");
        QTest::newRow("store wins over legacy file") << "from-store" << QByteArray(R"({"api_key": "from-file"})")
                                                     << "from-store";
        QTest::newRow("legacy file when store is empty") << QString() << QByteArray(R"({"api_key": "from-file"})")
                                                         << "from-file";
        QTest::newRow("legacy file with empty key") << QString() << QByteArray(R"({"api_key": ""})") << "";
        QTest::newRow("legacy file without member") << QString() << QByteArray(R"({"key": "x"})") << "";
        QTest::newRow("neither") << QString() << QByteArray() << "";
    }

    void key_precedence() {
        QFETCH(QString, stored);
        QFETCH(QByteArray, legacy);
        QFETCH(QString, expected);
        auto store = std::make_shared<FakeCredentialStore>();
        if (!stored.isEmpty()) store->entries.insert("Sonavel/api_key", stored);
        if (!legacy.isEmpty()) write_file(api_path, legacy);
        SettingsManager s(store);
        QCOMPARE(s.api_key, expected);
        // Reading never removes the legacy file; only saving or deleting the key does.
        QCOMPARE(QFile::exists(api_path), !legacy.isEmpty());
    }

    void unreachable_store_keeps_the_settings_already_read() {
        write_file(config_path, R"({"language": "Greek", "pin_on_top": false})");
        auto store = std::make_shared<FakeCredentialStore>();
        store->failure = "The name org.freedesktop.secrets was not provided by any .service files";
        CapturedStdout out;
        SettingsManager s(store);
        QVERIFY(out.text().contains("Error loading settings: The name org.freedesktop.secrets"));
        QCOMPARE(s.language, QStringLiteral("Greek"));
        QCOMPARE(s.pin_on_top, false);
        QVERIFY(s.api_key.isEmpty());
    }

    void failing_key_operations_keep_the_key() {
        auto store = std::make_shared<FakeCredentialStore>();
        store->entries.insert("Sonavel/api_key", "old");
        SettingsManager s(store);
        store->failure = "locked";
        CapturedStdout out;
        s.save_api_key("new");
        QCOMPARE(s.api_key, QStringLiteral("old"));
        s.delete_api_key();
        QCOMPARE(s.api_key, QStringLiteral("old"));
        const QString printed = out.text();
        QVERIFY(printed.contains("Error saving API key: locked"));
        QVERIFY(printed.contains("Error deleting API key: locked"));
    }

    // The real Secret Service of the test session, through QtKeychain.
    void key_round_trip_through_the_secret_service() {
        const QString key = QStringLiteral("AIza-test-\u00e9-secret-1234567890");
        write_file(api_path, R"({"api_key": "legacy"})");
        CapturedStdout out;
        {
            SettingsManager s;
            QCOMPARE(s.api_key, QStringLiteral("legacy"));
            s.save_api_key(key);
            QCOMPARE(s.api_key, key);
            QVERIFY(!QFile::exists(api_path));
            s.save_settings();
        }
        {
            SettingsManager s;
            QCOMPARE(s.api_key, key);
            s.delete_api_key();
            QVERIFY(s.api_key.isEmpty());
        }
        {
            SettingsManager s;
            QVERIFY(s.api_key.isEmpty());
            s.delete_api_key();  // deleting what is not there is no failure
            QVERIFY(s.api_key.isEmpty());
        }
        const QString printed = out.text();
        QVERIFY2(!printed.contains("Error"), qPrintable(printed));
        QVERIFY(!printed.contains(key));
        QVERIFY(!read_file(config_path).contains(key.toUtf8()));
        QVERIFY(!read_file(config_path).contains("api_key"));
    }

    void unwritable_folder_reports_and_keeps_fields() {
        // The settings folder's place is taken by a file.
        QDir(CONFIG_DIR()).removeRecursively();
        write_file(CONFIG_DIR(), "not a folder");
        CapturedStdout out;
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        s.language = "Dutch";
        s.save_settings();
        const QString printed = out.text();
        QFile::remove(CONFIG_DIR());
        QVERIFY(printed.contains("Error loading settings: "));
        QVERIFY(printed.contains("Error saving settings: "));
        QCOMPARE(s.language, QStringLiteral("Dutch"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsManager)
#include "test_settings_manager.moc"
