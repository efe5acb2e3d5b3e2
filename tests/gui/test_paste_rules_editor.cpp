// The per-application rules editor: what the table holds comes back as rules,
// in order, with built-in rules turned off; its helper fills in the
// application the user was in; every control has a name and Tab reaches it.

#include "app/components/paste_rules_editor.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

namespace {

QStringList matches(const PasteRules &rules) {
    QStringList out;
    for (const PasteRule &r : rules.own) out << r.match;
    return out;
}

int row_of(QTableWidget *table, const QString &match) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == match) return row;
    }
    return -1;
}

}  // namespace

class TestPasteRulesEditor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What goes in comes out unchanged, whatever it holds.
    void round_trip() {
        PasteRules rules;
        rules.own = {PasteRule{"vim*", PasteMethod::Type, EnterChoice::Off, "plain"},
                     PasteRule{"emacs", PasteMethod::CtrlShiftV, EnterChoice::On, "json"},
                     PasteRule{"xterm", PasteMethod::CtrlV, EnterChoice::Default, "enhanced"}};
        rules.builtins_off = {"kitty", "urxvt"};
        PasteRulesEditor editor(rules, {});
        QCOMPARE(editor.rules(), rules);
    }

    void add_move_remove_and_turn_off() {
        PasteRules rules;
        rules.own = {PasteRule{"a", PasteMethod::Type}, PasteRule{"b", PasteMethod::ShiftInsert, EnterChoice::On}};
        PasteRulesEditor editor(rules, {});
        QTableWidget *table = editor.table;

        // Moved rows keep their choices.
        table->setCurrentCell(1, 0);
        editor.move_selected(-1);
        QCOMPARE(matches(editor.rules()), (QStringList{"b", "a"}));
        QCOMPARE(editor.rules().own.at(0), (PasteRule{"b", PasteMethod::ShiftInsert, EnterChoice::On}));
        // The user's rules stay above the built-in ones.
        table->setCurrentCell(1, 0);
        editor.move_selected(1);
        QCOMPARE(matches(editor.rules()), (QStringList{"b", "a"}));

        // A new rule goes after the user's own; without a pattern it counts for nothing.
        editor.add_rule();
        QCOMPARE(table->currentRow(), 2);
        QCOMPARE(editor.rules().own.size(), 2);
        table->item(2, 0)->setText("code");
        qobject_cast<QComboBox *>(table->cellWidget(2, 1))->setCurrentIndex(1);  // Ctrl+Shift+V
        QCOMPARE(editor.rules().own.at(2), (PasteRule{"code", PasteMethod::CtrlShiftV}));

        // A built-in rule cannot be removed or moved, only turned off.
        const int kitty = row_of(table, "kitty");
        QVERIFY(kitty > 2);
        table->setCurrentCell(kitty, 0);
        QVERIFY(!editor.remove_button->isEnabled());
        editor.remove_selected();
        editor.move_selected(-1);
        QCOMPARE(row_of(table, "kitty"), kitty);
        table->item(kitty, 4)->setCheckState(Qt::Unchecked);
        QCOMPARE(editor.rules().builtins_off, QStringList{"kitty"});

        table->setCurrentCell(0, 0);
        editor.remove_selected();
        QCOMPARE(matches(editor.rules()), (QStringList{"a", "code"}));
    }

    void use_the_current_application_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("selected");  // -1: nothing, or a built-in row
        QTest::addColumn<QStringList>("after");
        QTest::newRow("fills the selected rule") << QStringList{"gedit", "Gedit"} << 0 << QStringList{"gedit"};
        QTest::newRow("adds a rule when none of the user's is selected")
            << QStringList{"gedit", "Gedit"} << -1 << QStringList{"old", "gedit"};
        QTest::newRow("nothing when the application had no name") << QStringList{} << 0 << QStringList{"old"};
    }
    void use_the_current_application() {
        QFETCH(QStringList, names);
        QFETCH(int, selected);
        QFETCH(QStringList, after);
        PasteRules rules;
        rules.own = {PasteRule{"old", PasteMethod::CtrlV}};
        PasteRulesEditor editor(rules, names);
        editor.table->setCurrentCell(selected < 0 ? editor.table->rowCount() - 1 : selected, 0);
        QCOMPARE(editor.current_button->isEnabled(), !names.isEmpty());
        editor.use_current_application();
        QCOMPARE(matches(editor.rules()), after);
    }

    // A screen reader names every control; with a rule chosen in the table,
    // Tab reaches each button that acts on it.
    void controls_named_and_reached_by_keyboard() {
        PasteRules rules;
        rules.own = {PasteRule{"a", PasteMethod::CtrlV}, PasteRule{"b", PasteMethod::CtrlV}};
        PasteRulesEditor editor(rules, {"gedit"});
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        editor.table->setCurrentCell(0, 0);
        QList<QWidget *> controls = editor.findChildren<QWidget *>();
        for (QWidget *w : controls) {
            if (!qobject_cast<QPushButton *>(w) && !qobject_cast<QComboBox *>(w) && !qobject_cast<QTableWidget *>(w)) {
                continue;
            }
            QAccessibleInterface *described = QAccessible::queryAccessibleInterface(w);
            QVERIFY(described);
            QVERIFY2(!described->text(QAccessible::Name).isEmpty(), qPrintable(w->metaObject()->className()));
        }
        editor.table->setFocus();
        QSet<QWidget *> reached;
        for (int i = 0; i < 20; ++i) {
            reached << QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        for (QPushButton *b : {editor.add_button, editor.remove_button, editor.down_button, editor.current_button}) {
            QVERIFY2(reached.contains(b), qPrintable(b->accessibleName()));
        }
        QVERIFY(reached.contains(editor.table));
    }
};

QTEST_MAIN(TestPasteRulesEditor)
#include "test_paste_rules_editor.moc"
