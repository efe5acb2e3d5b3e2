#pragma once

#include <QString>

// Style sheets of the main window. The help dialog's sheet and its community
// text live here too.
extern const QString MAIN_WINDOW_STYLE;
extern const QString STATUS_LABEL_STYLE;
extern const QString COFFEE_BUTTON_STYLE;

// The help dialog's sheet, set on the dialog itself.
extern const QString HELP_DIALOG_STYLE;
// Links in the help texts: the toolkit's default blue is hard to read on the
// dark page (1.9:1); this light blue gives 7.4:1 on #202020.
extern const QString HELP_LINK_COLOR;
// The rich text of the help dialog's Community tab, built once from the
// project's addresses on first use.
const QString &COMMUNITY_TEXT();
