#include "support/focused_editor.h"

#include "support/x11_tools.h"

#include <QTest>

bool FocusedEditor::activate() {
    field.setWindowTitle(QStringLiteral("editor"));
    field.move(700, 100);
    field.show();
    field.activateWindow();
    return QTest::qWaitFor([this] { return field.isActiveWindow() && field.hasFocus(); }, 5000);
}

bool FocusedEditor::keeps_the_keyboard() {
    field.clear();
    return field.isActiveWindow() && xdotool({QStringLiteral("type"), QStringLiteral("k")}) &&
           QTest::qWaitFor([this] { return field.text() == QStringLiteral("k"); }, 3000);
}
