#pragma once

// Keeping a window from activating the application when it is clicked.

// Gives the NSWindow of `ns_view` (what QWidget::winId() returns on macOS)
// the non-activating panel style, so a click on it leaves the application the
// user is typing in active. Only a panel can carry that style, and Qt makes a
// panel only of Qt::Tool and Qt::Popup windows: false, with nothing changed,
// for any other window or when the view has no window yet.
bool make_non_activating_panel(void *ns_view);
