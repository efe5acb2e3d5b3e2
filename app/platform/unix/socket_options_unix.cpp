#include "app/platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool set_abortive_close(qintptr descriptor) {
    const struct linger hard_close = {1, 0};
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close) == 0;
}

bool limit_unsent_bytes(qintptr descriptor, int bytes) {
    // Linux and macOS both know the low-water mark of unsent data.
    return ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}
