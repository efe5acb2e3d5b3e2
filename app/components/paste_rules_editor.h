#pragma once

#include "app/core/paste_rules.h"

#include <QDialog>
#include <QStringList>

class QPushButton;
class QTableWidget;

// The per-application paste rules, edited in a small table: the user's own
// rules first (they are tried first, in this order), then the built-in ones,
// which can only be turned on or off here (a rule of the user's own with the
// same pattern changes one). Every control has a name for screen readers and
// is reached with Tab; the table's cells are edited with the keyboard.
class PasteRulesEditor : public QDialog {
    Q_OBJECT
public:
    // `current_names`: the names of the application that had the keyboard
    // before the settings opened, for "Use the current application".
    PasteRulesEditor(const PasteRules &rules, const QStringList &current_names, QWidget *parent = nullptr);

    // The rules as the table holds them; rows without a pattern are left out.
    PasteRules rules() const;

    // For tests and the buttons.
    void add_rule(const QString &match = QString());
    void remove_selected();
    void move_selected(int by);
    void use_current_application();

    QTableWidget *table = nullptr;
    QPushButton *add_button = nullptr;
    QPushButton *remove_button = nullptr;
    QPushButton *up_button = nullptr;
    QPushButton *down_button = nullptr;
    QPushButton *current_button = nullptr;

private:
    void _insert_own_row(int row, const PasteRule &rule);
    void _insert_builtin_row(const PasteRule &rule, bool on);
    int _own_rows() const;
    void _update_buttons();
    QStringList _current_names;
};
