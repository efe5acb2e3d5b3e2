#pragma once

#include <QString>

// Style sheets of the main window. The help dialog's sheet and its community
// text live here too.
extern const QString MAIN_WINDOW_STYLE;
extern const QString STATUS_LABEL_STYLE;
extern const QString COFFEE_BUTTON_STYLE;
