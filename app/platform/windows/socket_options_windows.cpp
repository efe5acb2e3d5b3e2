#include "app/platform/socket_options.h"

#include <winsock2.h>

bool set_abortive_close(qintptr descriptor) {
    const LINGER hard_close = {1, 0};
    return ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard_close),
                        sizeof hard_close) == 0;
}
