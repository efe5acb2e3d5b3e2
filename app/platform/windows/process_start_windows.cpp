// The process's creation time as Windows keeps it, in system time.

#include "app/platform/process_start.h"

#include <windows.h>

std::optional<qint64> process_start_stamp_ms() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    ULARGE_INTEGER hundreds{};
    hundreds.LowPart = created.dwLowDateTime;
    hundreds.HighPart = created.dwHighDateTime;
    return qint64(hundreds.QuadPart / 10000);
}
