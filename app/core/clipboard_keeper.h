#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>

class ClipboardFetchWatch;

// Keeps what the user had on the clipboard while a transcript is pasted, and
// puts it back once the receiving application has fetched the transcript:
// every format the clipboard offered, byte for byte, up to a size bound. A
// clipboard that was empty is emptied again. Where the fetch cannot be seen
// (see ClipboardFetchWatch) the contents come back after a bounded wait; where
// it can, after the fetch, or after a longer wait when none comes (the
// application took no paste).
class ClipboardKeeper : public QObject {
    Q_OBJECT
public:
    // All formats together; a clipboard holding more is not kept (copying it
    // would stall the paste), and the transcript then stays on the clipboard.
    static constexpr qsizetype SNAPSHOT_LIMIT_BYTES = 16 * 1024 * 1024;
    // Without a fetch seen, the contents come back after this long.
    static constexpr int FETCH_WAIT_MS = 3000;
    // Where fetches cannot be seen: long enough for an application to take
    // the paste it was just sent.
    static constexpr int BLIND_WAIT_MS = 1000;

    explicit ClipboardKeeper(QObject *parent = nullptr);
    ClipboardKeeper(std::unique_ptr<ClipboardFetchWatch> watch, QObject *parent);
    ~ClipboardKeeper() override;

    // Reads what the clipboard holds now and keeps it, replacing what was kept
    // before. False, with the reason in `why_not()`, when nothing is kept.
    bool take_snapshot();
    // Forgets what was kept and any restore on its way.
    void drop();
    // The transcript is on the clipboard and its paste keys have gone out:
    // the kept contents come back once it is fetched (see above).
    void restore_after_fetch();
    // Puts the kept contents back now: nothing will fetch the transcript.
    void restore_now();
    // A restore waits for the fetch.
    bool restore_pending() const { return _pending; }
    QString why_not() const { return _why_not; }

    // The waits and the bound, replaceable by tests.
    int fetch_wait_ms = FETCH_WAIT_MS;
    int blind_wait_ms = BLIND_WAIT_MS;
    qsizetype snapshot_limit_bytes = SNAPSHOT_LIMIT_BYTES;

signals:
    // The kept contents are back on the clipboard (or it was emptied again).
    void restored();

private:
    void _restore();

    std::unique_ptr<ClipboardFetchWatch> _watch;
    // Format and bytes, in the order the clipboard listed them; no value when
    // nothing is kept.
    std::optional<QList<std::pair<QString, QByteArray>>> _snapshot;
    QTimer _wait;
    bool _pending = false;
    QString _why_not;
};
