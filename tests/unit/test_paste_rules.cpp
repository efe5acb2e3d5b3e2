#include "app/core/paste_rules.h"
#include "app/core/settings_manager.h"
#include "app/utils/constants.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"
#include "support/first_run_config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(PasteMethod)

namespace {

QJsonValue json(const char *text) {
    return QJsonDocument::fromJson(QByteArray("{\"v\": ") + text + "}").object().value(QStringLiteral("v"));
}

QString method_for(const PasteRules &rules, const QStringList &names) {
    const auto found = paste_rule_for(rules, names);
    return found ? paste_method_name(found->method) : QStringLiteral("none");
}

}  // namespace

class TestPasteRules : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void patterns_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("exact") << "xterm" << "xterm" << true;
        QTest::newRow("case does not count") << "xterm" << "XTerm" << true;
        QTest::newRow("a longer name is another") << "xterm" << "xterm2" << false;
        QTest::newRow("a prefix is another") << "st" << "st-256color" << false;
        QTest::newRow("star at the end") << "gnome-terminal*" << "gnome-terminal-server" << true;
        QTest::newRow("star matches nothing too") << "gnome-terminal*" << "Gnome-terminal" << true;
        QTest::newRow("star in the middle") << "org.*.konsole" << "org.kde.konsole" << true;
        QTest::newRow("star at the start") << "*term" << "xfce4-term" << true;
        QTest::newRow("two stars, backtracking") << "*a*b" << "aXbXaXb" << true;
        QTest::newRow("two stars, no match") << "*a*b" << "aXbXaX" << false;
        QTest::newRow("star alone") << "*" << "anything" << true;
        QTest::newRow("dot is a dot") << "org.gnome.Terminal" << "orgXgnomeXTerminal" << false;
        QTest::newRow("question mark is a question mark") << "x?erm" << "xterm" << false;
        QTest::newRow("brackets are brackets") << "[xu]term" << "xterm" << false;
        QTest::newRow("non-ASCII case") << "ÉDITEUR" << "éditeur" << true;
    }
    void patterns() {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(paste_pattern_matches(pattern, name), matches);
    }

    // Many stars against a long name that almost matches: a matcher that
    // retries every star is exponential here and would never finish.
    void many_stars_stay_fast() {
        const QString pattern = QString(QStringLiteral("*a")).repeated(50) + QStringLiteral("b");
        const QString name = QString(200, QLatin1Char('a'));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!paste_pattern_matches(pattern, name));
        QVERIFY(paste_pattern_matches(pattern, name + QLatin1Char('b')));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    void built_in_terminals_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("method");
        // The names as the terminals give them (X11 instance and class; the Wayland app_id).
        QTest::newRow("xterm") << QStringList{"xterm", "XTerm"} << "shift+insert";
        QTest::newRow("urxvt") << QStringList{"urxvt", "URxvt"} << "shift+insert";
        QTest::newRow("xfce4-terminal") << QStringList{"xfce4-terminal", "Xfce4-terminal"} << "ctrl+shift+v";
        QTest::newRow("st") << QStringList{"st-256color", "st-256color"} << "ctrl+shift+v";
        QTest::newRow("gnome-terminal on X11") << QStringList{"gnome-terminal-server", "Gnome-terminal"} << "ctrl+shift+v";
        QTest::newRow("gnome-terminal on Wayland") << QStringList{"org.gnome.Terminal"} << "ctrl+shift+v";
        QTest::newRow("konsole") << QStringList{"konsole", "konsole"} << "ctrl+shift+v";
        QTest::newRow("kitty") << QStringList{"kitty", "kitty"} << "ctrl+shift+v";
        QTest::newRow("alacritty") << QStringList{"Alacritty", "Alacritty"} << "ctrl+shift+v";
        QTest::newRow("tilix") << QStringList{"tilix", "Tilix"} << "ctrl+shift+v";
        QTest::newRow("terminator") << QStringList{"terminator", "Terminator"} << "ctrl+shift+v";
        QTest::newRow("foot") << QStringList{"foot"} << "ctrl+shift+v";
        QTest::newRow("wezterm") << QStringList{"org.wezfurlong.wezterm"} << "ctrl+shift+v";
        QTest::newRow("an editor has none") << QStringList{"gedit", "Gedit"} << "none";
        QTest::newRow("an unknown application has none") << QStringList{} << "none";
        QTest::newRow("a nameless window has none") << QStringList{"", ""} << "none";
    }
    void built_in_terminals() {
        QFETCH(QStringList, names);
        QFETCH(QString, method);
        QCOMPARE(method_for(PasteRules(), names), method);
    }

    // The user's rules come first, in their order; a built-in rule turned off
    // no longer applies, while the others still do.
    void order_and_built_ins_turned_off() {
        PasteRules rules;
        rules.own = {PasteRule{"xterm", PasteMethod::Type}, PasteRule{"x*", PasteMethod::CtrlV},
                     PasteRule{"xfce4-terminal", PasteMethod::ShiftInsert}};
        QCOMPARE(method_for(rules, {"xterm", "XTerm"}), QString("type"));
        QCOMPARE(method_for(rules, {"xfce4-terminal"}), QString("ctrl+v"));  // "x*" comes before
        QCOMPARE(method_for(rules, {"kitty"}), QString("ctrl+shift+v"));
        rules.builtins_off = {"KITTY"};
        QCOMPARE(method_for(rules, {"kitty"}), QString("none"));
        QCOMPARE(method_for(rules, {"konsole"}), QString("ctrl+shift+v"));
    }

    void reading_rules_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("kept");  // pattern=method/enter/mode of each rule read
        QTest::addColumn<QStringList>("off");
        QTest::addColumn<QStringList>("problems");  // the start of each problem line
        QTest::newRow("absent") << QByteArray("null") << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("all members") << QByteArray(R"([{"match": "xterm", "method": "type", "enter": "off", "mode": "plain"}])")
                                     << QStringList{"xterm=type/off/plain"} << QStringList{} << QStringList{};
        QTest::newRow("only the pattern: defaults")
            << QByteArray(R"([{"match": "vim*"}])") << QStringList{"vim*=ctrl+v/default/default"} << QStringList{}
            << QStringList{};
        QTest::newRow("explicit defaults")
            << QByteArray(R"([{"match": "a", "method": "ctrl+shift+v", "enter": "default", "mode": "default"}])")
            << QStringList{"a=ctrl+shift+v/default/default"} << QStringList{} << QStringList{};
        QTest::newRow("unknown members are ignored")
            << QByteArray(R"([{"match": "a", "method": "shift+insert", "colour": "red"}])")
            << QStringList{"a=shift+insert/default/default"} << QStringList{} << QStringList{};
        QTest::newRow("built-in turned off") << QByteArray(R"([{"match": "kitty", "builtin": "off"}])") << QStringList{}
                                             << QStringList{"kitty"} << QStringList{};
        QTest::newRow("not a list") << QByteArray(R"({"match": "a"})") << QStringList{} << QStringList{}
                                    << QStringList{"paste_rules ignored: not a list"};
        QTest::newRow("bad rules among good ones")
            << QByteArray(R"([{"match": ""}, {"match": "a b"}, {"method": "type"}, {"match": "ok1", "mode": "plain"},)"
                          R"( {"match": "x", "method": "ctrl+alt+v"}, {"match": "x", "mode": "loud"},)"
                          R"( {"match": "x", "enter": "twice"}, 7, {"match": 3}, {"match": "x", "builtin": "on"},)"
                          R"( {"match": "x", "method": 1}, {"match": "ok2", "enter": "on"}])")
            << QStringList{"ok1=ctrl+v/default/plain", "ok2=ctrl+v/on/default"} << QStringList{}
            << QStringList{"paste rule 1 ignored: the pattern is empty",
                           "paste rule 2 ignored: the pattern holds a space",
                           "paste rule 3 ignored: no pattern",
                           "paste rule 5 ignored: unknown method \"ctrl+alt+v\"",
                           "paste rule 6 ignored: unknown mode \"loud\"",
                           "paste rule 7 ignored: unknown Enter choice \"twice\"",
                           "paste rule 8 ignored: not an object",
                           "paste rule 9 ignored: no pattern",
                           "paste rule 10 ignored: \"builtin\" can only be \"off\"",
                           "paste rule 11 ignored: unknown method"};
    }
    void reading_rules() {
        QFETCH(QByteArray, value);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, off);
        QFETCH(QStringList, problems);
        QStringList said;
        const PasteRules rules = paste_rules_from_json(json(value.constData()), &said);
        QStringList read;
        for (const PasteRule &r : rules.own) {
            read << QStringLiteral("%1=%2/%3/%4")
                        .arg(r.match, paste_method_name(r.method), enter_choice_name(r.enter), rule_mode_name(r.mode));
        }
        QCOMPARE(read, kept);
        QCOMPARE(rules.builtins_off, off);
        QCOMPARE(said.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i) QVERIFY2(said.at(i).startsWith(problems.at(i)), qPrintable(said.at(i)));
    }

    // With no rules of the user's own the file keeps its exact form; with
    // some, they come back as written, in their order.
    void round_trip_through_the_settings_file() {
        QDir(CONFIG_DIR()).removeRecursively();
        const QString config_path = QDir(CONFIG_DIR()).filePath("config.json");
        {
            SettingsManager s(std::make_shared<FakeCredentialStore>());
            s.save_settings();
        }
        QFile file(config_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(file.readAll()), DEFAULTS_LINE);
        file.close();

        PasteRules rules;
        rules.own = {PasteRule{"vim*", PasteMethod::Type, EnterChoice::Off, "plain"}, PasteRule{"xterm", PasteMethod::CtrlV},
                     PasteRule{"emacs", PasteMethod::CtrlShiftV, EnterChoice::On, "json"}};
        rules.builtins_off = {"kitty"};
        {
            SettingsManager s(std::make_shared<FakeCredentialStore>());
            s.paste_rules = rules;
            s.save_settings();
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(file.readAll()),
                 defaults_line_with(
                     R"(, "paste_rules": [{"match": "vim*", "method": "type", "enter": "off", "mode": "plain"}, )"
                     R"({"match": "xterm", "method": "ctrl+v"}, )"
                     R"({"match": "emacs", "method": "ctrl+shift+v", "enter": "on", "mode": "json"}, )"
                     R"({"match": "kitty", "builtin": "off"}])"));
        file.close();
        SettingsManager again(std::make_shared<FakeCredentialStore>());
        QCOMPARE(again.paste_rules, rules);
    }

    // Bad rules in the file cost only themselves: a line each, the other
    // rules and the other settings kept, a pattern of 100,000 characters
    // refused without a long wait.
    void bad_rules_in_the_settings_file() {
        QDir(CONFIG_DIR()).removeRecursively();
        QDir().mkpath(CONFIG_DIR());
        const QByteArray huge(100000, 'a');
        QFile file(QDir(CONFIG_DIR()).filePath("config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"language": "Thai", "paste_rules": [{"match": ")" + huge + R"("}, {"match": "*)" + huge +
                   R"(*"}, {"match": "xterm", "method": "sideways"}, {"match": "urxvt", "enter": "on"}], "pin_on_top": false})");
        file.close();
        CapturedStdout out;
        QElapsedTimer clock;
        clock.start();
        SettingsManager s(std::make_shared<FakeCredentialStore>());
        const qint64 took = clock.elapsed();
        const QStringList lines = out.finish();
        QCOMPARE(s.language, QString("Thai"));
        QCOMPARE(s.pin_on_top, false);
        QCOMPARE(s.paste_rules.own.size(), 1);
        QCOMPARE(s.paste_rules.own.at(0).match, QString("urxvt"));
        QCOMPARE(s.paste_rules.own.at(0).enter, EnterChoice::On);
        QStringList problems;
        for (const QString &line : lines) {
            if (line.startsWith("Settings: paste rule")) problems << line;
        }
        QCOMPARE(problems.size(), 3);
        QVERIFY(problems.at(0).contains("longer than"));
        QVERIFY(problems.at(0).size() < 200);
        QVERIFY(problems.at(2).contains("\"sideways\""));
        QVERIFY(!lines.join('\n').contains("Error loading settings"));
        QVERIFY2(took < 3000, qPrintable(QString::number(took)));
    }
};

QTEST_GUILESS_MAIN(TestPasteRules)
#include "test_paste_rules.moc"
