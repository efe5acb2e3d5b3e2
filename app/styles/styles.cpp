#include "app/styles/styles.h"

const QString MAIN_WINDOW_STYLE = QStringLiteral(R"(
#container {
    background-color: rgba(25, 25, 25, 0.85);
    border-radius: 27px;
    border: 1px solid rgba(255, 255, 255, 0.1);
}
QPushButton {
    background-color: transparent;
    border: none;
    border-radius: 13px;
    padding: 3px;
}
QPushButton:hover {
    background-color: rgba(255, 255, 255, 0.15);
}
QPushButton:pressed {
    background-color: rgba(255, 255, 255, 0.25);
}
#micButton {
    background-color: rgba(113, 113, 113, 0.4);
    border-radius: 22px;
    padding: 6px;
    border: 1px solid rgba(255, 255, 255, 0.1);
}
#micButton:hover {
    background-color: rgba(165, 165, 165, 0.6);
}
#micButton:pressed {
    background-color: rgba(40, 40, 40, 0.95);
}
)");

const QString STATUS_LABEL_STYLE = QStringLiteral(R"(
#statusLabel {
    color: #ffffff;
    font-size: 12px;
    font-weight: bold;
    background-color: #202020;
    border-radius: 10px;
    padding: 4px 12px;
    border: 1px solid rgba(255, 255, 255, 0.2);
}
)");

const QString COFFEE_BUTTON_STYLE = QStringLiteral(R"(
QPushButton {
    background-color: #FFDD00;
    border-radius: 13px;
}
QPushButton:hover {
    background-color: #FFE650;
}
QPushButton:pressed {
    background-color: #E5C700;
}
)");
