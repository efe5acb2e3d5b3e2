#include "app/components/paste_rules_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

enum Column { MATCH, METHOD, ENTER, MODE, ON, COLUMNS };

// Marks the rows of the built-in rules (their pattern cell's data).
constexpr int BUILTIN_ROLE = Qt::UserRole + 1;

const QList<std::pair<PasteMethod, QString>> METHODS = {
    {PasteMethod::CtrlV, QStringLiteral("Ctrl+V")},
    {PasteMethod::CtrlShiftV, QStringLiteral("Ctrl+Shift+V")},
    {PasteMethod::ShiftInsert, QStringLiteral("Shift+Insert (PRIMARY)")},
    {PasteMethod::Type, QStringLiteral("Type the text")},
};
const QList<std::pair<EnterChoice, QString>> ENTERS = {
    {EnterChoice::Default, QStringLiteral("As the setting")},
    {EnterChoice::On, QStringLiteral("Enter")},
    {EnterChoice::Off, QStringLiteral("No Enter")},
};
const QStringList MODES = {QString(), QStringLiteral("plain"), QStringLiteral("enhanced"), QStringLiteral("json")};

QComboBox *choice_box(const QStringList &labels, int current, const QString &accessible, bool enabled) {
    auto *box = new QComboBox;
    box->addItems(labels);
    box->setCurrentIndex(current);
    box->setAccessibleName(accessible);
    box->setEnabled(enabled);
    return box;
}

}  // namespace

PasteRulesEditor::PasteRulesEditor(const PasteRules &rules, const QStringList &current_names, QWidget *parent)
    : QDialog(parent), _current_names(current_names) {
    setWindowTitle(QStringLiteral("Per-application rules"));
    setAccessibleName(QStringLiteral("Per-application rules"));
    auto *column = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("How the text is pasted into each application, by its name "
                                            "(* stands for any characters). Your rules are tried first, in order."),
                             this);
    intro->setWordWrap(true);
    column->addWidget(intro);

    table = new QTableWidget(0, COLUMNS, this);
    table->setObjectName(QStringLiteral("pasteRulesTable"));
    table->setAccessibleName(QStringLiteral("Rules"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Application"), QStringLiteral("Paste with"), QStringLiteral("Enter"), QStringLiteral("Mode"),
         QStringLiteral("On")});
    table->horizontalHeader()->setSectionResizeMode(MATCH, QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table for the buttons; the arrows move within it.
    table->setTabKeyNavigation(false);
    column->addWidget(table, 1);
    for (const PasteRule &rule : rules.own) _insert_own_row(table->rowCount(), rule);
    for (const PasteRule &rule : builtin_paste_rules()) {
        _insert_builtin_row(rule, !rules.builtins_off.contains(rule.match, Qt::CaseInsensitive));
    }

    auto *buttons = new QHBoxLayout;
    const auto button = [this, buttons](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setAccessibleName(name);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    add_button = button(QStringLiteral("&Add"), QStringLiteral("Add a rule"));
    remove_button = button(QStringLiteral("&Remove"), QStringLiteral("Remove the rule"));
    up_button = button(QStringLiteral("Move &up"), QStringLiteral("Move the rule up"));
    down_button = button(QStringLiteral("Move &down"), QStringLiteral("Move the rule down"));
    current_button = button(QStringLiteral("Use the &current application"), QStringLiteral("Use the current application"));
    current_button->setToolTip(_current_names.isEmpty()
                                   ? QStringLiteral("The application you were in could not be named")
                                   : QStringLiteral("Fills in \"%1\"").arg(_current_names.constFirst()));
    column->addLayout(buttons);
    connect(add_button, &QPushButton::clicked, this, [this] { add_rule(); });
    connect(remove_button, &QPushButton::clicked, this, &PasteRulesEditor::remove_selected);
    connect(up_button, &QPushButton::clicked, this, [this] { move_selected(-1); });
    connect(down_button, &QPushButton::clicked, this, [this] { move_selected(1); });
    connect(current_button, &QPushButton::clicked, this, &PasteRulesEditor::use_current_application);
    connect(table, &QTableWidget::itemSelectionChanged, this, &PasteRulesEditor::_update_buttons);
    // From the table (a row chosen with the arrows) Tab goes to the buttons
    // that act on that row first: on its way through the cells' choice boxes
    // the focus would make another row the chosen one.
    QWidget::setTabOrder(table, add_button);
    QWidget::setTabOrder(add_button, remove_button);
    QWidget::setTabOrder(remove_button, up_button);
    QWidget::setTabOrder(up_button, down_button);
    QWidget::setTabOrder(down_button, current_button);

    auto *answer = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    answer->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("OK"));
    answer->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    connect(answer, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(answer, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(answer);
    resize(640, 420);
    _update_buttons();
}

void PasteRulesEditor::_insert_own_row(int row, const PasteRule &rule) {
    table->insertRow(row);
    auto *match = new QTableWidgetItem(rule.match);
    match->setData(BUILTIN_ROLE, false);
    table->setItem(row, MATCH, match);
    QStringList labels;
    int method = 0, enter = 0;
    for (int i = 0; i < METHODS.size(); ++i) {
        labels << METHODS.at(i).second;
        if (METHODS.at(i).first == rule.method) method = i;
    }
    table->setCellWidget(row, METHOD, choice_box(labels, method, QStringLiteral("Paste with"), true));
    labels.clear();
    for (int i = 0; i < ENTERS.size(); ++i) {
        labels << ENTERS.at(i).second;
        if (ENTERS.at(i).first == rule.enter) enter = i;
    }
    table->setCellWidget(row, ENTER, choice_box(labels, enter, QStringLiteral("Enter after the paste"), true));
    labels = {QStringLiteral("As the setting"), QStringLiteral("Plain"), QStringLiteral("Enhanced"), QStringLiteral("JSON")};
    table->setCellWidget(row, MODE,
                         choice_box(labels, std::max<int>(0, int(MODES.indexOf(rule.mode))), QStringLiteral("Mode"), true));
    auto *on = new QTableWidgetItem;
    on->setFlags(Qt::NoItemFlags);
    table->setItem(row, ON, on);
}

void PasteRulesEditor::_insert_builtin_row(const PasteRule &rule, bool on) {
    const int row = table->rowCount();
    _insert_own_row(row, rule);
    auto *match = table->item(row, MATCH);
    match->setData(BUILTIN_ROLE, true);
    match->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    match->setToolTip(QStringLiteral("Built in"));
    for (int c : {METHOD, ENTER, MODE}) table->cellWidget(row, c)->setEnabled(false);
    auto *check = table->item(row, ON);
    check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    check->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    check->setData(Qt::AccessibleTextRole, QStringLiteral("Built-in rule on"));
}

int PasteRulesEditor::_own_rows() const {
    int rows = 0;
    while (rows < table->rowCount() && !table->item(rows, MATCH)->data(BUILTIN_ROLE).toBool()) ++rows;
    return rows;
}

PasteRules PasteRulesEditor::rules() const {
    PasteRules out;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString match = table->item(row, MATCH)->text().trimmed();
        if (table->item(row, MATCH)->data(BUILTIN_ROLE).toBool()) {
            if (table->item(row, ON)->checkState() != Qt::Checked) out.builtins_off << match;
            continue;
        }
        if (match.isEmpty()) continue;
        PasteRule rule;
        rule.match = match;
        rule.method = METHODS.at(qobject_cast<QComboBox *>(table->cellWidget(row, METHOD))->currentIndex()).first;
        rule.enter = ENTERS.at(qobject_cast<QComboBox *>(table->cellWidget(row, ENTER))->currentIndex()).first;
        rule.mode = MODES.at(qobject_cast<QComboBox *>(table->cellWidget(row, MODE))->currentIndex());
        out.own << rule;
    }
    return out;
}

void PasteRulesEditor::add_rule(const QString &match) {
    // New rules go after the user's own, before the built-in ones.
    const int row = _own_rows();
    PasteRule rule;
    rule.match = match;
    _insert_own_row(row, rule);
    table->setCurrentCell(row, MATCH);
    table->selectRow(row);
    if (match.isEmpty()) table->editItem(table->item(row, MATCH));
}

void PasteRulesEditor::remove_selected() {
    const int row = table->currentRow();
    if (row < 0 || row >= _own_rows()) return;
    table->removeRow(row);
    _update_buttons();
}

void PasteRulesEditor::move_selected(int by) {
    const int row = table->currentRow();
    const int to = row + by;
    if (row < 0 || row >= _own_rows() || to < 0 || to >= _own_rows()) return;
    // The combo boxes do not move with takeItem: the row is rebuilt.
    PasteRules all = rules();
    int index = 0;
    for (int r = 0; r < row; ++r) index += table->item(r, MATCH)->text().trimmed().isEmpty() ? 0 : 1;
    const QString match = table->item(row, MATCH)->text();
    PasteRule moved;
    if (!match.trimmed().isEmpty()) moved = all.own.at(index);
    moved.match = match;
    table->removeRow(row);
    _insert_own_row(to, moved);
    table->setCurrentCell(to, MATCH);
    table->selectRow(to);
}

void PasteRulesEditor::use_current_application() {
    if (_current_names.isEmpty()) return;
    const QString name = _current_names.constFirst();
    const int row = table->currentRow();
    if (row >= 0 && row < _own_rows()) {
        table->item(row, MATCH)->setText(name);
    } else {
        add_rule(name);
    }
}

void PasteRulesEditor::_update_buttons() {
    const int row = table->currentRow();
    const bool own = row >= 0 && row < _own_rows();
    remove_button->setEnabled(own);
    up_button->setEnabled(own && row > 0);
    down_button->setEnabled(own && row + 1 < _own_rows());
    current_button->setEnabled(!_current_names.isEmpty());
}
