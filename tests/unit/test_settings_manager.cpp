#include "app/core/settings_manager.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"
#include "support/fifo_ends.h"
#include "support/first_run_config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {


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
        // The key is read whatever became of config.json.
        QCOMPARE(s.api_key, QStringLiteral("stored-key"));
        // Loading never rewrites an existing file.
        QCOMPARE(read_file(config_path), file);
    }

    void damaged_config_is_kept_beside_the_new_one() {
        // (Not a raw string: moc loses its way in one with an odd number of quotes.)
        const QByteArray cut_short = "{\"shortcut\": \"Ctrl+Alt+K\", \"language\": \"Ur";
        const QString kept = config_path + ".bad";
        write_file(kept, "an older damaged file");
        write_file(config_path, cut_short);
        CapturedStdout out;
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        // Loading leaves the damaged file where it is.
        QCOMPARE(read_file(config_path), cut_short);
        QCOMPARE(read_file(kept), QByteArray("an older damaged file"));

        s.language = "Dutch";
        s.save_settings();
        s.save_settings();
        const QStringList lines = out.finish();
        QCOMPARE(read_file(kept), cut_short);
        QCOMPARE(QString::fromLatin1(read_file(config_path)), s.settings_json());
        // Said once, at the save that set it aside.
        QCOMPARE(lines.filter("Damaged settings file kept as ").size(), 1);
        QVERIFY2(lines.contains("Damaged settings file kept as " + kept), qPrintable(lines.join('\n')));
    }

    // Files in place of config.json or api_key.json that are not small regular
    // files: read without a limit they would block the start (a FIFO) or fill
    // the memory (a device, a huge file).
    void settings_files_that_are_not_small_regular_files_data() {
        QTest::addColumn<QString>("file");  // "config.json" or "api_key.json"
        QTest::addColumn<QString>("kind");
        for (const char *file : {"config.json", "api_key.json"}) {
            for (const char *kind : {"fifo", "link to /dev/zero", "over 1 MB"}) {
                QTest::addRow("%s, %s", file, kind) << file << kind;
            }
        }
    }

    void settings_files_that_are_not_small_regular_files() {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        const bool config = file == "config.json";
        const QString path = config ? config_path : api_path;
        // What the file would give if it were read: a valid file, so that a read
        // of it shows in the fields.
        const QByteArray content = config ? R"({"language": "Tampered"})" : R"({"api_key": "tampered-key"})";
        auto store = std::make_shared<FakeCredentialStore>();
        if (config) {
            store->entries.insert("Sonavel/api_key", "stored-key");
        } else {
            write_file(config_path, R"({"language": "Greek"})");
        }
        QDir().mkpath(CONFIG_DIR());
        std::optional<FifoWriter> writer;
        if (kind == "fifo") {
            QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
            writer.emplace(path, content);
        } else if (kind == "link to /dev/zero") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else {
            QByteArray huge = content;
            huge.insert(huge.size() - 1, ", \"padding\": \"" + QByteArray(SettingsManager::SETTINGS_FILE_LIMIT, 'x') + '"');
            write_file(path, huge);
        }

        CapturedStdout out;
        QElapsedTimer clock;
        clock.start();
        std::optional<SettingsManager> s;
        s.emplace(store);
        const qint64 load_ms = clock.elapsed();
        const bool fifo_was_read = writer && writer->stop();
        const QString printed = out.text();

        QVERIFY2(!fifo_was_read, "the FIFO was opened for reading");
        QVERIFY2(load_ms < 2000, qPrintable(QString::number(load_ms) + " ms"));
        QVERIFY2(printed.contains("Error loading settings: " + path), qPrintable(printed));
        QCOMPARE(s->language, config ? QStringLiteral("English") : QStringLiteral("Greek"));
        QCOMPARE(s->api_key, config ? QStringLiteral("stored-key") : QString());

        s->save_settings();
        const QString after_save = out.text();
        if (config) {
            // Only a regular file of a sensible size is worth keeping.
            QVERIFY(!QFileInfo::exists(config_path + ".bad"));
            QVERIFY(!after_save.contains("Damaged settings file kept"));
            QVERIFY(!QFileInfo(config_path).isSymLink());
            QVERIFY(QFileInfo(config_path).isFile());
            QCOMPARE(QString::fromLatin1(read_file(config_path)), DEFAULTS_LINE);
        }
        QVERIFY2(!after_save.contains("Error saving settings"), qPrintable(after_save));
        // The device behind a link is never written.
        struct stat zero {};
        QVERIFY(::stat("/dev/zero", &zero) == 0);
        QVERIFY(S_ISCHR(zero.st_mode));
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

    // The dictation options: at their defaults the file keeps its eight members
    // byte for byte; set away from them, each follows as a member of its own.
    void dictation_options_written_data() {
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<QString>("tail");  // what follows the eight members
        QTest::newRow("defaults: the file is unchanged") << "" << false << "";
        QTest::newRow("a shortcut") << "Ctrl+Alt+D" << false << R"(, "dictation_shortcut": "Ctrl+Alt+D")";
        QTest::newRow("hold without a shortcut") << "" << true << R"(, "dictation_hold": true)";
        QTest::newRow("both") << "F9" << true << R"(, "dictation_shortcut": "F9", "dictation_hold": true)";
        QTest::newRow("non-ASCII key name") << "Ctrl+\u00e9" << false << R"(, "dictation_shortcut": "Ctrl+\u00e9")";
    }

    void dictation_options_written() {
        QFETCH(QString, shortcut);
        QFETCH(bool, hold);
        QFETCH(QString, tail);
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.dictation_shortcut, QString());
        QCOMPARE(s.dictation_hold, false);
        s.dictation_shortcut = shortcut;
        s.dictation_hold = hold;
        s.save_settings();
        const QString expected = defaults_line_with(tail);
        QCOMPARE(QString::fromLatin1(read_file(config_path)), expected);

        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.dictation_shortcut, shortcut);
        QCOMPARE(again.dictation_hold, hold);
    }

    void dictation_options_read_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("hold");
        QTest::newRow("absent") << QByteArray(R"({"language": "Urdu"})") << "" << false;
        QTest::newRow("present") << QByteArray(R"({"dictation_shortcut": "Meta+Space", "dictation_hold": true})")
                                 << "Meta+Space" << true;
        QTest::newRow("wrong types fall back") << QByteArray(R"({"dictation_shortcut": 7, "dictation_hold": "yes"})")
                                               << "" << false;
        QTest::newRow("null and a number") << QByteArray(R"({"dictation_shortcut": null, "dictation_hold": 1})") << ""
                                           << false;
        QTest::newRow("one wrong, one right")
            << QByteArray(R"({"dictation_shortcut": ["Ctrl+Alt+D"], "dictation_hold": true, "language": "Thai"})")
            << "" << true;
    }

    void dictation_options_read() {
        QFETCH(QByteArray, file);
        QFETCH(QString, shortcut);
        QFETCH(bool, hold);
        write_file(config_path, file);
        CapturedStdout out;
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.dictation_shortcut, shortcut);
        QCOMPARE(s.dictation_hold, hold);
        // A wrong type is no damaged file: the other members still count.
        QVERIFY(!out.text().contains("Error loading settings"));
        QCOMPARE(read_file(config_path), file);
    }

    // "Keep transcripts after quitting": written only when on, read back,
    // and a value of the wrong type is off.
    void keep_history_option_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("kept");
        QTest::newRow("absent") << QByteArray(R"({"language": "Urdu"})") << false;
        QTest::newRow("on") << QByteArray(R"({"keep_history": true})") << true;
        QTest::newRow("wrong type") << QByteArray(R"({"keep_history": "yes"})") << false;
    }

    void keep_history_option() {
        QFETCH(QByteArray, file);
        QFETCH(bool, kept);
        write_file(config_path, file);
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.keep_history, kept);
        s.keep_history = false;
        s.save_settings();
        QVERIFY(!read_file(config_path).contains("keep_history"));
        s.keep_history = true;
        s.save_settings();
        QVERIFY(read_file(config_path).endsWith(R"(, "keep_history": true})"));
        QVERIFY(SettingsManager(std::make_shared<FakeCredentialStore>()).keep_history);
    }

    // The microphone and the vocabulary: at their defaults the file keeps its
    // eight members byte for byte; set, each follows as a member of its own
    // and reads back as it was.
    void microphone_and_vocabulary_written_data() {
        QTest::addColumn<QString>("microphone");
        QTest::addColumn<QStringList>("vocabulary");
        QTest::addColumn<QString>("tail");  // what follows the eight members
        QTest::newRow("defaults: the file is unchanged") << "" << QStringList() << "";
        QTest::newRow("a microphone") << "alsa_input.usb-Blue_Yeti-00.analog-stereo" << QStringList()
                                      << R"(, "microphone": "alsa_input.usb-Blue_Yeti-00.analog-stereo")";
        QTest::newRow("a vocabulary") << "" << QStringList{"Kubernetes", "Zo\u00eb Quarrington", "say \"hi\""}
                                      << QStringLiteral(", \"vocabulary\": [\"Kubernetes\", \"Zo\\u00eb Quarrington\", \"say \\\"hi\\\"\"]");
        QTest::newRow("both") << "virtmic_headset" << QStringList{"Sonavel"}
                              << R"(, "microphone": "virtmic_headset", "vocabulary": ["Sonavel"])";
    }

    void microphone_and_vocabulary_written() {
        QFETCH(QString, microphone);
        QFETCH(QStringList, vocabulary);
        QFETCH(QString, tail);
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.microphone, QString());
        QCOMPARE(s.vocabulary, QStringList());
        s.microphone = microphone;
        s.vocabulary = vocabulary;
        s.save_settings();
        QCOMPARE(QString::fromLatin1(read_file(config_path)), defaults_line_with(tail));

        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.microphone, microphone);
        QCOMPARE(again.vocabulary, vocabulary);
    }

    void microphone_and_vocabulary_read_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("microphone");
        QTest::addColumn<QStringList>("vocabulary");
        QTest::newRow("absent") << QByteArray(R"({"language": "Urdu"})") << "" << QStringList();
        QTest::newRow("present") << QByteArray(R"({"microphone": "virtmic", "vocabulary": ["gRPC", "Zo\u00eb"]})")
                                 << "virtmic" << QStringList{"gRPC", "Zo\u00eb"};
        QTest::newRow("wrong types fall back") << QByteArray(R"({"microphone": 3, "vocabulary": "Kubernetes"})") << ""
                                               << QStringList();
        QTest::newRow("null and an object") << QByteArray(R"({"microphone": null, "vocabulary": {"a": "b"}})") << ""
                                            << QStringList();
        QTest::newRow("one wrong, one right")
            << QByteArray(R"({"microphone": ["virtmic"], "vocabulary": ["Kubernetes"], "language": "Thai"})") << ""
            << QStringList{"Kubernetes"};
        QTest::newRow("elements that are not strings are passed over")
            << QByteArray(R"({"vocabulary": ["Kubernetes", 7, null, ["x"], "Helm"]})") << ""
            << QStringList{"Kubernetes", "Helm"};
    }

    void microphone_and_vocabulary_read() {
        QFETCH(QByteArray, file);
        QFETCH(QString, microphone);
        QFETCH(QStringList, vocabulary);
        write_file(config_path, file);
        CapturedStdout out;
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.microphone, microphone);
        QCOMPARE(s.vocabulary, vocabulary);
        QVERIFY(!out.text().contains("Error loading settings"));
        QCOMPARE(read_file(config_path), file);
    }

    // The compact upload: off, the file keeps its eight members byte for byte;
    // on, the member follows them (and the dictation options, when set).
    void compact_upload_written_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("dictation_shortcut");
        QTest::addColumn<QString>("tail");
        QTest::newRow("off: the file is unchanged") << false << "" << "";
        QTest::newRow("on") << true << "" << R"(, "compact_upload": true)";
        QTest::newRow("on, after the dictation shortcut")
            << true << "F9" << R"(, "dictation_shortcut": "F9", "compact_upload": true)";
    }
    void compact_upload_written() {
        QFETCH(bool, on);
        QFETCH(QString, dictation_shortcut);
        QFETCH(QString, tail);
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.compact_upload, false);
        s.compact_upload = on;
        s.dictation_shortcut = dictation_shortcut;
        s.save_settings();
        QCOMPARE(QString::fromLatin1(read_file(config_path)), defaults_line_with(tail));

        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.compact_upload, on);
    }

    // Restoring the clipboard: off by default and then absent from the file;
    // on, a member after the others; read back, with a wrong type falling back.
    void restore_clipboard_kept_data() {
        QTest::addColumn<QByteArray>("file");  // empty: written from the record
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("tail");
        QTest::newRow("off: the file is unchanged") << QByteArray() << false << "";
        QTest::newRow("on: written last") << QByteArray() << true << R"(, "restore_clipboard": true)";
        QTest::newRow("read") << QByteArray(R"({"restore_clipboard": true})") << true << "";
        QTest::newRow("a text falls back") << QByteArray(R"({"restore_clipboard": "yes"})") << false << "";
    }
    void restore_clipboard_kept() {
        QFETCH(QByteArray, file);
        QFETCH(bool, on);
        QFETCH(QString, tail);
        if (file.isEmpty()) {
            SettingsManager s(std::make_shared<FakeCredentialStore>());
            QCOMPARE(s.restore_clipboard, false);
            s.restore_clipboard = on;
            s.compact_upload = on;  // the member goes after the compact upload's
            s.save_settings();
            const QString compact = on ? QStringLiteral(R"(, "compact_upload": true)") : QString();
            QCOMPARE(QString::fromLatin1(read_file(config_path)), defaults_line_with(compact + tail));
        } else {
            write_file(config_path, file);
        }
        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.restore_clipboard, on);
    }

    void compact_upload_read_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("on");
        QTest::newRow("absent") << QByteArray(R"({"language": "Urdu"})") << false;
        QTest::newRow("true") << QByteArray(R"({"compact_upload": true})") << true;
        QTest::newRow("false") << QByteArray(R"({"compact_upload": false})") << false;
        QTest::newRow("a text falls back") << QByteArray(R"({"compact_upload": "true"})") << false;
        QTest::newRow("a number falls back") << QByteArray(R"({"compact_upload": 1, "language": "Thai"})") << false;
        QTest::newRow("null falls back") << QByteArray(R"({"compact_upload": null})") << false;
    }
    void compact_upload_read() {
        QFETCH(QByteArray, file);
        QFETCH(bool, on);
        write_file(config_path, file);
        CapturedStdout out;
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        QCOMPARE(s.compact_upload, on);
        QVERIFY(!out.text().contains("Error loading settings"));
        if (file.contains("Thai")) QCOMPARE(s.language, QString("Thai"));  // the other members still count
        QCOMPARE(read_file(config_path), file);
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

    void unreachable_store_keeps_the_settings_already_read_data() {
        QTest::addColumn<QByteArray>("legacy");
        QTest::addColumn<QString>("api_key");
        QTest::newRow("no legacy file") << QByteArray() << "";
        QTest::newRow("the legacy file still counts") << QByteArray(R"({"api_key": "legacy"})") << "legacy";
    }

    void unreachable_store_keeps_the_settings_already_read() {
        QFETCH(QByteArray, legacy);
        QFETCH(QString, api_key);
        write_file(config_path, R"({"language": "Greek", "pin_on_top": false})");
        if (!legacy.isEmpty()) write_file(api_path, legacy);
        auto store = std::make_shared<FakeCredentialStore>();
        const QString reason = "The name org.freedesktop.secrets was not provided by any .service files";
        store->failure = reason;
        CapturedStdout out;
        SettingsManager s(store);
        QVERIFY(out.text().contains("Error loading settings: The name org.freedesktop.secrets"));
        QCOMPARE(s.language, QStringLiteral("Greek"));
        QCOMPARE(s.pin_on_top, false);
        QCOMPARE(s.api_key, api_key);
        QCOMPARE(s.credential_store_error, reason);

        // The store answers again: the next key operation says so.
        store->failure.clear();
        QVERIFY(s.save_api_key("new").ok);
        QVERIFY(s.credential_store_error.isEmpty());
    }

    // A store slow to answer (a keyring locked at login, whose unlock prompt
    // takes longer than the bound): its answer to the read given up on still
    // counts when it comes, unless something newer is known by then.
    void late_answer_data() {
        QTest::addColumn<QString>("stored");     // what the store holds when it answers; empty: nothing
        QTest::addColumn<QString>("meanwhile");  // "", "saved", "deleted", "gone" (the manager) or "locked"
        QTest::addColumn<QString>("api_key");
        QTest::addColumn<bool>("unread");
        QTest::addColumn<QString>("error");      // credential_store_error afterwards
        QTest::newRow("the key") << "stored-key" << "" << "stored-key" << false << "";
        QTest::newRow("no key") << "" << "" << "" << false << "";
        QTest::newRow("a key saved meanwhile stands") << "stored-key" << "saved" << "typed-key" << false << "";
        QTest::newRow("a delete meanwhile stands") << "stored-key" << "deleted" << "" << false << "";
        QTest::newRow("the manager gone meanwhile") << "stored-key" << "gone" << "" << false << "";
        QTest::newRow("a late failure is told")
            << "stored-key" << "locked" << "" << true << "the keyring is locked";
    }

    void late_answer() {
        QFETCH(QString, stored);
        QFETCH(QString, meanwhile);
        QFETCH(QString, api_key);
        QFETCH(bool, unread);
        QFETCH(QString, error);
        auto store = std::make_shared<FakeCredentialStore>();
        const QString timed_out = QStringLiteral("the credential store did not answer within 3 s");
        store->time_out = timed_out;
        auto s = std::make_unique<SettingsManager>(store);
        QVERIFY(s->api_key.isEmpty());
        QVERIFY(s->api_key_unread);
        QCOMPARE(s->credential_store_error, timed_out);
        QCOMPARE(store->late_reads.size(), 1);

        if (meanwhile == QLatin1String("saved")) {
            store->time_out.clear();
            QVERIFY(s->save_api_key("typed-key").ok);
        } else if (meanwhile == QLatin1String("deleted")) {
            store->time_out.clear();
            QVERIFY(s->delete_api_key().ok);
        } else if (meanwhile == QLatin1String("gone")) {
            s.reset();
        } else if (meanwhile == QLatin1String("locked")) {
            store->failure = QStringLiteral("the keyring is locked");
        }
        // The store answers with what it holds by then.
        store->entries.remove("Sonavel/api_key");
        if (!stored.isEmpty()) store->entries.insert("Sonavel/api_key", stored);
        CapturedStdout out;
        store->answer_late_reads(APP_NAME, "api_key");
        const QString printed = out.text();
        if (!s) return;  // nothing to fill, and nothing crashed
        QCOMPARE(s->api_key, api_key);
        QCOMPARE(s->api_key_unread, unread);
        QCOMPARE(s->credential_store_error, error);
        QVERIFY(!printed.contains("stored-key"));
    }

    // No key because the store could not be read: when the key is needed, the
    // store is asked again. A known key, or a store that said it has none, is
    // not asked again.
    void unread_key_is_asked_again_data() {
        QTest::addColumn<QString>("first");   // the first read: "failed", "timed out", "no key" or "key"
        QTest::addColumn<bool>("answers_now");
        QTest::addColumn<QString>("api_key");
        QTest::addColumn<int>("reads");      // reads the store saw
        QTest::newRow("failed, answers now") << "failed" << true << "stored-key" << 2;
        QTest::newRow("timed out, answers now") << "timed out" << true << "stored-key" << 2;
        QTest::newRow("failed, fails again") << "failed" << false << "" << 2;
        QTest::newRow("no key is not asked again") << "no key" << true << "" << 1;
        QTest::newRow("a known key is not asked again") << "key" << true << "old-key" << 1;
    }

    void unread_key_is_asked_again() {
        QFETCH(QString, first);
        QFETCH(bool, answers_now);
        QFETCH(QString, api_key);
        QFETCH(int, reads);
        class CountingStore : public FakeCredentialStore {
        public:
            int reads = 0;
            Result read(const QString &service, const QString &account, LateAnswer late) override {
                ++reads;
                return FakeCredentialStore::read(service, account, std::move(late));
            }
        };
        auto store = std::make_shared<CountingStore>();
        if (first == QLatin1String("failed")) store->failure = "locked";
        if (first == QLatin1String("timed out")) store->time_out = "the credential store did not answer within 3 s";
        if (first == QLatin1String("key")) store->entries.insert("Sonavel/api_key", "old-key");
        SettingsManager s(store);
        QCOMPARE(s.api_key_unread, first == QLatin1String("failed") || first == QLatin1String("timed out"));
        if (answers_now) {
            store->failure.clear();
            store->time_out.clear();
            if (first != QLatin1String("no key") && first != QLatin1String("key"))
                store->entries.insert("Sonavel/api_key", "stored-key");
        }
        s.reload_unread_api_key();
        QCOMPARE(s.api_key, api_key);
        QCOMPARE(store->reads, reads);
        QCOMPARE(s.api_key_unread, !answers_now);
        QCOMPARE(s.credential_store_error.isEmpty(), answers_now);
    }

    void failing_key_operations_keep_the_key() {
        auto store = std::make_shared<FakeCredentialStore>();
        store->entries.insert("Sonavel/api_key", "old");
        SettingsManager s(store);
        store->failure = "locked";
        CapturedStdout out;
        const SettingsManager::ChangeResult saved = s.save_api_key("new");
        QVERIFY(!saved.ok);
        QCOMPARE(saved.error, QStringLiteral("locked"));
        QCOMPARE(s.api_key, QStringLiteral("old"));
        const SettingsManager::ChangeResult deleted = s.delete_api_key();
        QVERIFY(!deleted.ok);
        QCOMPARE(deleted.error, QStringLiteral("locked"));
        QCOMPARE(s.api_key, QStringLiteral("old"));
        QCOMPARE(s.credential_store_error, QStringLiteral("locked"));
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
