// The check before the toolkit starts: a display that cannot be opened ends
// the program with status 1 and a line saying why, instead of the toolkit's
// abort. Exercised on the real program and the real X server of the session.

#include "app/platform/linux/core/display_core.h"
#include "support/environment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include "test_paths.h"

namespace {

const QString PROGRAM = QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel");

// A display number that no X server serves on this machine.
QString unserved_display() {
    for (int n = 400; n < 1000; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
            return QStringLiteral(":%1").arg(n);
        }
    }
    return {};
}

// "@unserved" in a table stands for such a display, "@session" for the test
// session's own.
QByteArray resolve(const QByteArray &value) {
    if (value == "@unserved") return unserved_display().toUtf8();
    if (value == "@session") return qgetenv("DISPLAY");
    return value;
}

// An X display on loopback TCP that accepts connections and never says a word,
// as a hung or firewalled server does.
class SilentXServer {
public:
    SilentXServer() {
        for (int n = 60; n < 100 && _display.isEmpty(); ++n) {
            if (_server.listen(QHostAddress::LocalHost, quint16(6000 + n))) {
                _display = QStringLiteral("127.0.0.1:%1").arg(n);
            }
        }
    }
    QString display() const { return _display; }

private:
    QTcpServer _server;
    QString _display;
};

struct Environment {
    std::optional<QByteArray> display;
    std::optional<QByteArray> platform;
    std::optional<QByteArray> wayland;
    std::optional<QByteArray> session_type;
};

void apply(QProcessEnvironment &env, const char *name, const std::optional<QByteArray> &value) {
    if (value) {
        env.insert(QString::fromLatin1(name), QString::fromUtf8(resolve(*value)));
    } else {
        env.remove(QString::fromLatin1(name));
    }
}

}  // namespace

Q_DECLARE_METATYPE(Environment)

class TestDisplayCheck : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid());
        QVERIFY2(QFile::exists(PROGRAM), "build the sonavel target first");
        QVERIFY(!unserved_display().isEmpty());
        QVERIFY(!qgetenv("DISPLAY").isEmpty());
    }

    // The real program, started as a user would: with no usable display it
    // ends at once with status 1 and one clear line; where the toolkit has
    // another way (offscreen), or the display answers, it starts.
    void real_program_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<QString>("line");  // empty: the program starts and keeps running

        QTest::newRow("DISPLAY unset") << QStringList{} << Environment{} << "(DISPLAY is not set)";
        QTest::newRow("DISPLAY empty") << QStringList{} << Environment{QByteArray("")} << "(DISPLAY is empty)";
        QTest::newRow("DISPLAY is a lone colon")
            << QStringList{} << Environment{QByteArray(":")} << "cannot open the X display ':'";
        QTest::newRow("nobody serves the display")
            << QStringList{} << Environment{QByteArray("@unserved")} << "cannot open the X display ':";
        QTest::newRow("X11 asked for by name")
            << QStringList{} << Environment{QByteArray("@unserved"), QByteArray("xcb")} << "cannot open the X display";
        QTest::newRow("-display on the command line wins")
            << QStringList{"-display", ":"} << Environment{QByteArray("@session")} << "cannot open the X display ':'";
        QTest::newRow("offscreen needs no display")
            << QStringList{} << Environment{QByteArray(":"), QByteArray("offscreen")} << "";
        QTest::newRow("-platform offscreen needs no display")
            << QStringList{"-platform", "offscreen"} << Environment{QByteArray(":")} << "";
        QTest::newRow("the session's display") << QStringList{} << Environment{QByteArray("@session")} << "";
    }
    void real_program() {
        QFETCH(QStringList, arguments);
        QFETCH(Environment, environment);
        QFETCH(QString, line);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        apply(env, "DISPLAY", environment.display);
        apply(env, "QT_QPA_PLATFORM", environment.platform);
        apply(env, "WAYLAND_DISPLAY", environment.wayland);
        apply(env, "XDG_SESSION_TYPE", environment.session_type);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(PROGRAM, arguments);
        QVERIFY(program.waitForStarted(5000));

        if (line.isEmpty()) {
            QVERIFY2(!program.waitForFinished(2000), program.readAllStandardError().constData());
            program.kill();
            program.waitForFinished(5000);
            return;
        }
        QVERIFY2(program.waitForFinished(15000), "the program hung");
        const QString said = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(said.startsWith(QStringLiteral("Sonavel ")) && said.contains(line), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("xvfb-run -a sonavel")), qPrintable(said));
    }

    // A server that takes the connection and never answers costs a few seconds,
    // not the rest of the user's day.
    void silent_server_is_given_up_on() {
        SilentXServer server;
        QVERIFY(!server.display().isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("DISPLAY"), server.display());
        QProcess program;
        program.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        program.start(PROGRAM, {});
        // The server side must keep turning so the connection is accepted.
        QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 20000);
        const qint64 took = clock.elapsed();
        QCOMPARE(program.exitCode(), 1);
        const QString said = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("cannot open the X display '%1' (it did not answer within 5 s)")
                                   .arg(server.display())),
                 qPrintable(said));
        QVERIFY2(took >= 4500 && took < 15000, qPrintable(QString::number(took)));
    }

    // The choice of platform, as the toolkit makes it, decides whether X is
    // needed at all.
    void platform_choice_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<QString>("problem");  // a part of the message, or empty for none

        const Environment dead{QByteArray(":")};
        QTest::newRow("X11 by default") << QStringList{} << dead << "cannot open the X display ':'";
        QTest::newRow("Wayland display, no X")
            << QStringList{} << Environment{std::nullopt, std::nullopt, QByteArray("wayland-0")} << "";
        QTest::newRow("Wayland session type, no X")
            << QStringList{} << Environment{std::nullopt, std::nullopt, std::nullopt, QByteArray("wayland")} << "";
        QTest::newRow("X11 session type") << QStringList{}
                                          << Environment{QByteArray(":"), std::nullopt, std::nullopt, QByteArray("x11")}
                                          << "cannot open the X display ':'";
        QTest::newRow("offscreen") << QStringList{} << Environment{QByteArray(":"), QByteArray("offscreen")} << "";
        QTest::newRow("X11 with options") << QStringList{} << Environment{QByteArray(":"), QByteArray("xcb:nograb")}
                                          << "cannot open the X display ':'";
        QTest::newRow("X11, then offscreen")
            << QStringList{} << Environment{QByteArray(":"), QByteArray("xcb;offscreen")} << "";
        QTest::newRow("empty QT_QPA_PLATFORM is the default")
            << QStringList{} << Environment{QByteArray(":"), QByteArray("")} << "cannot open the X display ':'";
        QTest::newRow("--platform wins over the variable")
            << QStringList{"--platform", "xcb"} << Environment{QByteArray(":"), QByteArray("offscreen")}
            << "cannot open the X display ':'";
        QTest::newRow("-platform as the last word is no choice")
            << QStringList{"-platform"} << dead << "cannot open the X display ':'";
        QTest::newRow("-display names a live display")
            << QStringList{"-display", "@session"} << Environment{} << "";
        QTest::newRow("live display") << QStringList{} << Environment{QByteArray("@session")} << "";
    }
    void platform_choice() {
        QFETCH(QStringList, arguments);
        QFETCH(Environment, environment);
        QFETCH(QString, problem);
        std::vector<std::string> words;
        for (const QString &argument : arguments) words.push_back(resolve(argument.toUtf8()).toStdString());

        QString message;
        {
            const char *names[4] = {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
            const std::optional<QByteArray> values[4] = {environment.display, environment.platform,
                                                         environment.wayland, environment.session_type};
            std::optional<EnvOverride> set[4];
            std::optional<EnvUnset> unset[4];
            for (int i = 0; i < 4; ++i) {
                if (values[i]) {
                    set[i].emplace(names[i], resolve(*values[i]));
                } else {
                    unset[i].emplace(names[i]);
                }
            }
            message = QString::fromStdString(display_problem(words));
        }

        if (problem.isEmpty()) {
            QCOMPARE(message, QString());
        } else {
            QVERIFY2(message.contains(problem), qPrintable(message));
        }
    }
};

QTEST_GUILESS_MAIN(TestDisplayCheck)
#include "test_display_check.moc"
