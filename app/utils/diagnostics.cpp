#include "app/utils/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

qsizetype code_point_prefix_end(const QString &text, qsizetype count) {
    qsizetype end = 0;
    for (qsizetype seen = 0; end < text.size() && seen < count; ++seen) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    return end;
}

QString text_preview(const QString &text, qsizetype count) {
    const qsizetype end = code_point_prefix_end(text, count);
    return end < text.size() ? text.left(end) + QStringLiteral("...") : text;
}

void startup_mark(const char *name) {
    static const bool enabled = std::getenv("SONAVEL_STARTUP_TIMES") != nullptr;
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "startup-mark %s %lld\n", name,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}
