#pragma once

#include <QLineEdit>

// A text field of the test's own that holds the keyboard focus, standing in
// for the application the user writes in while the pill is used.
struct FocusedEditor {
    QLineEdit field;
    // Shows it and makes it the active window; true once it has the focus.
    bool activate();
    // Whether it still gets the keyboard: a real key typed through the X
    // server lands in it.
    bool keeps_the_keyboard();
};
