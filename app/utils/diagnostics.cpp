#include "app/utils/diagnostics.h"

#include <cstdio>

void print_line(const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    // One write per line keeps lines from different threads whole.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString exception_text(const std::exception &e) { return QString::fromUtf8(e.what()); }

QString exception_text(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return exception_text(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
