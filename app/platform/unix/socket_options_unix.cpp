#include "app/platform/socket_options.h"

#include <sys/socket.h>

bool set_abortive_close(qintptr descriptor) {
    const struct linger hard_close = {1, 0};
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close) == 0;
}
