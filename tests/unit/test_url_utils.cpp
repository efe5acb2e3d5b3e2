#include "app/platform/browser_launcher.h"
#include "app/utils/url_utils.h"
#include "support/captured_stdout.h"
#include "support/environment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

namespace {

// Scripted answers of a fake mechanism, one per call: 1 accepts, 0 refuses,
// -1 throws. Calls beyond the script refuse.
using Script = QList<int>;

bool play(Script &script) {
    const int answer = script.isEmpty() ? 0 : script.takeFirst();
    if (answer < 0) throw std::runtime_error("mechanism broke");
    return answer == 1;
}

// Recording fakes for every mechanism; `log` is the order in which they were
// asked, with what.
struct FakeSystem {
    Script launcher;
    Script desktop;
    bool windows = false;
    QSet<QString> existing;
    QSet<QString> broken_exists;  // existence test throws for these
    QSet<QString> broken_start;   // start throws for these
    bool environment_throws = false;
    QStringList log;

    UrlOpenMechanisms mechanisms() {
        UrlOpenMechanisms m;
        m.launch_default_browser = [this](const QString &url) {
            log << QStringLiteral("launcher ") + url;
            return play(launcher);
        };
        m.open_with_desktop_services = [this](const QUrl &url) {
            log << QStringLiteral("desktop ") + url.toString();
            return play(desktop);
        };
        m.try_installed_browsers = windows;
        m.path_exists = [this](const QString &path) {
            log << QStringLiteral("exists ") + path;
            if (broken_exists.contains(path)) throw std::runtime_error("access denied");
            return existing.contains(path);
        };
        m.start_detached = [this](const QString &program, const QString &url) {
            log << QStringLiteral("start ") + program + QStringLiteral(" ") + url;
            if (broken_start.contains(program)) throw std::runtime_error("cannot start");
        };
        m.environment_value = [this](const QString &name) -> std::optional<QString> {
            if (environment_throws) throw std::runtime_error("no environment");
            static const QHash<QString, QString> values{
                {QStringLiteral("PROGRAMFILES"), QStringLiteral("P:\\Progs")},
                {QStringLiteral("PROGRAMFILES(X86)"), QStringLiteral("P:\\Progs86")},
                {QStringLiteral("LOCALAPPDATA"), QStringLiteral("L:\\Local")},
            };
            if (!values.contains(name)) return std::nullopt;
            return values.value(name);
        };
        return m;
    }
};

// The candidates for FakeSystem's environment, written out.
const QStringList FAKE_CANDIDATES{
    QStringLiteral("P:\\Progs\\Microsoft\\Edge\\Application\\msedge.exe"),
    QStringLiteral("P:\\Progs86\\Microsoft\\Edge\\Application\\msedge.exe"),
    QStringLiteral("L:\\Local\\Microsoft\\Edge\\Application\\msedge.exe"),
    QStringLiteral("P:\\Progs\\Google\\Chrome\\Application\\chrome.exe"),
    QStringLiteral("P:\\Progs86\\Google\\Chrome\\Application\\chrome.exe"),
    QStringLiteral("L:\\Local\\Google\\Chrome\\Application\\chrome.exe"),
    QStringLiteral("P:\\Progs\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"),
    QStringLiteral("P:\\Progs86\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"),
    QStringLiteral("L:\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"),
    QStringLiteral("P:\\Progs\\Mozilla Firefox\\firefox.exe"),
    QStringLiteral("P:\\Progs86\\Mozilla Firefox\\firefox.exe"),
    QStringLiteral("P:\\Progs\\Opera\\launcher.exe"),
    QStringLiteral("P:\\Progs86\\Opera\\launcher.exe"),
};

QStringList exists_calls(int count) {
    QStringList out;
    for (int i = 0; i < count; ++i) out << QStringLiteral("exists ") + FAKE_CANDIDATES[i];
    return out;
}

const QString MAIL = QStringLiteral("mailto:someone@example.com?subject=Hello there&body=Hi%0D%0A%0D%0ABye");
const QString MAIL_AS_URL = QUrl::fromUserInput(MAIL).toString();

using Environment = QHash<QString, QString>;

std::function<std::optional<QString>(const QString &)> lookup(const Environment &env) {
    return [env](const QString &name) -> std::optional<QString> {
        if (!env.contains(name)) return std::nullopt;
        return env.value(name);
    };
}

QStringList read_nul_separated(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QByteArray &part : file.readAll().split('\0')) out << QString::fromUtf8(part);
    out.removeLast();  // after the final separator
    return out;
}

// The Linux mechanisms that run xdg-open: the default-browser launcher, and the
// desktop handler, which asks xdg-open too instead of trusting its start.
bool open_through(const QString &mechanism, const QString &url) {
    if (mechanism == QLatin1String("launcher")) return launch_default_browser(url);
    return open_with_desktop_handler(QUrl(url));
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 once it is
// gone altogether.
char process_state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const qsizetype after_name = line.lastIndexOf(')');
    return after_name < 0 || after_name + 2 >= line.size() ? 0 : line.at(after_name + 2);
}

// Counts the turns of the event loop while it lives, to tell whether a wait
// kept the loop going.
struct LoopTicks {
    LoopTicks() {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start(10);
    }
    QTimer timer;
    int ticks = 0;
};

}  // namespace

Q_DECLARE_METATYPE(Script)

class TestUrlUtils : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mechanisms_are_tried_in_order_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<Script>("launcher");
        QTest::addColumn<Script>("desktop");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("expected_log");
        QTest::addColumn<bool>("expected");

        const QString web = QStringLiteral("https://example.com/page?a=1");
        QTest::newRow("web: launcher accepts, desktop never asked")
            << web << Script{1} << Script{} << false << QStringList{} << QStringList{"launcher " + web} << true;
        QTest::newRow("web: launcher refuses, desktop accepts")
            << web << Script{0} << Script{1} << false << QStringList{}
            << QStringList{"launcher " + web, "desktop " + web} << true;
        QTest::newRow("web: launcher throws, desktop accepts")
            << web << Script{-1} << Script{1} << false << QStringList{}
            << QStringList{"launcher " + web, "desktop " + web} << true;
        QTest::newRow("web: launcher asked a second time after desktop")
            << web << Script{0, 1} << Script{0} << false << QStringList{}
            << QStringList{"launcher " + web, "desktop " + web, "launcher " + web} << true;
        QTest::newRow("web: everything refuses off Windows")
            << web << Script{0, 0} << Script{-1} << false << QStringList{}
            << QStringList{"launcher " + web, "desktop " + web, "launcher " + web} << false;
        QTest::newRow("plain http is a web address too")
            << QStringLiteral("http://example.com") << Script{1} << Script{} << false << QStringList{}
            << QStringList{"launcher http://example.com"} << true;
        QTest::newRow("scheme in capitals is still web")
            << QStringLiteral("HTTPS://example.com/") << Script{1} << Script{} << false << QStringList{}
            << QStringList{"launcher HTTPS://example.com/"} << true;
        QTest::newRow("no scheme: launcher gets the text, desktop the completed address")
            << QStringLiteral("example.com") << Script{0} << Script{1} << false << QStringList{}
            << QStringList{"launcher example.com", "desktop http://example.com"} << true;

        QTest::newRow("mail: desktop first")
            << MAIL << Script{} << Script{1} << false << QStringList{} << QStringList{"desktop " + MAIL_AS_URL} << true;
        QTest::newRow("mail: desktop refuses, launcher accepts")
            << MAIL << Script{1} << Script{0} << false << QStringList{}
            << QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL} << true;
        QTest::newRow("mail: desktop throws, launcher accepts")
            << MAIL << Script{1} << Script{-1} << false << QStringList{}
            << QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL} << true;
        QTest::newRow("mail: both refuse off Windows")
            << MAIL << Script{0} << Script{0} << false << QStringList{}
            << QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL} << false;

        QTest::newRow("Windows: first installed browser gets the mail address")
            << MAIL << Script{0} << Script{0} << true << QStringList{FAKE_CANDIDATES[4], FAKE_CANDIDATES[9]}
            << (QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL} + exists_calls(5) +
                QStringList{"start " + FAKE_CANDIDATES[4] + " " + MAIL})
            << true;
        QTest::newRow("Windows: web address, all three attempts before the browsers")
            << web << Script{0, -1} << Script{0} << true << QStringList{FAKE_CANDIDATES[0]}
            << QStringList{"launcher " + web, "desktop " + web, "launcher " + web, "exists " + FAKE_CANDIDATES[0],
                           "start " + FAKE_CANDIDATES[0] + " " + web}
            << true;
        QTest::newRow("Windows: no browser installed")
            << MAIL << Script{0} << Script{0} << true << QStringList{}
            << (QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL} + exists_calls(13)) << false;
        QTest::newRow("Windows: a browser found never meets the direct start")
            << web << Script{1} << Script{} << true << QStringList{FAKE_CANDIDATES[0]}
            << QStringList{"launcher " + web} << true;
    }
    void mechanisms_are_tried_in_order() {
        QFETCH(QString, url);
        QFETCH(Script, launcher);
        QFETCH(Script, desktop);
        QFETCH(bool, windows);
        QFETCH(QStringList, existing);
        QFETCH(QStringList, expected_log);
        QFETCH(bool, expected);

        FakeSystem fake;
        fake.launcher = launcher;
        fake.desktop = desktop;
        fake.windows = windows;
        fake.existing = QSet<QString>(existing.begin(), existing.end());
        bool result = false;
        CapturedStdout out;
        result = open_external_url_with(url, fake.mechanisms());
        const QString printed = out.text();
        QCOMPARE(fake.log, expected_log);
        QCOMPARE(result, expected);

        // Only a direct start is reported, with the path it started.
        const QStringList starts = expected_log.filter(QRegularExpression("^start "));
        if (starts.isEmpty()) {
            QCOMPARE(printed, QString());
        } else {
            const QString program = starts.first().mid(6, starts.first().size() - 6 - url.size() - 1);
            QCOMPARE(printed, QStringLiteral("DEBUG: Launched browser directly: %1\n").arg(program));
        }
    }

    void broken_candidates_are_passed_over_data() {
        QTest::addColumn<QStringList>("broken_exists");
        QTest::addColumn<QStringList>("broken_start");
        QTest::addColumn<QString>("started");
        // Candidates 0 and 2 exist in both rows.
        QTest::newRow("existence test throws") << QStringList{FAKE_CANDIDATES[0]} << QStringList{} << FAKE_CANDIDATES[2];
        QTest::newRow("start throws") << QStringList{} << QStringList{FAKE_CANDIDATES[0]} << FAKE_CANDIDATES[2];
        QTest::newRow("both broken: nothing started")
            << QStringList{FAKE_CANDIDATES[0]} << QStringList{FAKE_CANDIDATES[2]} << QString();
    }
    void broken_candidates_are_passed_over() {
        QFETCH(QStringList, broken_exists);
        QFETCH(QStringList, broken_start);
        QFETCH(QString, started);
        FakeSystem fake;
        fake.windows = true;
        fake.existing = {FAKE_CANDIDATES[0], FAKE_CANDIDATES[2]};
        fake.broken_exists = QSet<QString>(broken_exists.begin(), broken_exists.end());
        fake.broken_start = QSet<QString>(broken_start.begin(), broken_start.end());
        CapturedStdout out;
        const bool result = open_external_url_with(MAIL, fake.mechanisms());
        const QString printed = out.text();
        QCOMPARE(result, !started.isEmpty());
        const QStringList attempted = fake.log.filter(QRegularExpression("^start "));
        if (started.isEmpty()) {
            QCOMPARE(printed, QString());
            QCOMPARE(fake.log.filter(QRegularExpression("^exists ")).size(), 13);
        } else {
            QCOMPARE(attempted.last(), "start " + started + " " + MAIL);
            QCOMPARE(printed, "DEBUG: Launched browser directly: " + started + "\n");
        }
    }

    void unexpected_error_gets_one_more_launcher_try_data() {
        QTest::addColumn<Script>("launcher");
        QTest::addColumn<bool>("expected");
        QTest::newRow("last try accepted") << Script{0, 1} << true;
        QTest::newRow("last try refuses") << Script{0, 0} << false;
        QTest::newRow("last try throws") << Script{0, -1} << false;
    }
    void unexpected_error_gets_one_more_launcher_try() {
        QFETCH(Script, launcher);
        QFETCH(bool, expected);
        FakeSystem fake;
        fake.windows = true;
        fake.environment_throws = true;  // breaks the algorithm itself, outside any mechanism
        fake.launcher = launcher;
        fake.desktop = {0};
        QCOMPARE(open_external_url_with(MAIL, fake.mechanisms()), expected);
        QCOMPARE(fake.log, (QStringList{"desktop " + MAIL_AS_URL, "launcher " + MAIL, "launcher " + MAIL}));
    }

    void windows_candidates_data() {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("all three set") << Environment{{"PROGRAMFILES", "C:\\Program Files"},
                                                      {"PROGRAMFILES(X86)", "C:\\Program Files (x86)"},
                                                      {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}}
                                       << QStringList{
                                              "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                                              "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                              "C:\\Users\\ann\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
                                              "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                                              "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                                              "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
                                              "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                                              "C:\\Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                                              "C:\\Users\\ann\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                                              "C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                                              "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe",
                                              "C:\\Program Files\\Opera\\launcher.exe",
                                              "C:\\Program Files (x86)\\Opera\\launcher.exe",
                                          };
        // The fallbacks are taken literally: doubled separators, %USERNAME% as is.
        QTest::newRow("none set")
            << Environment{}
            << QStringList{
                   "C:\\\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                   "C:\\\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
                   "C:\\\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                   "C:\\\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\Google\\Chrome\\Application\\chrome.exe",
                   "C:\\\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "C:\\\\Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "C:\\\\Program Files\\Mozilla Firefox\\firefox.exe",
                   "C:\\\\Program Files (x86)\\Mozilla Firefox\\firefox.exe",
                   "C:\\\\Program Files\\Opera\\launcher.exe",
                   "C:\\\\Program Files (x86)\\Opera\\launcher.exe",
               };
        QTest::newRow("only LOCALAPPDATA unset, folders ending in a separator")
            << Environment{{"PROGRAMFILES", "D:\\Apps\\"}, {"PROGRAMFILES(X86)", "E:\\Apps32\\"}}
            << QStringList{
                   "D:\\Apps\\Microsoft\\Edge\\Application\\msedge.exe",
                   "E:\\Apps32\\Microsoft\\Edge\\Application\\msedge.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
                   "D:\\Apps\\Google\\Chrome\\Application\\chrome.exe",
                   "E:\\Apps32\\Google\\Chrome\\Application\\chrome.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\Google\\Chrome\\Application\\chrome.exe",
                   "D:\\Apps\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "E:\\Apps32\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "C:\\\\Users\\\\%USERNAME%\\\\AppData\\\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
                   "D:\\Apps\\Mozilla Firefox\\firefox.exe",
                   "E:\\Apps32\\Mozilla Firefox\\firefox.exe",
                   "D:\\Apps\\Opera\\launcher.exe",
                   "E:\\Apps32\\Opera\\launcher.exe",
               };
    }
    void windows_candidates() {
        QFETCH(Environment, environment);
        QFETCH(QStringList, expected);
        QCOMPARE(windows_browser_candidates(lookup(environment)), expected);
    }

    void form_encoding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("blanks and hyphen") << "Sonavel - Hiring Inquiry" << "Sonavel+-+Hiring+Inquiry";
        QTest::newRow("comma and line feeds") << "Hi there,\n\nBye" << "Hi+there%2C%0A%0ABye";
        QTest::newRow("unreserved kept") << "aZ09_.-~" << "aZ09_.-~";
        QTest::newRow("query syntax escaped") << "a+b&c=d/e?f%g@h" << "a%2Bb%26c%3Dd%2Fe%3Ff%25g%40h";
        QTest::newRow("non-ASCII as UTF-8 bytes") << QString::fromUtf8("é€😀") << "%C3%A9%E2%82%AC%F0%9F%98%80";
        QTest::newRow("empty") << "" << "";
    }
    void form_encoding() {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(form_url_encode(text), encoded);
    }

    void launchable_addresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("launchable");
        QTest::newRow("web") << "https://example.com/a b" << true;
        QTest::newRow("mail") << MAIL << true;
        QTest::newRow("bare host name") << "example.com" << false;
        QTest::newRow("option-like") << "--help" << false;
        QTest::newRow("short option") << "-a" << false;
        QTest::newRow("drive path") << "C:\\Windows\\notepad.exe" << false;
        QTest::newRow("relative path") << "./run.sh" << false;
        QTest::newRow("empty") << "" << false;
    }
    void launchable_addresses() {
        QFETCH(QString, url);
        QFETCH(bool, launchable);
        QCOMPARE(is_launchable_address(url), launchable);
    }

    // The real Linux launcher, with a stand-in xdg-open first on PATH that
    // records the arguments it was given.
    void xdg_open_gets_the_address_as_one_argument_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("launched");
        QTest::newRow("shell syntax in a web address")
            << "https://example.com/a b?q=\"x\";$(touch PWNED)&y='z'|tee PWNED2 #`touch PWNED3`" << true;
        QTest::newRow("mail address with blanks") << MAIL << true;
        QTest::newRow("non-ASCII") << QString::fromUtf8("https://example.com/über?q=ü €") << true;
        QTest::newRow("option-like text is refused") << "--version" << false;
        QTest::newRow("bare text is refused") << "example.com" << false;
    }
    void xdg_open_gets_the_address_as_one_argument() {
        QFETCH(QString, url);
        QFETCH(bool, launched);

        const ProgramOnPath xdg_open(QStringLiteral("xdg-open"),
                                     "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.part\"\n"
                                     "mv \"$0.part\" \"$(dirname \"$0\")/argv\"\n");
        QVERIFY(xdg_open.ok());
        const QString record = xdg_open.file("argv");
        // Run from the stand-in's folder, so anything an address managed to
        // plant would land where the test looks for it.
        const QString old_cwd = QDir::currentPath();
        const auto restore_cwd = qScopeGuard([&] { QDir::setCurrent(old_cwd); });
        QDir::setCurrent(xdg_open.folder());
        const bool result = launch_default_browser(url);

        QCOMPARE(result, launched);
        if (launched) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
            QCOMPARE(read_nul_separated(record), QStringList{url});
        } else {
            QTest::qWait(300);
            QVERIFY(!QFile::exists(record));
        }
        for (const char *planted : {"PWNED", "PWNED2", "PWNED3"}) QVERIFY(!QFile::exists(xdg_open.file(planted)));
    }

    // xdg-open's exit status is its verdict: 0 opened, anything else not (3:
    // no browser is set up). The wait keeps the event loop turning.
    void xdg_open_verdict_is_awaited_data() {
        QTest::addColumn<QString>("mechanism");
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<int>("min_ticks");
        for (const char *mechanism : {"launcher", "desktop handler"}) {
            const QString name = QString::fromLatin1(mechanism);
            QTest::addRow("%s: opened", mechanism) << name << QByteArray("exit 0") << true << 0;
            QTest::addRow("%s: no browser set up", mechanism) << name << QByteArray("exit 3") << false << 0;
            QTest::addRow("%s: action failed", mechanism) << name << QByteArray("exit 4") << false << 0;
            QTest::addRow("%s: killed", mechanism) << name << QByteArray("kill -KILL $$") << false << 0;
            QTest::addRow("%s: fails after a second", mechanism)
                << name << QByteArray("sleep 1; exit 3") << false << 20;
        }
    }
    void xdg_open_verdict_is_awaited() {
        QFETCH(QString, mechanism);
        QFETCH(QByteArray, ending);
        QFETCH(bool, opened);
        QFETCH(int, min_ticks);
        const ProgramOnPath xdg_open(QStringLiteral("xdg-open"), "#!/bin/sh\n" + ending + "\n");
        QVERIFY(xdg_open.ok());
        LoopTicks loop;
        QCOMPARE(open_through(mechanism, QStringLiteral("https://example.com/")), opened);
        QVERIFY2(loop.ticks >= min_ticks, qPrintable(QString::number(loop.ticks)));
    }

    // A launcher that stays with the browser it started has opened the page. It
    // is left running, and reaped once it ends: never a zombie.
    void launcher_that_stays_counts_as_opened_data() {
        QTest::addColumn<QString>("mechanism");
        QTest::newRow("launcher") << "launcher";
        QTest::newRow("desktop handler") << "desktop handler";
    }
    void launcher_that_stays_counts_as_opened() {
        QFETCH(QString, mechanism);
        const ProgramOnPath xdg_open(QStringLiteral("xdg-open"),
                                     "#!/bin/sh\n"
                                     "dir=$(dirname \"$0\")\n"
                                     "echo $$ > \"$dir/pid.part\" && mv \"$dir/pid.part\" \"$dir/pid\"\n"
                                     "while [ ! -e \"$dir/go\" ]; do sleep 0.05; done\n"
                                     "exit 3\n");
        QVERIFY(xdg_open.ok());
        LoopTicks loop;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(open_through(mechanism, QStringLiteral("https://example.com/")));
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= 2500 && waited < 10000, qPrintable(QString::number(waited)));
        QVERIFY2(loop.ticks >= 100, qPrintable(QString::number(loop.ticks)));

        QFile pid_file(xdg_open.file(QStringLiteral("pid")));
        QVERIFY(pid_file.open(QIODevice::ReadOnly));
        const qint64 pid = pid_file.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        const char running = process_state(pid);
        QVERIFY2(running != 0 && running != 'Z', "the launcher was not left running");

        QFile go(xdg_open.file(QStringLiteral("go")));
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        QTRY_VERIFY2_WITH_TIMEOUT(process_state(pid) == 0, "the launcher was not reaped after it ended", 10000);
    }

    void missing_xdg_open_is_reported() {
        QTemporaryDir empty;
        EnvOverride path("PATH", empty.path().toUtf8());
        QVERIFY(!launch_default_browser(QStringLiteral("https://example.com/")));
    }
};

QTEST_GUILESS_MAIN(TestUrlUtils)
#include "test_url_utils.moc"
