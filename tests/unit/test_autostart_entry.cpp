// Run at login on Linux: the XDG autostart entry, written into temporary
// config folders and read back by the desktop's own tools.

#include "app/core/settings_manager.h"
#include "app/platform/linux/core/startup_core.h"
#include "app/platform/startup_registry.h"
#include "support/captured_stdout.h"
#include "support/environment.h"
#include "support/fake_credential_store.h"
#include "support/thrown.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <stdexcept>

namespace {

QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The Exec value of an entry's text, or no value.
std::optional<QString> exec_value(const QByteArray &entry) {
    for (const QByteArray &line : entry.split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5));
    }
    return std::nullopt;
}

// The arguments of an Exec value, read the way the desktop entry standard
// tells launchers to: the string escapes first, then the quoting, then the
// field codes (of which only the literal %% may appear here). Unbalanced
// quotes or an unknown escape give no value.
std::optional<QStringList> exec_arguments(const QString &value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i].unicode()) {
            case 's': unescaped += u' '; break;
            case 'n': unescaped += u'\n'; break;
            case 't': unescaped += u'\t'; break;
            case 'r': unescaped += u'\r'; break;
            case '\\': unescaped += u'\\'; break;
            default: return std::nullopt;
        }
    }
    QStringList arguments;
    QString current;
    bool in_argument = false, quoted = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\') {
                if (++i == unescaped.size() || !QStringLiteral("\"`$\\").contains(unescaped[i])) return std::nullopt;
                current += unescaped[i];
            } else {
                current += c;
            }
        } else if (c == u' ') {
            if (in_argument) arguments << current;
            current.clear();
            in_argument = false;
        } else if (c == u'"') {
            quoted = in_argument = true;
        } else {
            // Outside quotes the standard reserves these characters.
            if (QStringLiteral("\t\n\"'\\><~|&;$*?#()`").contains(c)) return std::nullopt;
            current += c;
            in_argument = true;
        }
    }
    if (quoted) return std::nullopt;
    if (in_argument) arguments << current;
    for (QString &argument : arguments) {
        QString expanded;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            if (argument[i] == u'%') {
                if (++i == argument.size() || argument[i] != u'%') return std::nullopt;
            }
            expanded += argument[i];
        }
        argument = expanded;
    }
    return arguments;
}

// desktop-file-validate's complaints about an entry, empty when it has none.
QString validator_complaints(const QString &path) {
    QProcess validator;
    validator.start(QStringLiteral("desktop-file-validate"), {path});
    if (!validator.waitForFinished(10000)) return QStringLiteral("desktop-file-validate did not run");
    const QString said = QString::fromUtf8(validator.readAllStandardOutput() + validator.readAllStandardError());
    if (validator.exitStatus() != QProcess::NormalExit || validator.exitCode() != 0 || !said.isEmpty()) {
        return said.isEmpty() ? QStringLiteral("desktop-file-validate failed") : said;
    }
    return {};
}

// The command systemd would run for the entry at `entry`, found as a session
// run by systemd finds it: its autostart generator turns the entries of
// `config_home` into units in `units`, and `systemd-analyze verify` must accept
// the one made for this entry. Starts with "!" and says why when that fails.
QString systemd_command_for(const QString &entry, const QString &config_home, const QString &units) {
    const QString generator = QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");
    if (!QFileInfo(generator).isExecutable()) return QStringLiteral("!no ") + generator;
    QDir().mkpath(units);
    QProcess generate;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home);
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/nonexistent"));
    generate.setProcessEnvironment(environment);
    generate.start(generator, {units, units, units});
    if (!generate.waitForFinished(10000) || generate.exitCode() != 0) {
        return QStringLiteral("!the generator failed: ") + QString::fromUtf8(generate.readAllStandardError());
    }
    const QString said = QString::fromUtf8(generate.readAllStandardError());
    const QString unit = QDir(units).filePath(QStringLiteral("app-%1@autostart.service")
                                                  .arg(QFileInfo(entry).completeBaseName()));
    if (!QFile::exists(unit)) return QStringLiteral("!no unit was made: ") + said;
    QProcess verify;
    verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("--user"), QStringLiteral("verify"), unit});
    if (!verify.waitForFinished(10000)) return QStringLiteral("!systemd-analyze did not finish");
    const QString complaints = QString::fromUtf8(verify.readAllStandardOutput() + verify.readAllStandardError());
    if (verify.exitCode() != 0 || !complaints.isEmpty()) return QStringLiteral("!systemd refuses the unit: ") + complaints;
    // What we write needs no more of the unit's quoting than one pair of
    // double quotes: anything else is refused above, by us or by systemd.
    for (const QByteArray &line : read_file(unit).split('\n')) {
        if (!line.startsWith("ExecStart=")) continue;
        QString value = QString::fromUtf8(line.mid(10));
        if (value.startsWith(u':')) value.remove(0, 1);
        if (value.startsWith(u'"') && value.endsWith(u'"') && value.count(u'"') == 2) value = value.mid(1, value.size() - 2);
        if (value.contains(u'"') || value.contains(u'\\') || value.contains(u'%')) {
            return QStringLiteral("!an ExecStart this test does not read: ") + value;
        }
        return value;
    }
    return QStringLiteral("!no ExecStart in ") + unit;
}

const QString ENTRY_NAME = QStringLiteral("autostart/sonavel.desktop");

}  // namespace

class TestAutostartEntry : public QObject {
    Q_OBJECT
    QTemporaryDir _home;
    std::optional<EnvOverride> _home_override;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid());
        _home_override.emplace("HOME", _home.path().toUtf8());
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty(),
                 "desktop-file-validate is missing; scripts/setup.sh --tests installs it");
    }

    // The entry starts the program whatever its path holds: it validates, it
    // reads back to the program (or to the link that stands in for it where
    // the launchers cannot take the path), and both launchers run it: GLib's
    // (GNOME, `gio launch`) and systemd's autostart generator, whose unit
    // systemd itself must accept.
    void entry_starts_the_program_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("through_link");
        QTest::newRow("plain") << "bin" << false;
        QTest::newRow("spaces") << "My Programs/dictation tools" << false;
        QTest::newRow("non-ASCII") << QString::fromUtf8("Übersetzer 日本語 ✓") << false;
        QTest::newRow("shell specials") << "a;b|c&d<e>f*g?h#i(j)~k" << false;
        QTest::newRow("double quotes") << "say \"hi\"" << true;
        QTest::newRow("single quote") << "it's mine" << true;
        QTest::newRow("dollar and backquote") << "$HOME `id` ${PATH}" << true;
        QTest::newRow("backslashes") << "back\\slash\\\\twice" << true;
        QTest::newRow("percent") << "100% %f %%u" << true;
    }
    void entry_starts_the_program() {
        QFETCH(QString, folder);
        QFETCH(bool, through_link);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString program = root.filePath(folder + QStringLiteral("/sonavel"));
        const QString record = root.filePath(QStringLiteral("ran"));
        QVERIFY(QDir().mkpath(QFileInfo(program).path()));
        QVERIFY(write_file(program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > '" + record.toUtf8() + "'\n"));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QString config = root.filePath(QStringLiteral("config"));
        EnvOverride config_home("XDG_CONFIG_HOME", config.toUtf8());
        EnvOverride data_home("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        const std::string path = autostart_entry_path();
        QCOMPARE(QString::fromStdString(path), QDir(config).filePath(ENTRY_NAME));
        const QString link = QString::fromStdString(autostart_launcher_path());
        QCOMPARE(link, root.filePath(QStringLiteral("data/sonavel/sonavel")));
        enable_autostart(path, "Sonavel", QFile::encodeName(program).toStdString(), link.toStdString());
        const QString entry = QString::fromStdString(path);

        const QString complaints = validator_complaints(entry);
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
        const auto exec = exec_value(read_file(entry));
        QVERIFY(exec);
        const auto arguments = exec_arguments(*exec);
        QVERIFY2(arguments, qPrintable(*exec));
        const QString started = through_link ? link : program;
        QCOMPARE(*arguments, QStringList{started});
        QCOMPARE(QFileInfo(link).isSymLink(), through_link);
        QCOMPARE(QFileInfo(started).canonicalFilePath(), QFileInfo(program).canonicalFilePath());

        const QByteArray expected = started.toUtf8() + "\n0\n";
        QProcess gio;
        gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), entry});
        QVERIFY(gio.waitForFinished(10000));
        QVERIFY2(gio.exitCode() == 0, gio.readAllStandardError().constData());
        QTRY_VERIFY_WITH_TIMEOUT(read_file(record).count('\n') == 2, 10000);
        QCOMPARE(read_file(record), expected);
        QVERIFY(QFile::remove(record));

        const QString command = systemd_command_for(entry, config, root.filePath(QStringLiteral("units")));
        QVERIFY2(!command.startsWith(QLatin1String("!")), qPrintable(command));
        QProcess unit;
        unit.start(command, {});
        QVERIFY(unit.waitForFinished(10000));
        QCOMPARE(unit.exitCode(), 0);
        QCOMPARE(read_file(record), expected);
    }

    // Moving between the two forms leaves nothing behind: the link goes once
    // the program can be named directly again, and disabling removes both.
    void link_comes_and_goes() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        EnvOverride config_home("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
        const std::string entry = autostart_entry_path();
        const std::string link = root.filePath(QStringLiteral("data/sonavel/sonavel")).toStdString();
        const std::string odd = root.filePath(QStringLiteral("100%/sonavel")).toStdString();
        const std::string plain = root.filePath(QStringLiteral("plain/sonavel")).toStdString();
        const auto is_link = [&] { return QFileInfo(QString::fromStdString(link)).isSymLink(); };

        enable_autostart(entry, "Sonavel", odd, link);
        QVERIFY(is_link());
        QCOMPARE(QFileInfo(QString::fromStdString(link)).symLinkTarget(), QString::fromStdString(odd));
        enable_autostart(entry, "Sonavel", odd, link);  // again, over the link it made
        QVERIFY(is_link());
        enable_autostart(entry, "Sonavel", plain, link);
        QVERIFY(!is_link());
        QCOMPARE(exec_arguments(exec_value(read_file(QString::fromStdString(entry))).value_or(QString())),
                 QStringList{QString::fromStdString(plain)});
        enable_autostart(entry, "Sonavel", odd, link);
        disable_autostart(entry, link);
        QVERIFY(!QFile::exists(QString::fromStdString(entry)));
        QVERIFY(!is_link());
        // A file of someone else's in the link's place is left alone.
        QVERIFY(write_file(QString::fromStdString(link), "not ours"));
        disable_autostart(entry, link);
        QCOMPARE(read_file(QString::fromStdString(link)), QByteArray("not ours"));
        // A link path the launchers could not take either is refused.
        const auto thrown = thrown_message<std::invalid_argument>(
            [&] { enable_autostart(entry, "Sonavel", odd, root.filePath(QStringLiteral("50%/sonavel")).toStdString()); });
        QVERIFY2(thrown, "the entry was made");
        QVERIFY2(thrown->contains(QStringLiteral("desktops cannot start")), qPrintable(*thrown));
    }

    void unrepresentable_programs_are_refused_data() {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QString>("reason");
        QTest::newRow("relative path") << QByteArray("bin/sonavel") << "not absolute";
        QTest::newRow("empty") << QByteArray() << "not absolute";
        QTest::newRow("not UTF-8") << QByteArray("/opt/\xff\xfe/sonavel") << "not UTF-8";
        QTest::newRow("cut UTF-8 sequence") << QByteArray("/opt/sonavel\xc3") << "not UTF-8";
        QTest::newRow("line feed") << QByteArray("/opt/a\nb/sonavel") << "control character";
        QTest::newRow("tab") << QByteArray("/opt/a\tb/sonavel") << "control character";
    }
    void unrepresentable_programs_are_refused() {
        QFETCH(QByteArray, program);
        QFETCH(QString, reason);
        const auto thrown =
            thrown_message<std::invalid_argument>([&] { autostart_entry_text("Sonavel", program.toStdString()); });
        QVERIFY2(thrown, "the entry was made");
        QVERIFY2(thrown->contains(reason), qPrintable(*thrown));
    }

    // XDG_CONFIG_HOME when it is an absolute path; otherwise it is ignored and
    // ~/.config takes its place.
    void entry_folder_data() {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("config_home");  // "@" stands for a temporary folder
        QTest::addColumn<QString>("expected_base");   // "~" for the home folder
        QTest::newRow("absolute") << true << QByteArray("@/elsewhere/cfg") << "@/elsewhere/cfg";
        QTest::newRow("with a final slash") << true << QByteArray("@/elsewhere/cfg/") << "@/elsewhere/cfg";
        QTest::newRow("unset") << false << QByteArray() << "~/.config";
        QTest::newRow("empty") << true << QByteArray("") << "~/.config";
        QTest::newRow("relative") << true << QByteArray("cfg") << "~/.config";
    }
    void entry_folder() {
        QFETCH(bool, set);
        QFETCH(QByteArray, config_home);
        QFETCH(QString, expected_base);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString home_folder = root.filePath(QStringLiteral("home"));
        EnvOverride home("HOME", home_folder.toUtf8());
        EnvUnset unset("XDG_CONFIG_HOME");
        std::optional<EnvOverride> chosen;
        if (set) chosen.emplace("XDG_CONFIG_HOME", config_home.replace('@', root.path().toUtf8()));

        apply_startup_registry_value(true);
        const QString base = expected_base.replace(u'@', root.path()).replace(u'~', home_folder);
        const QString entry = QDir(base).filePath(ENTRY_NAME);
        QVERIFY2(QFile::exists(entry), qPrintable(entry));
        // Folders made for the user are the user's alone.
        QCOMPARE(QFileInfo(QFileInfo(entry).path()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
    }

    // Enable and disable, each twice, through the platform call the settings
    // store makes: the entry starts the running program, and a stale entry is
    // replaced. Nothing else is left in the folder.
    void enable_and_disable_twice() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        EnvOverride config_home("XDG_CONFIG_HOME", root.path().toUtf8());
        const QString entry = root.filePath(ENTRY_NAME);
        const QDir folder(QFileInfo(entry).path());
        const auto left_in_folder = [&] {
            return folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };

        apply_startup_registry_value(false);  // nothing there yet: no failure
        QVERIFY(!QFile::exists(entry));
        for (const char *round : {"first", "again, over a stale entry"}) {
            apply_startup_registry_value(true);
            const auto arguments = exec_arguments(exec_value(read_file(entry)).value_or(QString()));
            QVERIFY2(arguments, round);
            QCOMPARE(*arguments, QStringList{QCoreApplication::applicationFilePath()});
            QVERIFY2(validator_complaints(entry).isEmpty(), qPrintable(validator_complaints(entry)));
            QCOMPARE(left_in_folder(), QStringList{QStringLiteral("sonavel.desktop")});
            QVERIFY(write_file(entry, "[Desktop Entry]\nType=Application\nName=Old\nExec=/nowhere/old\n"));
        }
        for (int round = 0; round < 2; ++round) {
            apply_startup_registry_value(false);
            QVERIFY(!QFile::exists(entry));
            QCOMPARE(left_in_folder(), QStringList());
        }
    }

    // The settings store applies the switch on every save and reports a failure
    // on its usual line.
    void saving_the_settings_applies_the_switch_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<bool>("run_at_startup");
        QTest::addColumn<bool>("entry_after");
        QTest::addColumn<QString>("output");
        QTest::newRow("on") << "" << true << true << "";
        QTest::newRow("off removes the entry") << "entry" << false << false << "";
        QTest::newRow("config folder is a file")
            << "config file" << true << false << "Error updating startup registry: cannot create ";
        QTest::newRow("entry is a folder, on")
            << "entry folder" << true << false << "Error updating startup registry: cannot write ";
        QTest::newRow("entry is a folder, off")
            << "entry folder" << false << false << "Error updating startup registry: cannot remove ";
    }
    void saving_the_settings_applies_the_switch() {
        QFETCH(QString, obstacle);
        QFETCH(bool, run_at_startup);
        QFETCH(bool, entry_after);
        QFETCH(QString, output);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString config = root.filePath(QStringLiteral("config"));
        const QString entry = QDir(config).filePath(ENTRY_NAME);
        EnvOverride config_home("XDG_CONFIG_HOME", config.toUtf8());
        if (obstacle == QLatin1String("config file")) QVERIFY(write_file(config, "not a folder"));
        if (obstacle == QLatin1String("entry")) {
            QVERIFY(QDir().mkpath(QFileInfo(entry).path()));
            QVERIFY(write_file(entry, "[Desktop Entry]\n"));
        }
        if (obstacle == QLatin1String("entry folder")) QVERIFY(QDir().mkpath(entry + QStringLiteral("/inside")));

        SettingsManager settings(std::make_shared<FakeCredentialStore>());
        settings.run_at_startup = run_at_startup;
        CapturedStdout out;
        settings.save_settings();
        const QString printed = out.text();

        if (output.isEmpty()) {
            QCOMPARE(printed, QString());
        } else {
            QVERIFY2(printed.startsWith(output) && printed.count(u'\n') == 1, qPrintable(printed));
        }
        QCOMPARE(QFileInfo(entry).isFile(), entry_after);
        if (QFileInfo(QFileInfo(entry).path()).isDir()) {
            // No temporary file is left behind by a failed write.
            const QStringList left = QDir(QFileInfo(entry).path()).entryList(QDir::Files | QDir::Hidden);
            QVERIFY2(left.isEmpty() || left == QStringList{QStringLiteral("sonavel.desktop")}, qPrintable(left.join(u' ')));
        }
    }
};

QTEST_GUILESS_MAIN(TestAutostartEntry)
#include "test_autostart_entry.moc"
