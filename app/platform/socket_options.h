#pragma once

#include <QtGlobal>

// Socket options Qt has no word for.

// Makes the socket's close reset the connection (a zero linger time): the
// system drops what it still holds unsent instead of sending it first. False
// when the system refused.
bool set_abortive_close(qintptr descriptor);

// Keeps no more than about `bytes` of what was written waiting unsent in the
// system's send queue, while what is in flight on the link may grow as the
// system's tuning sees fit: a cap on the whole send buffer would cap the
// upload's speed on a fast, distant link too. False when the system refused.
bool limit_unsent_bytes(qintptr descriptor, int bytes);
