#pragma once

#include <QtGlobal>

// Socket options Qt has no word for.

// Makes the socket's close reset the connection (a zero linger time): the
// system drops what it still holds unsent instead of sending it first. False
// when the system refused.
bool set_abortive_close(qintptr descriptor);
