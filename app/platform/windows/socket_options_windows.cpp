#include "app/platform/socket_options.h"

#include <winsock2.h>

bool set_abortive_close(qintptr descriptor) {
    const LINGER hard_close = {1, 0};
    return ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard_close),
                        sizeof hard_close) == 0;
}

bool limit_unsent_bytes(qintptr descriptor, int bytes) {
    // Winsock has no mark for unsent data alone; its send buffer is the
    // nearest, sized so that it still covers what a fast link holds in flight.
    const int buffer = bytes * 4;
    return ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&buffer),
                        sizeof buffer) == 0;
}
