// The process's start time as the kernel keeps it, in system time.

#include "app/platform/process_start.h"

#include <sys/sysctl.h>
#include <unistd.h>

std::optional<qint64> process_start_stamp_ms() {
    int request[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, getpid()};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    if (sysctl(request, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    const timeval started = info.kp_proc.p_starttime;
    return qint64(started.tv_sec) * 1000 + started.tv_usec / 1000;
}
