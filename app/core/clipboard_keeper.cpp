#include "app/core/clipboard_keeper.h"

#include "app/platform/clipboard_fetch.h"
#include "app/utils/diagnostics.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

// Formats the toolkit makes up from others: offered again, they would carry
// bytes of another format under their name.
bool made_up_by_qt(const QString &format) { return format.startsWith(QLatin1String("application/x-qt-")); }

}  // namespace

ClipboardKeeper::ClipboardKeeper(QObject *parent) : ClipboardKeeper(system_clipboard_fetch_watch(), parent) {}

ClipboardKeeper::ClipboardKeeper(std::unique_ptr<ClipboardFetchWatch> watch, QObject *parent)
    : QObject(parent), _watch(std::move(watch)) {
    _wait.setSingleShot(true);
    connect(&_wait, &QTimer::timeout, this, &ClipboardKeeper::_restore);
    connect(_watch.get(), &ClipboardFetchWatch::fetched, this, [this] {
        if (_pending) _restore();
    });
}

ClipboardKeeper::~ClipboardKeeper() = default;

bool ClipboardKeeper::take_snapshot() {
    drop();
    if (!_watch->restores_the_user_clipboard()) {
        _why_not = QStringLiteral("the clipboard the user pastes from cannot be read whole here");
        return false;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!clipboard) {
        _why_not = QStringLiteral("no clipboard");
        return false;
    }
    QList<std::pair<QString, QByteArray>> formats;
    qsizetype total = 0;
    for (const QString &format : data ? data->formats() : QStringList()) {
        if (made_up_by_qt(format)) continue;
        const QByteArray bytes = data->data(format);
        total += bytes.size();
        if (total > snapshot_limit_bytes) {
            _why_not = QStringLiteral("the clipboard holds more than %1 bytes").arg(snapshot_limit_bytes);
            return false;
        }
        formats.append({format, bytes});
    }
    _snapshot = formats;
    _why_not.clear();
    return true;
}

void ClipboardKeeper::drop() {
    _snapshot.reset();
    _pending = false;
    _wait.stop();
}

void ClipboardKeeper::restore_after_fetch() {
    if (!_snapshot) return;
    _pending = true;
    _wait.start(_watch->sees_fetches() ? fetch_wait_ms : blind_wait_ms);
}

void ClipboardKeeper::restore_now() {
    if (!_snapshot) return;
    _pending = true;
    _restore();
}

void ClipboardKeeper::_restore() {
    if (!_pending || !_snapshot) return;
    _wait.stop();
    _pending = false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (_snapshot->isEmpty()) {
        clipboard->clear(QClipboard::Clipboard);
    } else {
        auto *data = new QMimeData;
        for (const auto &[format, bytes] : *_snapshot) data->setData(format, bytes);
        clipboard->setMimeData(data, QClipboard::Clipboard);
    }
    print_line(QStringLiteral("DEBUG: Clipboard restored (%1 formats)").arg(_snapshot->size()));
    _snapshot.reset();
    emit restored();
}
