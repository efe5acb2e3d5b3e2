#include "app/platform/hotkey_sequence.h"

#include <QtTest>

using Steps = std::vector<HotkeyStep>;
Q_DECLARE_METATYPE(Steps)

namespace {

HotkeyStep step(Keysym keysym, unsigned modifiers = 0) { return {keysym, modifiers}; }

QString show(const Steps &steps) {
    QStringList out;
    for (const HotkeyStep &s : steps) out << QStringLiteral("(0x%1 mods %2)").arg(s.keysym, 0, 16).arg(s.modifiers);
    return out.join(u' ');
}

}  // namespace

class TestHotkeySequence : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readable_sequences_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Steps>("expected");
        const Keysym SPACE = keysyms::SPACE;
        QTest::newRow("alt+x") << "alt+x" << Steps{step('x', HOTKEY_ALT)};
        QTest::newRow("Qt text lowered by the manager") << "Alt+X" << Steps{step('x', HOTKEY_ALT)};
        QTest::newRow("ctrl+shift+d") << "ctrl+shift+d" << Steps{step('d', HOTKEY_CTRL | HOTKEY_SHIFT)};
        QTest::newRow("modifier order does not matter") << "Shift+Ctrl+D" << Steps{step('d', HOTKEY_CTRL | HOTKEY_SHIFT)};
        QTest::newRow("ctrl+alt+f5") << "ctrl+alt+f5" << Steps{step(keysyms::F1 + 4, HOTKEY_CTRL | HOTKEY_ALT)};
        QTest::newRow("f35") << "ctrl+F35" << Steps{step(keysyms::F1 + 34, HOTKEY_CTRL)};
        QTest::newRow("meta+space") << "meta+space" << Steps{step(SPACE, HOTKEY_META)};
        QTest::newRow("super and win are meta") << "super+a, win+a" << Steps{step('a', HOTKEY_META), step('a', HOTKEY_META)};
        QTest::newRow("control spelled out") << "control+x" << Steps{step('x', HOTKEY_CTRL)};
        QTest::newRow("plain key") << "f12" << Steps{step(keysyms::F1 + 11)};
        QTest::newRow("three spaces") << "space, space, space" << Steps{step(SPACE), step(SPACE), step(SPACE)};
        QTest::newRow("two chords") << "Ctrl+K, Ctrl+D" << Steps{step('k', HOTKEY_CTRL), step('d', HOTKEY_CTRL)};
        QTest::newRow("spaces around parts") << "  alt + x  " << Steps{step('x', HOTKEY_ALT)};
        QTest::newRow("plus key") << "ctrl++" << Steps{step('+', HOTKEY_CTRL)};
        QTest::newRow("comma key") << "ctrl+," << Steps{step(',', HOTKEY_CTRL)};
        QTest::newRow("comma key as a later step") << "ctrl+k, ," << Steps{step('k', HOTKEY_CTRL), step(',')};
        QTest::newRow("comma key then a step") << "ctrl+,, space" << Steps{step(',', HOTKEY_CTRL), step(SPACE)};
        QTest::newRow("Qt's PgUp") << "Alt+PgUp" << Steps{step(keysyms::PAGE_UP, HOTKEY_ALT)};
        QTest::newRow("Qt's Esc") << "Shift+Esc" << Steps{step(keysyms::ESCAPE, HOTKEY_SHIFT)};
        QTest::newRow("Qt's Del") << "Ctrl+Alt+Del" << Steps{step(keysyms::DEL, HOTKEY_CTRL | HOTKEY_ALT)};
        QTest::newRow("enter is the main Enter key") << "ctrl+enter" << Steps{step(keysyms::RETURN, HOTKEY_CTRL)};
        QTest::newRow("keypad digit") << "Ctrl+Num+5" << Steps{step(keysyms::KP_0 + 5, HOTKEY_CTRL)};
        QTest::newRow("keypad enter") << "num+enter" << Steps{step(keysyms::KP_ENTER)};
        QTest::newRow("keypad flag on a key without keypad twin") << "Num+Up" << Steps{step(keysyms::UP)};
        QTest::newRow("latin-1 character") << "alt+\u00e9" << Steps{step(0xe9, HOTKEY_ALT)};
        QTest::newRow("upper-case latin-1 lowered") << "ALT+\u00c9" << Steps{step(0xe9, HOTKEY_ALT)};
        QTest::newRow("other unicode") << "alt+\u0436" << Steps{step(0x01000436, HOTKEY_ALT)};
    }

    void readable_sequences() {
        QFETCH(QString, text);
        QFETCH(Steps, expected);
        const HotkeySequence parsed = parse_hotkey_sequence(text);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QVERIFY2(parsed.steps == expected, qPrintable(show(parsed.steps) + " != " + show(expected)));
    }

    void unreadable_sequences_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << "" << "empty key sequence";
        QTest::newRow("blank") << "   " << "empty key sequence";
        QTest::newRow("trailing plus") << "alt+" << "a key is missing after the last '+'";
        QTest::newRow("modifier alone") << "alt" << "'alt' is a modifier";
        QTest::newRow("modifiers only") << "ctrl+alt" << "'alt' is a modifier";
        QTest::newRow("two keys") << "a+b" << "'a' must be the last part";
        QTest::newRow("key before modifier") << "x+alt" << "'x' must be the last part";
        QTest::newRow("unknown key") << "alt+foo" << "unknown key 'foo'";
        QTest::newRow("no f36") << "f36" << "unknown key 'f36'";
        QTest::newRow("unknown modifier") << "hyper+x" << "unknown modifier 'hyper'";
        QTest::newRow("empty last step") << "alt+x," << "empty key combination";
        QTest::newRow("empty middle step") << "alt+x, , alt+y" << "empty key combination";
        QTest::newRow("stray text after a step") << "alt+ +x" << "unexpected 'x'";
        QTest::newRow("two words") << "page up" << "unknown key 'page up'";
    }

    void unreadable_sequences() {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        const HotkeySequence parsed = parse_hotkey_sequence(text);
        QVERIFY(!parsed.ok());
        QVERIFY(parsed.steps.empty());
        QVERIFY2(parsed.error.contains(reason), qPrintable(parsed.error));
    }

    void key_names_used_by_the_sender_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("keysym");  // -1: not a key
        QTest::newRow("v") << "v" << qint64('v');
        QTest::newRow("V") << "V" << qint64('v');
        QTest::newRow("return") << "return" << qint64(keysyms::RETURN);
        QTest::newRow("enter") << "enter" << qint64(keysyms::RETURN);
        QTest::newRow("modifier is no key") << "ctrl" << qint64(-1);
        QTest::newRow("unknown") << "nosuchkey" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("control character") << "\t" << qint64(-1);
    }

    void key_names_used_by_the_sender() {
        QFETCH(QString, name);
        QFETCH(qint64, keysym);
        const auto found = keysym_for_key_name(name);
        if (keysym < 0) QVERIFY(!found);
        else QCOMPARE(found, std::optional<Keysym>(Keysym(keysym)));
    }
};

QTEST_APPLESS_MAIN(TestHotkeySequence)
#include "test_hotkey_sequence.moc"
