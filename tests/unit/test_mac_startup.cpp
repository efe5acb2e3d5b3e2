#include "app/core/mac_startup.h"
#include "support/environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <stdexcept>

namespace {

// A program path that needs every escape, blanks and letters outside ASCII.
const QString AWKWARD_PATH =
    QString::fromUtf8("/Users/zoë/Apps & Tools/<Sonavel> 1.0/Sonavel.app/Contents/MacOS/Sonavel");

// Records the launchctl runs; `fail_on` names the first argument of runs that
// cannot be started.
struct FakeLaunchctl {
    QList<QStringList> runs;
    QString fail_on;
    LaunchctlRunner runner() {
        return [this](const QStringList &arguments) {
            runs << arguments;
            if (!fail_on.isEmpty() && arguments.first() == fail_on) throw std::runtime_error("launchctl missing");
        };
    }
};

QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A stand-in launchctl, first on PATH, that takes a moment and then records
// its arguments, one per line.
class LaunchctlOnPath : public ProgramOnPath {
public:
    LaunchctlOnPath()
        : ProgramOnPath(QStringLiteral("launchctl"),
                        "#!/bin/sh\nsleep 0.3\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n") {}
    QString record() const { return file(QStringLiteral("argv")); }
};

}  // namespace

class TestMacStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void standard_writer_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path needing escapes")
            << AWKWARD_PATH
            << QString::fromUtf8(
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist version=\"1.0\">\n"
                   "<dict>\n"
                   "\t<key>KeepAlive</key>\n"
                   "\t<false/>\n"
                   "\t<key>Label</key>\n"
                   "\t<string>com.harrowdell.sonavel</string>\n"
                   "\t<key>ProgramArguments</key>\n"
                   "\t<array>\n"
                   "\t\t<string>/Users/zoë/Apps &amp; Tools/&lt;Sonavel&gt; 1.0/Sonavel.app/Contents/MacOS/Sonavel</string>\n"
                   "\t</array>\n"
                   "\t<key>RunAtLoad</key>\n"
                   "\t<true/>\n"
                   "</dict>\n"
                   "</plist>\n");
        // Quotes need no escape in element text; a carriage return is written
        // as the line feed a reader would turn it into.
        QTest::newRow("quotes and a carriage return")
            << QString("/Apps/\"it's\"\r\n/x")
            << QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "<dict>\n"
                       "\t<key>KeepAlive</key>\n"
                       "\t<false/>\n"
                       "\t<key>Label</key>\n"
                       "\t<string>com.harrowdell.sonavel</string>\n"
                       "\t<key>ProgramArguments</key>\n"
                       "\t<array>\n"
                       "\t\t<string>/Apps/\"it's\"\n/x</string>\n"
                       "\t</array>\n"
                       "\t<key>RunAtLoad</key>\n"
                       "\t<true/>\n"
                       "</dict>\n"
                       "</plist>\n");
    }
    void standard_writer() {
        QFETCH(QString, program);
        QFETCH(QString, expected);
        QCOMPARE(_to_plist(LABEL, {program}), expected);
        QCOMPARE(_to_plist_standard(LABEL, {program}), expected);
    }

    void standard_writer_reads_back() {
        // Whatever an XML reader makes of the file must be the path itself.
        const QString text = _to_plist(LABEL, {AWKWARD_PATH});
        QXmlStreamReader reader(text);
        QStringList strings;
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("string")) {
                strings << reader.readElementText();
            }
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        QCOMPARE(strings, (QStringList{LABEL, AWKWARD_PATH}));
    }

    void fallback_writer() {
        const QString expected = QString::fromUtf8(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.harrowdell.sonavel</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Users/zoë/Apps &amp; Tools/&lt;Sonavel&gt; 1.0/Sonavel.app/Contents/MacOS/Sonavel</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><false/>\n"
            "</dict>\n"
            "</plist>");
        const QString text = _to_plist_fallback(LABEL, {AWKWARD_PATH});
        QCOMPARE(text, expected);
        QCOMPARE(text.split('\n').size(), 13);
    }

    void fallback_escapes_ampersand_first() {
        // "&lt;" in a name must become "&amp;lt;", not stay an escape of "<".
        QCOMPARE(_to_plist_fallback(QStringLiteral("a&lt;b>"), {QStringLiteral("&gt;")}).split('\n').mid(4, 4),
                 (QStringList{"  <key>Label</key><string>a&amp;lt;b&gt;</string>", "  <key>ProgramArguments</key>",
                              "  <array>", "    <string>&amp;gt;</string>"}));
    }

    void control_characters_fall_back_to_plain_form() {
        const QString program = QStringLiteral("/Apps/odd\x01name");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _to_plist_standard(LABEL, {program}));
        const QString text = _to_plist(LABEL, {program});
        QCOMPARE(text, _to_plist_fallback(LABEL, {program}));
        QVERIFY(text.contains(QStringLiteral("    <string>/Apps/odd\x01name</string>")));
        QVERIFY(!text.endsWith('\n'));
    }

    void agent_location() {
        QCOMPARE(LABEL, QStringLiteral("com.harrowdell.sonavel"));
        QCOMPARE(LAUNCH_AGENTS_DIR(), QDir::homePath() + QStringLiteral("/Library/LaunchAgents"));
        QCOMPARE(PLIST_PATH(), QDir::homePath() + QStringLiteral("/Library/LaunchAgents/com.harrowdell.sonavel.plist"));
        const QString program = _current_executable_path();
        QVERIFY(QFileInfo(program).isAbsolute());
        QCOMPARE(QFileInfo(program).canonicalFilePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }

    void enable_writes_and_loads_data() {
        QTest::addColumn<QString>("fail_on");
        QTest::addColumn<bool>("expected");
        QTest::newRow("both runs succeed") << QString() << true;
        QTest::newRow("unload cannot run: ignored") << QString("unload") << true;
        QTest::newRow("load cannot run: failure") << QString("load") << false;
    }
    void enable_writes_and_loads() {
        QFETCH(QString, fail_on);
        QFETCH(bool, expected);
        QTemporaryDir home;
        const QString plist = home.filePath(QStringLiteral("Library/LaunchAgents/com.harrowdell.sonavel.plist"));
        FakeLaunchctl launchctl;
        launchctl.fail_on = fail_on;

        QCOMPARE(_enable_launch_agent(plist, AWKWARD_PATH, launchctl.runner()), expected);
        QCOMPARE(read_all(plist), _to_plist(LABEL, {AWKWARD_PATH}).toUtf8());
        QCOMPARE(launchctl.runs, (QList<QStringList>{{"unload", plist}, {"load", "-w", plist}}));
    }

    void enable_twice_replaces_the_file() {
        QTemporaryDir home;
        const QString plist = home.filePath(QStringLiteral("agent.plist"));
        write_file(plist, QByteArray(5000, 'x'));  // longer than the new content
        FakeLaunchctl launchctl;
        QVERIFY(_enable_launch_agent(plist, QStringLiteral("/Apps/One"), launchctl.runner()));
        QVERIFY(_enable_launch_agent(plist, QStringLiteral("/Apps/Two"), launchctl.runner()));
        QCOMPARE(read_all(plist), _to_plist(LABEL, {QStringLiteral("/Apps/Two")}).toUtf8());
        QCOMPARE(launchctl.runs.size(), 4);
        QCOMPARE(launchctl.runs[2], (QStringList{"unload", plist}));
    }

    void enable_refuses_without_writing_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("folder_blocked");
        QTest::newRow("no program path") << QString() << false;
        QTest::newRow("folder cannot be created") << QString("/Apps/Sonavel") << true;
    }
    void enable_refuses_without_writing() {
        QFETCH(QString, program);
        QFETCH(bool, folder_blocked);
        QTemporaryDir home;
        if (folder_blocked) write_file(home.filePath(QStringLiteral("Library")), "a file, not a folder");
        const QString plist = home.filePath(QStringLiteral("Library/LaunchAgents/agent.plist"));
        FakeLaunchctl launchctl;
        QVERIFY(!_enable_launch_agent(plist, program, launchctl.runner()));
        QVERIFY(!QFileInfo::exists(plist));
        QVERIFY(launchctl.runs.isEmpty());
    }

    void disable_unloads_and_deletes_data() {
        QTest::addColumn<bool>("file_present");
        QTest::addColumn<QString>("fail_on");
        QTest::newRow("agent present") << true << QString();
        QTest::newRow("no agent: still unloads") << false << QString();
        QTest::newRow("unload cannot run: ignored") << true << QString("unload");
    }
    void disable_unloads_and_deletes() {
        QFETCH(bool, file_present);
        QFETCH(QString, fail_on);
        QTemporaryDir home;
        const QString plist = home.filePath(QStringLiteral("agent.plist"));
        if (file_present) write_file(plist, "<plist/>");
        FakeLaunchctl launchctl;
        launchctl.fail_on = fail_on;
        QVERIFY(_disable_launch_agent(plist, launchctl.runner()));
        QVERIFY(!QFileInfo::exists(plist));
        QCOMPARE(launchctl.runs, (QList<QStringList>{{"unload", plist}}));
    }

    void disable_reports_a_file_it_cannot_remove() {
        QTemporaryDir home;
        // A folder with something in it stands where the file should be.
        const QString plist = home.filePath(QStringLiteral("agent.plist"));
        QVERIFY(QDir().mkpath(plist + QStringLiteral("/inside")));
        FakeLaunchctl launchctl;
        QVERIFY(!_disable_launch_agent(plist, launchctl.runner()));
    }

    void launchctl_runs_with_an_argument_list_and_is_waited_for() {
        LaunchctlOnPath fake;
        QVERIFY(fake.ok());
        const QString awkward = QStringLiteral("/tmp/a b;$(touch x)'\"/agent.plist");
        _run_launchctl({QStringLiteral("load"), QStringLiteral("-w"), awkward});
        // The stand-in writes its record only after a pause: it is there now
        // only if the run was waited for.
        QCOMPARE(read_all(fake.record()), (QStringLiteral("load\n-w\n") + awkward + QStringLiteral("\n")).toUtf8());
    }

    void launchctl_missing_is_an_error() {
        QTemporaryDir empty;
        EnvOverride path("PATH", empty.path().toUtf8());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 _run_launchctl({QStringLiteral("unload"), QStringLiteral("/nowhere.plist")}));
    }

    void nothing_happens_away_from_macos() {
        if (_is_macos()) QSKIP("only meaningful on other systems");
        LaunchctlOnPath fake;
        QVERIFY(fake.ok());
        QVERIFY(!enable_run_at_login());
        QVERIFY(!disable_run_at_login());
        QVERIFY(!QFileInfo::exists(PLIST_PATH()));
        QVERIFY(!QFileInfo::exists(fake.record()));
    }
};

QTEST_GUILESS_MAIN(TestMacStartup)
#include "test_mac_startup.moc"
