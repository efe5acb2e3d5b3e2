// What the program writes into GNOME's custom keyboard shortcuts, computed
// without a desktop: accelerator texts, the command's quoting (checked with
// GLib's own parser, which gsd-media-keys splits the command with), the
// merged list, and the keys GNOME already uses.
#include "app/platform/hotkey_sequence.h"
#include "app/platform/linux/core/gnome_keybindings_core.h"
#include "support/shell_words.h"

#include <QtTest>

namespace {

const std::string PROGRAM = "/usr/bin/sonavel";
const std::string DIR = GNOME_CUSTOM_KEYBINDINGS_DIR;
const std::string TERMINAL = DIR + "custom0/";
const std::string BROWSER = DIR + "custom1/";
const std::string SHOW_HIDE = DIR + "sonavel-show-hide/";
const std::string DICTATION = DIR + "sonavel-dictation/";

HotkeyStep step_of(const QString &keys) {
    const HotkeySequence sequence = parse_hotkey_sequence(keys);
    return sequence.ok() ? sequence.steps.front() : HotkeyStep{};
}

GnomeShortcut shortcut(const std::string &id, const std::string &option, const QString &keys) {
    GnomeShortcut s{id, "Sonavel " + id, option, keys.toStdString(), {}};
    if (!keys.isEmpty()) s.steps = parse_hotkey_sequence(keys).steps;
    return s;
}

std::vector<GnomeShortcut> ours(const QString &show_hide, const QString &dictation) {
    return {shortcut("sonavel-show-hide", "--show-hide", show_hide), shortcut("sonavel-dictation", "--toggle", dictation)};
}

// A desktop's bindings as GNOME 43 ships them, a custom shortcut of the
// user's, and an entry of ours from an earlier press.
std::vector<GnomeBindingUse> desktop_uses() {
    return {
        {"\"Switch applications\" (switch-applications)", {"<Super>Tab", "<Alt>Tab"}, ""},
        {"\"Lock screen\" (screensaver)", {"<Super>l"}, ""},
        {"\"Close window\" (close)", {"<Alt>F4"}, ""},
        {"\"Show the overview\" (toggle-overview)", {}, ""},
        {"\"Maximize window\" (maximize)", {"disabled"}, ""},
        {"the custom shortcut \"Terminal\"", {"<Control><Alt>t"}, TERMINAL},
        {"the custom shortcut \"Sonavel show or hide\"", {"<Alt>x"}, SHOW_HIDE},
    };
}

}  // namespace

class TestGnomeKeybindings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The program's key texts as GNOME's accelerators, and back: what GNOME
    // reads from the entry is the key the user chose.
    void accelerators_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("accelerator");
        QTest::newRow("alt+letter") << "alt+x" << "<Alt>x";
        QTest::newRow("upper-case letter") << "Alt+X" << "<Alt>x";
        QTest::newRow("ctrl is Primary, order fixed") << "shift+ctrl+space" << "<Primary><Shift>space";
        QTest::newRow("meta is Super") << "meta+f5" << "<Super>F5";
        QTest::newRow("all four") << "ctrl+alt+shift+meta+d" << "<Primary><Shift><Alt><Super>d";
        QTest::newRow("named key") << "ctrl+alt+delete" << "<Primary><Alt>Delete";
        QTest::newRow("keypad digit") << "ctrl+num+5" << "<Primary>KP_5";
        QTest::newRow("keypad plus") << "meta+num++" << "<Super>KP_Add";
        QTest::newRow("plus") << "ctrl++" << "<Primary>plus";
        QTest::newRow("comma") << "alt+," << "<Alt>comma";
        QTest::newRow("page down") << "alt+pgdown" << "<Alt>Next";
        QTest::newRow("Latin-1 letter") << "alt+ä" << "<Alt>adiaeresis";
        QTest::newRow("beyond Latin-1") << "alt+ж" << "<Alt>Cyrillic_zhe";
        QTest::newRow("no modifier") << "f9" << "F9";
    }

    void accelerators() {
        QFETCH(QString, keys);
        QFETCH(QString, accelerator);
        const HotkeySequence sequence = parse_hotkey_sequence(keys);
        QVERIFY2(sequence.ok(), qPrintable(sequence.error));
        const auto written = gnome_accelerator(sequence.steps.front());
        QVERIFY(written);
        QCOMPARE(QString::fromStdString(*written), accelerator);
        // Read back, it is the same key, and the desktop's entry holding it
        // is in the way of that key.
        const auto read = parse_gnome_accelerator(*written);
        QVERIFY(read);
        QCOMPARE(gnome_accelerator(*read), written);
        QVERIFY(gnome_binding_conflict(sequence.steps.front(), {{"it", {*written}, ""}}));
    }

    // Accelerators as the desktop's settings hold them, written by GNOME,
    // GTK or a person with dconf-editor.
    void reading_the_desktops_accelerators_data() {
        QTest::addColumn<QString>("accelerator");
        QTest::addColumn<QString>("keys");  // empty: not a key the program can have
        QTest::newRow("Control") << "<Control><Alt>t" << "ctrl+alt+t";
        QTest::newRow("Ctrl, any case") << "<ctrl><ALT>T" << "ctrl+alt+t";
        QTest::newRow("Primary") << "<Primary><Shift>space" << "ctrl+shift+space";
        QTest::newRow("Super, capital letter") << "<Super>L" << "meta+l";
        QTest::newRow("Mod4 is Super") << "<Mod4>l" << "meta+l";
        QTest::newRow("Mod1 is Alt") << "<Mod1>Tab" << "alt+tab";
        QTest::newRow("Meta sits on Alt") << "<Meta>x" << "alt+x";
        QTest::newRow("key name in another case") << "<Alt>f4" << "alt+f4";
        QTest::newRow("media key") << "XF86AudioMute" << "";
        QTest::newRow("disabled") << "disabled" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("Hyper") << "<Hyper>x" << "";
        QTest::newRow("key release") << "<Release>x" << "";
        QTest::newRow("unclosed modifier") << "<Alt" << "";
        QTest::newRow("unknown modifier") << "<Fn>x" << "";
        QTest::newRow("mutter's own key name") << "<Super>Above_Tab" << "";
        QTest::newRow("modifier without a key") << "<Super>" << "";
    }

    void reading_the_desktops_accelerators() {
        QFETCH(QString, accelerator);
        QFETCH(QString, keys);
        const std::optional<HotkeyStep> read = parse_gnome_accelerator(accelerator.toStdString());
        if (accelerator == QLatin1String("XF86AudioMute")) {
            // A key of its own, without modifiers: readable, and no key of ours.
            QVERIFY(read);
            QCOMPARE(read->modifiers, 0u);
            QVERIFY(!gnome_binding_conflict(step_of(QStringLiteral("alt+x")), {{"mute", {"XF86AudioMute"}, ""}}));
            return;
        }
        if (keys.isEmpty()) {
            QVERIFY(!read);
            return;
        }
        QVERIFY(read);
        QCOMPARE(*read, step_of(keys));
    }

    // gsd-media-keys splits the command with g_shell_parse_argv: whatever
    // the program's path holds, it comes out as one word, itself.
    void the_command_is_one_word_per_argument_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("bare");
        QTest::newRow("plain") << "/usr/bin/sonavel" << true;
        QTest::newRow("build folder") << "/home/ann/src/sonavel-1.0/build+asan/sonavel" << true;
        QTest::newRow("space") << "/home/ann/My Programs/sonavel" << false;
        QTest::newRow("single quote") << "/home/o'neil/sonavel" << false;
        QTest::newRow("two single quotes") << "/tmp/''/sonavel" << false;
        QTest::newRow("double quotes") << "/tmp/\"x\"/sonavel" << false;
        QTest::newRow("backslash") << "/tmp/a\\ b/sonavel" << false;
        QTest::newRow("dollar and backquote") << "/tmp/$HOME/`id`/sonavel" << false;
        QTest::newRow("comment sign") << "/tmp/#x/sonavel" << false;
        QTest::newRow("semicolon and ampersand") << "/tmp/a;b&c|d/sonavel" << false;
        QTest::newRow("tab and newline") << "/tmp/a\tb\nc/sonavel" << false;
        QTest::newRow("glob and tilde") << "/tmp/*?[~]/sonavel" << false;
        QTest::newRow("percent") << "/tmp/100%/sonavel" << false;
        QTest::newRow("UTF-8") << "/home/zoë/プログラム/sonavel" << true;
    }

    void the_command_is_one_word_per_argument() {
        QFETCH(QString, program);
        QFETCH(bool, bare);
        const std::string command = gnome_command(program.toStdString(), "--toggle");
        QCOMPARE(shell_words(QString::fromStdString(command)), (QStringList{program, QStringLiteral("--toggle")}));
        QCOMPARE(command.rfind(program.toStdString() + " ", 0) == 0, bare);
    }

    // Pressing the button again, on a list with the user's own entries:
    // ours once each, at the end, with the keys of now; theirs untouched.
    void adding_is_idempotent_and_keeps_the_users_entries() {
        const std::vector<std::string> before = {TERMINAL, BROWSER};
        const GnomeKeybindingPlan first = plan_gnome_keybindings(PROGRAM, ours("alt+x", "ctrl+shift+d"), before, {});
        QVERIFY2(first.ok(), first.error.c_str());
        const std::vector<std::string> expected = {TERMINAL, BROWSER, SHOW_HIDE, DICTATION};
        QCOMPARE(first.paths, expected);
        const std::vector<GnomeKeybindingEntry> entries = {
            {SHOW_HIDE, "Sonavel sonavel-show-hide", "/usr/bin/sonavel --show-hide", "<Alt>x"},
            {DICTATION, "Sonavel sonavel-dictation", "/usr/bin/sonavel --toggle", "<Primary><Shift>d"},
        };
        QCOMPARE(first.entries, entries);
        QVERIFY(first.cleared.empty());

        // Again, with the dictation key changed, and its own old entries as
        // uses: they are not in the way.
        std::vector<GnomeBindingUse> uses = {{"custom Terminal", {"<Primary><Alt>t"}, TERMINAL},
                                             {"old show-hide", {"<Alt>x"}, SHOW_HIDE},
                                             {"old dictation", {"<Primary><Shift>d"}, DICTATION}};
        const GnomeKeybindingPlan second = plan_gnome_keybindings(PROGRAM, ours("alt+x", "meta+d"), first.paths, uses);
        QVERIFY2(second.ok(), second.error.c_str());
        QCOMPARE(second.paths, expected);
        QCOMPARE(second.entries.at(1).binding, std::string("<Super>d"));

        // An entry of ours in the middle, and a path listed twice, are tidied.
        const GnomeKeybindingPlan tidied = plan_gnome_keybindings(
            PROGRAM, ours("alt+x", "meta+d"), {TERMINAL, SHOW_HIDE, BROWSER, TERMINAL, SHOW_HIDE}, {});
        QCOMPARE(tidied.paths, expected);
    }

    // A shortcut without a key has no entry; an entry of ours made before
    // is let go.
    void a_shortcut_without_keys_lets_its_entry_go() {
        const GnomeKeybindingPlan plan =
            plan_gnome_keybindings(PROGRAM, ours("alt+x", ""), {TERMINAL, SHOW_HIDE, DICTATION}, {});
        QVERIFY2(plan.ok(), plan.error.c_str());
        QCOMPARE(plan.paths, (std::vector<std::string>{TERMINAL, SHOW_HIDE}));
        QCOMPARE(plan.entries.size(), size_t(1));
        QCOMPARE(plan.cleared, std::vector<std::string>{DICTATION});
    }

    void removing_keeps_the_users_entries() {
        QCOMPARE(gnome_paths_without({TERMINAL, SHOW_HIDE, BROWSER, DICTATION}, {SHOW_HIDE, DICTATION}),
                 (std::vector<std::string>{TERMINAL, BROWSER}));
        QCOMPARE(gnome_paths_without({TERMINAL}, {SHOW_HIDE, DICTATION}), std::vector<std::string>{TERMINAL});
        QCOMPARE(gnome_paths_without({}, {SHOW_HIDE, DICTATION}), std::vector<std::string>{});
    }

    // A key GNOME already uses is refused, naming what uses it, and nothing
    // is to be written.
    void keys_the_desktop_uses_are_refused_data() {
        QTest::addColumn<QString>("show_hide");
        QTest::addColumn<QString>("dictation");
        QTest::addColumn<QString>("user");  // what the refusal names; empty: accepted
        QTest::newRow("window manager") << "alt+x" << "alt+tab" << "\"Switch applications\"";
        QTest::newRow("second accelerator of a key") << "meta+tab" << "" << "\"Switch applications\"";
        QTest::newRow("lock screen, capital in the setting") << "meta+l" << "" << "\"Lock screen\"";
        QTest::newRow("custom shortcut") << "alt+x" << "ctrl+alt+t" << "the custom shortcut \"Terminal\"";
        QTest::newRow("other modifiers are another key") << "alt+shift+tab" << "ctrl+alt+f4" << "";
        QTest::newRow("our own entry of before") << "alt+x" << "" << "";
        QTest::newRow("empty and disabled hold nothing") << "alt+x" << "ctrl+alt+d" << "";
    }

    void keys_the_desktop_uses_are_refused() {
        QFETCH(QString, show_hide);
        QFETCH(QString, dictation);
        QFETCH(QString, user);
        const GnomeKeybindingPlan plan =
            plan_gnome_keybindings(PROGRAM, ours(show_hide, dictation), {TERMINAL}, desktop_uses());
        if (user.isEmpty()) {
            QVERIFY2(plan.ok(), plan.error.c_str());
            return;
        }
        QVERIFY(!plan.ok());
        QVERIFY2(QString::fromStdString(plan.error).contains(user), plan.error.c_str());
        QVERIFY(plan.entries.empty() && plan.paths.empty());
    }

    void what_gnome_cannot_take_is_refused_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("show_hide");
        QTest::addColumn<QString>("dictation");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a sequence of keys") << "/usr/bin/sonavel" << "alt+x" << "space, space" << "sequence";
        QTest::newRow("both the same key") << "/usr/bin/sonavel" << "alt+x" << "Alt+X" << "same key";
        QTest::newRow("no keys at all") << "/usr/bin/sonavel" << "" << "" << "no shortcut";
        QTest::newRow("relative program") << "sonavel" << "alt+x" << "" << "path";
        QTest::newRow("unknown program") << "" << "alt+x" << "" << "path";
    }

    void what_gnome_cannot_take_is_refused() {
        QFETCH(QString, program);
        QFETCH(QString, show_hide);
        QFETCH(QString, dictation);
        QFETCH(QString, reason);
        const GnomeKeybindingPlan plan =
            plan_gnome_keybindings(program.toStdString(), ours(show_hide, dictation), {TERMINAL}, {});
        QVERIFY(!plan.ok());
        QVERIFY2(QString::fromStdString(plan.error).contains(reason), plan.error.c_str());
        QVERIFY(plan.entries.empty() && plan.paths.empty() && plan.cleared.empty());
    }

    void gnome_sessions_data() {
        QTest::addColumn<QString>("current_desktop");
        QTest::addColumn<bool>("gnome");
        QTest::newRow("GNOME") << "GNOME" << true;
        QTest::newRow("Ubuntu's") << "ubuntu:GNOME" << true;
        QTest::newRow("classic") << "GNOME-Classic:GNOME" << true;
        QTest::newRow("lower case") << "gnome" << true;
        QTest::newRow("flashback alone") << "GNOME-Flashback" << false;
        QTest::newRow("KDE") << "KDE" << false;
        QTest::newRow("a name holding it") << "NOTGNOME:XFCE" << false;
        QTest::newRow("unset") << "" << false;
        QTest::newRow("empty parts") << "::GNOME:" << true;
    }

    void gnome_sessions() {
        QFETCH(QString, current_desktop);
        QFETCH(bool, gnome);
        QCOMPARE(is_gnome_desktop(current_desktop.toStdString()), gnome);
    }
};

QTEST_APPLESS_MAIN(TestGnomeKeybindings)
#include "test_gnome_keybindings.moc"
