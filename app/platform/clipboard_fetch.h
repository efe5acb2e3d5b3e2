#pragma once

#include <QObject>

#include <memory>

// Tells when another program fetches the clipboard's contents while we own the
// clipboard: on X11 the receiving program asks the owner for them, so the
// moment is seen (a SelectionRequest for CLIPBOARD that asks for data, not
// just for the list of formats). Where the system hands the contents over
// without asking us, nothing is seen and `sees_fetches()` is false.
class ClipboardFetchWatch : public QObject {
    Q_OBJECT
public:
    virtual bool sees_fetches() const = 0;
    // False where the toolkit's clipboard is not the one the user pastes from
    // (an XWayland program on a Wayland desktop): restoring it would restore
    // nothing the user sees.
    virtual bool restores_the_user_clipboard() const { return true; }

signals:
    // Emitted once our answer to the request has gone out (queued after it).
    void fetched();
};

std::unique_ptr<ClipboardFetchWatch> system_clipboard_fetch_watch();

// A watch that sees nothing, for the systems where fetches are not announced.
class BlindClipboardFetchWatch : public ClipboardFetchWatch {
public:
    bool sees_fetches() const override { return false; }
};
